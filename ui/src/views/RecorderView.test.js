import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { native, defaultConfig } from '../../tests/fake-native.js'
import { buttonByText, deferred, fieldByLabel, hasButton, settle } from '../../tests/helpers.js'
import App from '../App.vue'
import RecorderView from './RecorderView.vue'

vi.mock('@/native/core.js', () => import('../../tests/fake-native.js').then((m) => m.core))
vi.mock('@/native/dialog.js', () => import('../../tests/fake-native.js').then((m) => m.dialog))

const MONITOR = { id: 0, name: 'screen-0', x: 0, y: 0, width: 1920, height: 1080 }

let alerts
let wrapper

function mountView(config = defaultConfig(), props = {}) {
  wrapper = mount(RecorderView, {
    attachTo: document.body,
    props: { config, isRecording: false, isPaused: false, ...props },
  })
  return wrapper
}

/** The view inside the real shell, as the user gets it. */
async function mountInApp(config = defaultConfig()) {
  native.on('get_config', () => config)
  wrapper = mount(App, { attachTo: document.body })
  await settle()
  return wrapper
}

/** Keys typed into a field, not yet committed (no change event). */
async function typeInto(field, text) {
  field.element.value = text
  await field.trigger('input')
}

function savedConfigs() {
  return wrapper.emitted('save-config')?.map((args) => args[0]) ?? []
}

/** Where the page's viewport lies on the screen, as pointer events tell it. */
let viewport = { left: 0, top: 0 }

function setScale(dpr) {
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => dpr })
}

async function recordStartAndStop(view, path = '/videos/录屏_20260101_093000.mp4') {
  native.on('stop_recording', () => path)
  await view.setProps({ isRecording: true })
  // A press right as the buttons change is ignored: the press comes a hand's pause later.
  vi.setSystemTime(Date.now() + 1000)
  await buttonByText(view, '停止').trigger('click')
  await settle()
  // The shell's answer to the recorder's stop event.
  await view.setProps({ isRecording: false })
}

beforeEach(() => {
  native.reset()
  window.location.hash = ''
  native.on('list_monitors', () => [MONITOR])
  native.on('get_audio_devices', () => [{ id: 0, name: 'Built-in', sample_rate: 48000, channels: 2 }])
  native.on('start_recording', () => '录制已开始')
  alerts = []
  window.alert = (text) => alerts.push(text)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  viewport = { left: 0, top: 0 }
  setScale(1)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('start', () => {
  it('saves the whole configuration, then starts, without waiting for the save; no time limit', async () => {
    native.on('save_config', () => new Promise(() => {})) // never answers
    const view = await mountInApp(defaultConfig({ max_duration_min: 25, fps: 24 }))
    await fieldByLabel(view, '编码器').setValue('h265')
    await fieldByLabel(view, '分辨率').setValue('4k')
    await settle()
    native.calls.length = 0

    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(native.sent((c) => !c.startsWith('get_recording_status'))).toEqual([
      'save_config',
      'start_recording',
      'plugin:window|show',
      'plugin:window|set_focus',
    ])
    const saved = native.argsOf('save_config')[0].config
    expect(Object.keys(saved)).toHaveLength(25)
    expect(saved).toMatchObject({
      max_duration_min: 0,
      fps: 24,
      codec: 'h265',
      resolution: '4k',
      monitor_id: 0,
      capture_mode: 'region',
      capture_region: null,
      enable_annotation: true,
      scheduled_start: null,
      scheduled_end: null,
      hotkey_start: 'Ctrl+Shift+R',
    })
    expect(native.argsOf('plugin:window|show')).toEqual([{ label: 'annotation' }])
    expect(native.argsOf('plugin:window|set_focus')).toEqual([{ label: 'annotation' }])
    // The control bar follows the shell's state, not the start.
    expect(hasButton(view, '开始录制')).toBe(true)
  })

  it('does not show the annotation window when annotation is off or the start failed', async () => {
    const view = mountView(defaultConfig({ enable_annotation: false }))
    await settle()
    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(native.sent()).toContain('start_recording')
    expect(native.sent()).not.toContain('plugin:window|show')

    native.reset()
    native.reject('start_recording', '已在录制中')
    wrapper.unmount()
    const second = mountView(defaultConfig({ enable_annotation: true }))
    await settle()
    await buttonByText(second, '开始录制').trigger('click')
    await settle()
    expect(native.sent()).not.toContain('plugin:window|show')
    expect(savedConfigs()).toHaveLength(1)
  })
})

describe('alerts', () => {
  // Every failure the user must see is an alert: the view's prefix, then the error unchanged.
  const cases = [
    {
      name: 'start',
      command: 'start_recording',
      prefix: '开始录制失败: ',
      act: async (v) => buttonByText(v, '开始录制').trigger('click'),
    },
    {
      name: 'stop',
      command: 'stop_recording',
      prefix: '停止录制失败: ',
      props: { isRecording: true },
      act: async (v) => buttonByText(v, '停止').trigger('click'),
      after: (v) => expect(v.find('.gif-dialog').exists()).toBe(false),
    },
    {
      name: 'pause',
      command: 'pause_recording',
      prefix: '暂停失败: ',
      props: { isRecording: true },
      act: async (v) => buttonByText(v, '暂停').trigger('click'),
    },
    {
      name: 'resume',
      command: 'resume_recording',
      prefix: '恢复失败: ',
      props: { isRecording: true, isPaused: true },
      act: async (v) => buttonByText(v, '恢复').trigger('click'),
    },
    {
      name: 'GIF export',
      command: 'export_gif',
      prefix: 'GIF 导出失败: ',
      act: async (v) => {
        await recordStartAndStop(v)
        await buttonByText(v, '导出 GIF').trigger('click')
      },
      after: (v) => {
        expect(v.find('.gif-dialog').exists()).toBe(true)
        expect(buttonByText(v, '导出 GIF').attributes('disabled')).toBeUndefined()
      },
    },
    {
      name: 'upload',
      command: 'upload_recording',
      prefix: '直传失败: ',
      act: async (v) => {
        await recordStartAndStop(v)
        await buttonByText(v, '取消').trigger('click')
        await buttonByText(v, '直传').trigger('click')
        await buttonByText(v, '开始直传').trigger('click')
      },
      after: (v) => {
        expect(v.find('.upload-panel').exists()).toBe(true)
        expect(buttonByText(v, '开始直传').attributes('disabled')).toBeUndefined()
      },
    },
  ]

  it.each(cases)('$name: "$prefix" and the error text', async ({ command, prefix, props, act, after }) => {
    native.reject(command, `${command} 拒绝: 细节`)
    const view = mountView(defaultConfig(), props)
    await settle()
    await act(view)
    await settle()
    expect(alerts).toEqual([`${prefix}${command} 拒绝: 细节`])
    after?.(view)
  })

  it('the pause and resume buttons only ask the recorder; the shell shows the outcome', async () => {
    native.on('pause_recording', () => '已暂停')
    const view = mountView(defaultConfig(), { isRecording: true })
    await settle()
    await buttonByText(view, '暂停').trigger('click')
    await settle()
    expect(native.sent()).toContain('pause_recording')
    expect(alerts).toEqual([])
  })
})

describe('elapsed time and frame counter', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3725, '62:05'],
    [6000, '100:00'],
  ])('%i seconds read %s', async (seconds, text) => {
    const view = mountView(defaultConfig(), { isRecording: true })
    await settle()
    native.emitNative('recording-progress', { frame: 7, elapsed_secs: seconds })
    await settle()
    expect(view.find('.recording-info').text()).toBe(`${text}7 帧`)
    expect(view.find('.elapsed').text()).toBe(text)
  })

  it('shows the frame index within the segment, 0 after the first frame and after a new segment', async () => {
    const view = mountView(defaultConfig(), { isRecording: true })
    await settle()
    for (const [frame, elapsed, shown] of [
      [0, 0, '0 帧'],
      [299, 9, '299 帧'],
      [0, 10, '0 帧'],
    ]) {
      native.emitNative('recording-progress', { frame, elapsed_secs: elapsed })
      await settle()
      expect(view.find('.frames').text()).toBe(shown)
    }
  })

  it('stops following progress once the view is gone', async () => {
    const view = mountView(defaultConfig(), { isRecording: true })
    await settle()
    expect(native.listening('recording-progress')).toBe(1)
    view.unmount()
    wrapper = null
    expect(native.listening('recording-progress')).toBe(0)
  })
})

describe('schedule', () => {
  const at = (hh, mm, ss = 0) => new Date(2026, 0, 5, hh, mm, ss)

  beforeEach(() => {
    vi.useFakeTimers()
  })

  const cases = [
    {
      name: 'a start time equal to the current minute fires at the first tick',
      config: { scheduled_start: '09:30' },
      now: at(9, 30, 20),
      advance: 1000,
      starts: 1,
    },
    {
      name: 'nothing fires twice within the minute',
      config: { scheduled_start: '09:30' },
      now: at(9, 30, 0),
      advance: 59000,
      starts: 1,
    },
    {
      name: 'the start time fires again when reached the next day',
      config: { scheduled_start: '09:30' },
      now: at(9, 29, 50),
      advance: 24 * 3600 * 1000 + 20000,
      starts: 2,
    },
    {
      name: 'a start time reached while recording does nothing',
      config: { scheduled_start: '09:30' },
      props: { isRecording: true },
      now: at(9, 30, 0),
      advance: 3000,
      starts: 0,
    },
    {
      name: 'a stop time reached while not recording does nothing',
      config: { scheduled_end: '09:30' },
      now: at(9, 30, 0),
      advance: 3000,
      stops: 0,
    },
    {
      name: 'only a stop time: it stops whatever recording runs, and the GIF dialog opens',
      config: { scheduled_end: '09:31' },
      props: { isRecording: true },
      now: at(9, 30, 30),
      advance: 31000,
      stops: 1,
      gifDialog: true,
    },
  ]

  it.each(cases)('$name', async ({ config, props, now, advance, starts, stops, gifDialog }) => {
    vi.setSystemTime(now)
    native.on('stop_recording', () => '/videos/a.mp4')
    const view = mountView(defaultConfig(config), props)
    await settle()
    await vi.advanceTimersByTimeAsync(advance)
    if (starts !== undefined) expect(native.sent((c) => c === 'start_recording')).toHaveLength(starts)
    if (stops !== undefined) expect(native.sent((c) => c === 'stop_recording')).toHaveLength(stops)
    if (gifDialog) expect(view.find('.gif-dialog').exists()).toBe(true)
  })

  it('a time entered in a view mounted without a schedule does nothing', async () => {
    vi.setSystemTime(at(9, 29, 30))
    const view = mountView(defaultConfig())
    await settle()
    await fieldByLabel(view, '定时开始 (HH:MM)').setValue('09:30')
    await fieldByLabel(view, '定时开始 (HH:MM)').trigger('change')
    expect(savedConfigs().at(-1).scheduled_start).toBe('09:30')
    await vi.advanceTimersByTimeAsync(120000)
    expect(native.sent()).not.toContain('start_recording')
  })

  it('in an armed view an edited time takes effect at the next tick', async () => {
    vi.setSystemTime(at(9, 29, 30))
    const view = mountView(defaultConfig({ scheduled_end: '23:59' }))
    await settle()
    await vi.advanceTimersByTimeAsync(1000)
    await fieldByLabel(view, '定时开始 (HH:MM)').setValue('09:30')
    await vi.advanceTimersByTimeAsync(31000)
    expect(native.sent((c) => c === 'start_recording')).toHaveLength(1)
    expect(savedConfigs().at(-1).max_duration_min).toBe(0)
  })

  it('no timer runs once the view is gone', async () => {
    vi.setSystemTime(at(9, 29, 30))
    const view = mountView(defaultConfig({ scheduled_start: '09:30' }))
    await settle()
    view.unmount()
    wrapper = null
    await vi.advanceTimersByTimeAsync(60000)
    expect(native.sent()).not.toContain('start_recording')
  })
})

describe('region selection', () => {
  async function select(view, region) {
    await buttonByText(view, '框选区域').trigger('click')
    await settle()
    if (region) native.emitNative('region-selected', { region })
    else native.emitNative('region-cancelled', null)
    await settle()
  }

  it('hands the drag to the overlay over the chosen monitor, our window out of the way', async () => {
    native.on('list_monitors', () => [MONITOR, { ...MONITOR, id: 1, name: 'right', x: 1920 }])
    const view = mountView()
    await settle()
    await fieldByLabel(view, '显示器').setValue('1')
    await buttonByText(view, '框选区域').trigger('click')
    await settle()
    expect(native.argsOf('plugin:event|emit_to')).toEqual([
      { target: 'annotation', event: 'region-select', payload: { monitor: expect.objectContaining({ id: 1, x: 1920 }) } },
    ])
    expect(native.argsOf('plugin:window|set_fullscreen')).toEqual([{ label: 'annotation', value: true, monitor: 1 }])
    expect(native.argsOf('plugin:window|show')).toContainEqual({ label: 'annotation' })
    expect(native.argsOf('plugin:window|hide')).toEqual([{ label: 'main' }])
    native.emitNative('region-cancelled', null)
    await settle()
    expect(native.argsOf('plugin:window|show')).toContainEqual({ label: 'main' })
    expect(view.find('.region-text').text()).toBe('未选择区域')
  })

  it('shows and stores at the start the region chosen there, in monitor pixels', async () => {
    const view = mountView()
    await settle()
    await select(view, [12, 40, 300, 200])
    expect(view.find('.region-text').text()).toBe('X:12 Y:40 300x200')
    // A cancel later keeps it.
    await select(view, null)
    expect(view.find('.region-text').text()).toBe('X:12 Y:40 300x200')
    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(savedConfigs().at(-1).capture_region).toEqual([12, 40, 300, 200])
  })

  it.each([
    ['no region selected', 'region', false],
    ['full-screen mode with a rectangle still held', 'fullscreen', true],
    ['window mode with a rectangle still held', 'window', true],
  ])('the start clears the stored region: %s', async (_name, mode, chosen) => {
    const view = mountView(defaultConfig({ capture_region: [1, 2, 300, 400] }))
    await settle()
    if (chosen) await select(view, [10, 10, 190, 190])
    await fieldByLabel(view, '采集模式').setValue(mode)
    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(savedConfigs().at(-1).capture_region).toBeNull()
    expect(savedConfigs().at(-1).capture_mode).toBe(mode)
  })
})

describe('GIF dialog', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    // The stop comes a second after the start (recordStartAndStop).
    vi.setSystemTime(1767605400123 - 1000)
  })

  it.each([
    ['an empty folder gives a path relative to the working folder', '', '影雀/录屏_gif_1767605400123.gif'],
    ['a folder with backslashes still takes a forward slash', 'C:\\Users\\a\\Videos', 'C:\\Users\\a\\Videos/录屏_gif_1767605400123.gif'],
    ['a plain folder', '/home/a/Desktop/影雀', '/home/a/Desktop/影雀/录屏_gif_1767605400123.gif'],
  ])('%s', async (_name, folder, outputPath) => {
    const exported = deferred()
    native.on('export_gif', () => exported.promise)
    const view = mountView(defaultConfig({ output_dir: folder }))
    await settle()
    await recordStartAndStop(view, '/v/录屏_1.mp4')
    expect(view.find('.gif-dialog').exists()).toBe(true)
    await fieldByLabel(view, 'GIF 宽度 (px)').setValue('640')
    await buttonByText(view, '导出 GIF').trigger('click')
    expect(buttonByText(view, '导出中...').attributes('disabled')).toBeDefined()
    expect(native.argsOf('export_gif')).toEqual([
      { inputPath: '/v/录屏_1.mp4', outputPath, fps: 15, width: 640 },
    ])
    exported.resolve(outputPath)
    await settle()
    expect(alerts).toEqual([`GIF 导出完成: ${outputPath}`])
    expect(view.find('.gif-dialog').exists()).toBe(false)
  })

  it('the stop keeps the path, opens the dialog and hides the annotation window', async () => {
    const view = mountView()
    await settle()
    await recordStartAndStop(view)
    expect(native.sent().slice(-2)).toEqual(['stop_recording', 'plugin:window|hide'])
    expect(native.argsOf('plugin:window|hide')).toEqual([{ label: 'annotation' }])
    expect(hasButton(view, '直传')).toBe(true)
    // A click on the backdrop closes it; a click on the card does not.
    await view.find('.gif-dialog').trigger('click')
    expect(view.find('.gif-dialog').exists()).toBe(true)
    await view.find('.dialog-backdrop').trigger('click')
    expect(view.find('.gif-dialog').exists()).toBe(false)
  })

  it('a recording stopped elsewhere opens no dialog and keeps no path', async () => {
    const view = mountView(defaultConfig(), { isRecording: true })
    await settle()
    await view.setProps({ isRecording: false })
    expect(view.find('.gif-dialog').exists()).toBe(false)
    expect(hasButton(view, '直传')).toBe(false)
  })
})

describe('upload panel', () => {
  it.each([
    ['an empty address goes to the default endpoint', '', import.meta.env.VITE_UPLOAD_ENDPOINT],
    ['a typed address is used as typed', 'http://127.0.0.1:8080/up', 'http://127.0.0.1:8080/up'],
  ])('%s', async (_name, typed, serverUrl) => {
    native.on('upload_recording', () => '上传成功: {"ok":true}')
    const view = mountView()
    await settle()
    await recordStartAndStop(view, '/v/b.mp4')
    await buttonByText(view, '取消').trigger('click')
    await buttonByText(view, '直传').trigger('click')
    const field = fieldByLabel(view, '归档服务器地址')
    expect(field.attributes('placeholder')).toBe(import.meta.env.VITE_UPLOAD_ENDPOINT)
    await field.setValue(typed)
    await buttonByText(view, '开始直传').trigger('click')
    await settle()
    expect(native.argsOf('upload_recording')).toEqual([{ filePath: '/v/b.mp4', serverUrl }])
    expect(alerts).toEqual(['上传成功: {"ok":true}'])
    expect(view.find('.upload-panel').exists()).toBe(false)
  })

  it('the default endpoint is a secure address ending in /api/upload', () => {
    expect(import.meta.env.VITE_UPLOAD_ENDPOINT).toMatch(/^https:\/\/[a-z0-9.-]+\.[a-z]+\/api\/upload$/)
  })

  it('reads "上传中..." and refuses a second press while the upload runs', async () => {
    const answer = deferred()
    native.on('upload_recording', () => answer.promise)
    const view = mountView()
    await settle()
    await recordStartAndStop(view)
    await buttonByText(view, '取消').trigger('click')
    await buttonByText(view, '直传').trigger('click')
    await buttonByText(view, '开始直传').trigger('click')
    const busy = buttonByText(view, '上传中...')
    expect(busy.attributes('disabled')).toBeDefined()
    await busy.trigger('click')
    expect(native.sent((c) => c === 'upload_recording')).toHaveLength(1)
    answer.resolve('上传成功: ok')
    await settle()
  })
})

describe('fields and saves', () => {
  it('saves at once when frame rate, encoder, bit rate or mode change; resolution and monitor wait for the start', async () => {
    const view = mountView(defaultConfig({ fps: 30, output_dir: '' }))
    await settle()
    await fieldByLabel(view, '分辨率').setValue('4k')
    await fieldByLabel(view, '显示器').setValue('0')
    await settle()
    expect(savedConfigs()).toHaveLength(0)

    await fieldByLabel(view, '帧率').setValue('60')
    await settle()
    expect(savedConfigs()).toHaveLength(1)
    expect(savedConfigs()[0]).toMatchObject({ fps: 60, resolution: '1080p', bitrate_kbps: 4000 })

    const bitrate = fieldByLabel(view, '码率 (kbps)')
    const note = () => view.find('.field-note').exists() ? view.find('.field-note').text() : null
    for (const [typed, stored, refused] of [
      ['70000', 70000, false],
      ['1.5', 70000, true],
      ['', 70000, true],
      ['-5', 70000, true],
      ['99', 70000, true],
      ['99999999999', 70000, true],
      ['100', 100, false],
      ['100000', 100000, false],
    ]) {
      const saves = savedConfigs().length
      await typeInto(bitrate, typed)
      await settle()
      // Nothing is stored while typing.
      expect(savedConfigs()).toHaveLength(saves)
      await bitrate.trigger('change')
      await settle()
      expect(savedConfigs().at(-1).bitrate_kbps).toBe(stored)
      expect(savedConfigs()).toHaveLength(refused ? saves : saves + 1)
      expect(bitrate.element.value).toBe(String(stored))
      if (refused) expect(note()).toContain(`仍为 ${stored}`)
      else expect(note()).toBeNull()
    }
  })

  it.each([
    ['2330', '23:30'],
    ['23:30', '23:30'],
    ['930', '09:30'],
    ['9:05', '09:05'],
    ['0000', '00:00'],
    ['', null],
  ])('a typed time "%s" is stored as %s and shown so', async (typed, stored) => {
    const view = mountView(defaultConfig({ scheduled_start: '08:00' }))
    await settle()
    const field = fieldByLabel(view, '定时开始 (HH:MM)')
    await typeInto(field, typed)
    await field.trigger('change')
    expect(savedConfigs().at(-1).scheduled_start).toBe(stored)
    expect(field.element.value).toBe(stored ?? '')
  })

  it.each(['2400', '12:60', '1', 'abc', '12345'])('a time "%s" is refused and the old one kept', async (typed) => {
    const view = mountView(defaultConfig({ scheduled_end: '08:00' }))
    await settle()
    const field = fieldByLabel(view, '定时停止 (HH:MM)')
    await typeInto(field, typed)
    await field.trigger('change')
    expect(savedConfigs()).toHaveLength(0)
    expect(field.element.value).toBe('08:00')
    expect(view.find('.field-note').text()).toContain('仍为 08:00')
  })

  it('an empty time field shows nothing that looks like a time', async () => {
    const view = mountView(defaultConfig())
    await settle()
    for (const label of ['定时开始 (HH:MM)', '定时停止 (HH:MM)']) {
      const field = fieldByLabel(view, label)
      expect(field.element.value).toBe('')
      expect(field.attributes('placeholder') ?? '').toBe('')
      expect(field.attributes('type')).toBe('text')
    }
  })

  it('ignores presses on the controls while a start is under way and just after the buttons change', async () => {
    vi.useFakeTimers()
    const started = deferred()
    native.on('start_recording', () => started.promise)
    native.on('pause_recording', () => null)
    const view = mountView()
    await settle()
    await buttonByText(view, '开始录制').trigger('click')
    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(native.sent((c) => c === 'start_recording')).toHaveLength(1)
    started.resolve('录制已开始')
    await settle()
    // The second press of a double click lands on 暂停, now where 开始录制 was.
    await view.setProps({ isRecording: true })
    await buttonByText(view, '暂停').trigger('click', { detail: 2 })
    await buttonByText(view, '暂停').trigger('click', { detail: 0 })
    await settle()
    expect(native.sent()).not.toContain('pause_recording')
    await vi.advanceTimersByTimeAsync(1000)
    await buttonByText(view, '暂停').trigger('click', { detail: 2 })
    await settle()
    expect(native.sent((c) => c === 'pause_recording')).toHaveLength(1)
  })

  it('takes a first click on a control that has just appeared', async () => {
    native.on('pause_recording', () => null)
    const view = mountView()
    await settle()
    await view.setProps({ isRecording: true })
    await buttonByText(view, '暂停').trigger('click', { detail: 1 })
    await settle()
    expect(native.sent((c) => c === 'pause_recording')).toHaveLength(1)
  })

  it('disables every control while recording except the folder button', async () => {
    const view = mountView(defaultConfig({ webcam_pip: true, enable_watermark: true }))
    await settle()
    await view.setProps({ isRecording: true })
    const enabled = view
      .findAll('select, input, button')
      .filter((el) => el.attributes('disabled') === undefined && el.attributes('readonly') === undefined)
      .map((el) => el.text().trim() || el.element.tagName)
    expect(enabled.sort()).toEqual(['停止', '暂停', '浏览'].sort())
  })

  it('lists monitors and audio inputs as "name (WxH)" and "name (rateHz)"', async () => {
    const view = mountView()
    await settle()
    expect(fieldByLabel(view, '显示器').text()).toBe('screen-0 (1920x1080)')
    expect(fieldByLabel(view, '音频输入设备').text()).toBe('Built-in (48000Hz)')
  })

  it('hides the audio input field when the device list is empty or failed', async () => {
    native.reject('get_audio_devices', '获取音频设备失败: x')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const view = mountView()
    await settle()
    expect(error).toHaveBeenCalledWith('加载音频设备失败:', '获取音频设备失败: x')
    expect(view.text()).not.toContain('音频输入设备')
  })

  it('the folder picker sets the output folder of videos and GIFs; a cancel keeps it', async () => {
    native.on('plugin:dialog|open', () => '/picked')
    native.on('save_output_path', () => null)
    native.on('export_gif', ({ outputPath }) => outputPath)
    const config = defaultConfig({ output_dir: '/orig' })
    const view = mountView(config)
    await settle()
    await buttonByText(view, '浏览').trigger('click')
    await vi.dynamicImportSettled()
    await settle()
    expect(native.argsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, defaultPath: '/orig' } },
    ])
    expect(native.argsOf('save_output_path')).toEqual([{ path: '/picked' }])
    expect(view.find('.folder-input').element.value).toBe('/picked')
    native.on('plugin:dialog|open', () => null)
    await buttonByText(view, '浏览').trigger('click')
    await vi.dynamicImportSettled()
    await settle()
    expect(view.find('.folder-input').element.value).toBe('/picked')
    expect(native.argsOf('save_output_path')).toHaveLength(1)
    // The next start's whole configuration carries it too, and the GIF goes there.
    await buttonByText(view, '开始录制').trigger('click')
    await settle()
    expect(savedConfigs().at(-1).output_dir).toBe('/picked')
    await recordStartAndStop(view, '/picked/a.mp4')
    await buttonByText(view, '导出 GIF').trigger('click')
    await settle()
    expect(native.argsOf('export_gif')[0].outputPath).toMatch(/^\/picked\/录屏_gif_/)
  })

  it('a folder the program cannot store is not shown as the output folder', async () => {
    native.on('plugin:dialog|open', () => '/picked')
    native.reject('save_output_path', '保存失败')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const view = mountView(defaultConfig({ output_dir: '/orig' }))
    await settle()
    await buttonByText(view, '浏览').trigger('click')
    await vi.dynamicImportSettled()
    await settle()
    expect(view.find('.folder-input').element.value).toBe('/orig')
    expect(error).toHaveBeenCalledWith('选择目录失败:', '保存失败')
  })
})

describe('watermark', () => {
  it.each([
    ['shown while recording with its text', { enable_watermark: true, watermark_text: 'ACME' }, true, 'ACME'],
    ['an empty text reads 影雀', { enable_watermark: true, watermark_text: '' }, true, '影雀'],
    ['not while idle', { enable_watermark: true, watermark_text: 'ACME' }, false, null],
    ['not when switched off', { enable_watermark: false, watermark_text: 'ACME' }, true, null],
  ])('%s', async (_name, config, isRecording, text) => {
    const view = mountView(defaultConfig(config), { isRecording })
    await settle()
    const label = view.find('.watermark')
    expect(label.exists() ? label.text() : null).toBe(text)
  })
})
