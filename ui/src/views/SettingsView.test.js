import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import SettingsView from './SettingsView.vue'
import { maker } from '@/maker.js'
import { native } from '../../tests/fake-native.js'
import { deferred } from '../../tests/helpers.js'

vi.mock('@/native/core.js', () => import('../../tests/fake-native.js').then((m) => m.core))
vi.mock('@/native/app.js', () => import('../../tests/fake-native.js').then((m) => m.app))
vi.mock('@/native/opener.js', () => import('../../tests/fake-native.js').then((m) => m.opener))
vi.mock('@/native/dialog.js', () => import('../../tests/fake-native.js').then((m) => m.dialog))
vi.mock('@/native/updater.js', () => import('../../tests/fake-native.js').then((m) => m.updater))
vi.mock('@/native/process.js', () => import('../../tests/fake-native.js').then((m) => m.process))

enableAutoUnmount(afterEach)

function release(version, rid = 7) {
  return {
    version,
    currentVersion: '1.0.4',
    rid,
    downloadAndInstall: () => native.answer('plugin:updater|download_and_install', { rid }),
  }
}

const storedConfig = () => ({
  fps: 30,
  bitrate_kbps: 4000,
  codec: 'h264',
  capture_mode: 'region',
  capture_region: [100, -20, 1280, 720],
  monitor_id: 1,
  resolution: '1080p',
  record_system_audio: true,
  record_microphone: false,
  record_webcam: false,
  webcam_pip: false,
  pip_position: 'bottom-right',
  pip_size: 0.2,
  enable_annotation: true,
  enable_watermark: false,
  watermark_text: '影雀',
  output_dir: '/home/user1/Desktop/影雀',
  output_format: 'mp4',
  max_duration_min: 10,
  segment_interval_min: 5,
  scheduled_start: '09:30',
  scheduled_end: null,
  hotkey_start: 'Ctrl+Shift+R',
  hotkey_stop: 'Ctrl+Shift+S',
  hotkey_pause: 'Ctrl+Shift+P',
})

async function mountView(config = storedConfig()) {
  const wrapper = mount(SettingsView, { props: { config } })
  await flushPromises()
  return wrapper
}

async function openTab(wrapper, caption) {
  const tab = wrapper.findAll('.tabs button').find((b) => b.text() === caption)
  await tab.trigger('click')
}

function button(wrapper, text) {
  return wrapper.findAll('button').find((b) => b.text() === text)
}

async function save(wrapper) {
  await button(wrapper, '保存设置').trigger('click')
  const sent = wrapper.emitted('save-config') ?? []
  return sent.map((args) => args[0])
}

let consoleError

beforeEach(() => {
  native.reset()
  native.on('get_audio_devices', () => [])
  native.on('plugin:app|version', () => '1.0.4')
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
})

describe('SettingsView creation', () => {
  it('asks for devices and version at once, without waiting for either', async () => {
    const devices = deferred()
    const version = deferred()
    native.on('get_audio_devices', () => devices.promise)
    native.on('plugin:app|version', () => version.promise)
    const wrapper = mount(SettingsView, { props: { config: storedConfig() } })
    expect(native.calls).toEqual([
      { cmd: 'get_audio_devices', args: {} },
      { cmd: 'plugin:app|version', args: {} },
    ])
    version.resolve('1.0.4')
    devices.resolve([])
    await flushPromises()
    await openTab(wrapper, '关于')
    expect(wrapper.find('.version').text()).toBe('v1.0.4')
    expect(native.calls).toHaveLength(2)
  })

  it('keeps v1.0.3 and logs when the version cannot be read', async () => {
    native.on('plugin:app|version', () => { throw 'ipc down' })
    const wrapper = await mountView()
    await openTab(wrapper, '关于')
    expect(wrapper.find('.version').text()).toBe('v1.0.3')
    expect(consoleError).toHaveBeenCalledWith('读取版本号失败:', 'ipc down')
  })

  it('shows the four tabs in order, general first, one panel at a time', async () => {
    const wrapper = await mountView()
    expect(wrapper.findAll('.tabs button').map((b) => b.text())).toEqual(['常规', '音频', '快捷键', '关于'])
    expect(wrapper.find('.tabs button.active').text()).toBe('常规')
    expect(wrapper.findAll('.tab-panel')).toHaveLength(1)
    await openTab(wrapper, '快捷键')
    expect(wrapper.find('.tabs button.active').text()).toBe('快捷键')
    expect(wrapper.findAll('.key-input').map((i) => i.element.value)).toEqual(['Ctrl+Shift+R', 'Ctrl+Shift+S', 'Ctrl+Shift+P'])
    expect(wrapper.find('.hint').text()).toBe('快捷键由系统全局注册，修改后需重启应用生效。')
    expect(button(wrapper, '保存设置').exists()).toBe(true)
  })
})

describe('SettingsView audio devices', () => {
  const cases = [
    { name: 'none found', answer: () => [], text: '未检测到音频设备', rows: [], logged: false },
    { name: 'request fails', answer: () => { throw '音频设备枚举失败: no server' }, text: '未检测到音频设备', rows: [], logged: true },
    {
      name: 'two devices, in the order received',
      answer: () => [
        { id: 'b', name: 'USB Mic', sample_rate: 48000, channels: 2 },
        { id: 'a', name: 'Built-in', sample_rate: 44100, channels: 1 },
      ],
      text: null,
      rows: [['USB Mic', '48000Hz, 2ch'], ['Built-in', '44100Hz, 1ch']],
      logged: false,
    },
  ]

  it.each(cases)('$name', async ({ answer, text, rows, logged }) => {
    const pending = deferred()
    native.on('get_audio_devices', () => pending.promise)
    const wrapper = mount(SettingsView, { props: { config: storedConfig() } })
    await openTab(wrapper, '音频')
    expect(wrapper.find('.audio-devices .loading').text()).toBe('加载中...')
    expect(wrapper.find('.audio-devices .empty').exists()).toBe(false)

    try {
      pending.resolve(answer())
    } catch (error) {
      pending.reject(error)
    }
    await flushPromises()

    expect(wrapper.find('.audio-devices .loading').exists()).toBe(false)
    const shown = wrapper.findAll('.device-item').map((row) => [
      row.find('.device-name').text(),
      row.find('.device-info').text(),
    ])
    expect(shown).toEqual(rows)
    if (text) expect(wrapper.find('.audio-devices .empty').text()).toBe(text)
    else expect(wrapper.find('.audio-devices .empty').exists()).toBe(false)
    if (logged) expect(consoleError).toHaveBeenCalledWith('加载音频设备失败:', '音频设备枚举失败: no server')
    else expect(consoleError).not.toHaveBeenCalled()
  })
})

describe('SettingsView editing and saving', () => {
  it('sends back the configuration untouched when nothing was edited', async () => {
    const config = storedConfig()
    const wrapper = await mountView(config)
    const [sent] = await save(wrapper)
    expect(sent).toEqual(storedConfig())
    expect(sent).not.toBe(config)
    expect(Object.keys(sent)).toHaveLength(25)
  })

  const numberCases = [
    { field: 'bitrate_kbps', index: 0, typed: '8000', sent: 8000 },
    { field: 'bitrate_kbps', index: 0, typed: '100000', sent: 100000 },
    { field: 'bitrate_kbps', index: 0, typed: '2500.5', sent: 2500.5 },
    { field: 'bitrate_kbps', index: 0, typed: '', sent: '' },
    { field: 'segment_interval_min', index: 1, typed: '0', sent: 0 },
    { field: 'segment_interval_min', index: 1, typed: '90', sent: 90 },
    { field: 'segment_interval_min', index: 1, typed: '', sent: '' },
  ]

  it.each(numberCases)('number field $field typed "$typed" is sent as $sent', async ({ field, index, typed, sent }) => {
    const wrapper = await mountView()
    const input = wrapper.findAll('input[type="number"]')[index]
    await input.setValue(typed)
    const [saved] = await save(wrapper)
    expect(saved).toEqual({ ...storedConfig(), [field]: sent })
  })

  it('writes choices and switches straight into the copy, and keeps them across tabs', async () => {
    const wrapper = await mountView()
    const [fps, codec] = wrapper.findAll('select')
    expect(fps.findAll('option').map((o) => o.text())).toEqual(['15 FPS', '24 FPS', '30 FPS', '60 FPS'])
    expect(codec.findAll('option').map((o) => [o.element.value, o.text()])).toEqual([['h264', 'H.264'], ['h265', 'H.265']])
    await fps.setValue('60')
    await codec.setValue('h265')
    await openTab(wrapper, '音频')
    const boxes = wrapper.findAll('.checkbox-item')
    expect(boxes.map((b) => b.text())).toEqual(['录制系统声音', '录制麦克风', '摄像头画中画'])
    await boxes[0].find('input').setValue(false)
    await boxes[1].find('input').setValue(true)
    await boxes[2].find('input').setValue(true)
    await openTab(wrapper, '关于')
    await openTab(wrapper, '常规')
    const shown = wrapper.findAll('select')[0].findAll('option').filter((o) => o.element.selected)
    expect(shown.map((o) => o.text())).toEqual(['60 FPS'])

    const [saved] = await save(wrapper)
    expect(saved).toEqual({
      ...storedConfig(),
      fps: 60,
      codec: 'h265',
      record_system_audio: false,
      record_microphone: true,
      webcam_pip: true,
    })
    expect(typeof saved.fps).toBe('number')
  })

  it('each press sends a fresh snapshot; later edits do not reach an earlier one', async () => {
    const wrapper = await mountView()
    const [first] = await save(wrapper)
    await wrapper.findAll('input[type="number"]')[0].setValue('6000')
    const sent = await save(wrapper)
    expect(sent).toHaveLength(2)
    expect(first.bitrate_kbps).toBe(4000)
    expect(sent[1].bitrate_kbps).toBe(6000)
  })

  it('ignores later changes of the prop', async () => {
    const wrapper = await mountView()
    await wrapper.setProps({ config: { ...storedConfig(), fps: 15 } })
    const [saved] = await save(wrapper)
    expect(saved.fps).toBe(30)
  })
})

describe('SettingsView folder picker', () => {
  const cases = [
    { name: 'a chosen folder replaces the output folder', answer: () => '/srv/videos', expected: '/srv/videos' },
    { name: 'a cancelled picker changes nothing', answer: () => null, expected: '/home/user1/Desktop/影雀' },
    { name: 'a failed picker changes nothing', answer: () => { throw 'dialog refused' }, expected: '/home/user1/Desktop/影雀' },
  ]

  it.each(cases)('$name', async ({ answer, expected }) => {
    native.on('plugin:dialog|open', answer)
    const wrapper = await mountView()
    expect(wrapper.find('.path-input').element.value).toBe('/home/user1/Desktop/影雀')
    await button(wrapper, '浏览').trigger('click')
    await flushPromises()
    expect(native.calls.at(-1)).toEqual({ cmd: 'plugin:dialog|open', args: { options: { directory: true } } })
    expect(wrapper.find('.path-input').element.value).toBe(expected)
    const [saved] = await save(wrapper)
    expect(saved.output_dir).toBe(expected)
    expect(consoleError).not.toHaveBeenCalled()
  })
})

describe('SettingsView without a configuration', () => {
  it('shows an error in place of the controls and sends nothing', async () => {
    const wrapper = await mountView(null)
    for (const caption of ['常规', '音频', '快捷键']) {
      await openTab(wrapper, caption)
      expect(wrapper.find('.config-error').text()).toContain('配置加载失败')
      expect(wrapper.findAll('input, select')).toHaveLength(0)
      if (caption === '音频') expect(wrapper.find('.audio-devices').exists()).toBe(false)
    }
    const saveButton = button(wrapper, '保存设置')
    expect(saveButton.attributes('disabled')).toBeDefined()
    expect(await save(wrapper)).toEqual([])

    await button(wrapper, '重新加载').trigger('click')
    expect(wrapper.emitted('reload-config')).toHaveLength(1)

    await openTab(wrapper, '关于')
    expect(wrapper.find('.config-error').exists()).toBe(false)
    expect(wrapper.find('.version').text()).toBe('v1.0.4')
  })
})

describe('SettingsView update check and installation', () => {
  async function aboutTab() {
    const wrapper = await mountView()
    await openTab(wrapper, '关于')
    return wrapper
  }
  const status = (wrapper) => wrapper.find('.update-msg').text()
  const installButton = (wrapper) => wrapper.find('.btn-install')

  const checkCases = [
    { name: 'no newer release', answer: () => null, msg: '已是最新版本', install: false },
    { name: 'a newer release', answer: () => release('1.1.0'), msg: '发现新版本 v1.1.0', install: true },
    { name: 'a failure given as text', answer: () => { throw 'feed unreachable' }, msg: '检查更新失败: feed unreachable', install: false },
    { name: 'a failure given as an Error', answer: () => { throw new Error('bad signature') }, msg: '检查更新失败: bad signature', install: false },
  ]

  it.each(checkCases)('check: $name', async ({ answer, msg, install }) => {
    const pending = deferred()
    native.on('plugin:updater|check', () => pending.promise)
    const wrapper = await aboutTab()
    expect(status(wrapper)).toBe('')
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    const checkButton = wrapper.find('.btn-mini')
    expect(checkButton.text()).toBe('检查中…')
    expect(checkButton.attributes('disabled')).toBeDefined()
    expect(status(wrapper)).toBe('正在检查更新…')

    try {
      pending.resolve(answer())
    } catch (error) {
      pending.reject(error)
    }
    await flushPromises()

    expect(status(wrapper)).toBe(msg)
    expect(checkButton.text()).toBe('检查更新')
    expect(checkButton.attributes('disabled')).toBeUndefined()
    expect(installButton(wrapper).exists()).toBe(install)
    if (install) expect(installButton(wrapper).text()).toBe('立即更新')
    expect(native.sent().filter((n) => n.startsWith('plugin:updater'))).toEqual(['plugin:updater|check'])
  })

  it('a new check hides the install button left by an earlier one', async () => {
    const answers = [release('1.1.0'), null]
    native.on('plugin:updater|check', () => answers.shift())
    const wrapper = await aboutTab()
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    expect(installButton(wrapper).exists()).toBe(true)
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    expect(status(wrapper)).toBe('已是最新版本')
    expect(installButton(wrapper).exists()).toBe(false)
  })

  it('installs, then restarts, and keeps the button disabled meanwhile', async () => {
    const download = deferred()
    native.on('plugin:updater|check', () => release('1.1.0', 42))
    native.on('plugin:updater|download_and_install', () => download.promise)
    native.on('plugin:process|restart', () => new Promise(() => {}))
    const wrapper = await aboutTab()
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    await installButton(wrapper).trigger('click')
    await flushPromises()
    expect(status(wrapper)).toBe('正在下载更新…')
    expect(installButton(wrapper).text()).toBe('下载中…')
    expect(installButton(wrapper).attributes('disabled')).toBeDefined()
    expect(native.sent()).not.toContain('plugin:process|restart')

    download.resolve(null)
    await flushPromises()
    expect(status(wrapper)).toBe('更新已安装，正在重启…')
    expect(installButton(wrapper).text()).toBe('下载中…')
    expect(installButton(wrapper).attributes('disabled')).toBeDefined()
    expect(native.calls.slice(2)).toEqual([
      { cmd: 'plugin:updater|check', args: {} },
      { cmd: 'plugin:updater|download_and_install', args: { rid: 42 } },
      { cmd: 'plugin:process|restart', args: {} },
    ])
  })

  const installFailures = [
    { name: 'the download fails', download: () => { throw 'signature mismatch' }, restart: () => null, msg: '更新失败: signature mismatch', restarted: false },
    { name: 'the restart fails', download: () => null, restart: () => { throw new Error('restart refused') }, msg: '更新失败: restart refused', restarted: true },
  ]

  it.each(installFailures)('install: $name', async ({ download, restart, msg, restarted }) => {
    native.on('plugin:updater|check', () => release('1.1.0'))
    native.on('plugin:updater|download_and_install', download)
    native.on('plugin:process|restart', restart)
    const wrapper = await aboutTab()
    await button(wrapper, '检查更新').trigger('click')
    await flushPromises()
    await installButton(wrapper).trigger('click')
    await flushPromises()

    expect(status(wrapper)).toBe(msg)
    expect(installButton(wrapper).text()).toBe('立即更新')
    expect(installButton(wrapper).attributes('disabled')).toBeUndefined()
    expect(native.sent().includes('plugin:process|restart')).toBe(restarted)

    // The same release can be tried again.
    native.on('plugin:updater|download_and_install', () => null)
    native.on('plugin:process|restart', () => new Promise(() => {}))
    await installButton(wrapper).trigger('click')
    await flushPromises()
    expect(status(wrapper)).toBe('更新已安装，正在重启…')
  })
})

describe('SettingsView about tab', () => {
  const email = maker.email
  let writeText

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    writeText = vi.fn()
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } })
  })

  afterEach(() => {
    delete navigator.clipboard
  })

  async function aboutTab() {
    const wrapper = await mountView()
    await openTab(wrapper, '关于')
    return wrapper
  }
  const message = (wrapper) => (wrapper.find('.about-msg').exists() ? wrapper.find('.about-msg').text() : null)

  it('confirms a copied address for two seconds', async () => {
    writeText.mockResolvedValue(undefined)
    const wrapper = await aboutTab()
    expect(message(wrapper)).toBeNull()
    await button(wrapper, '复制邮箱').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith(email)
    expect(message(wrapper)).toBe(`邮箱 ${email} 已复制`)
    await vi.advanceTimersByTimeAsync(1999)
    expect(message(wrapper)).toBe(`邮箱 ${email} 已复制`)
    await vi.advanceTimersByTimeAsync(1)
    expect(message(wrapper)).toBeNull()
  })

  it('a second copy shows its message for a full two seconds', async () => {
    writeText.mockResolvedValue(undefined)
    const wrapper = await aboutTab()
    await button(wrapper, '复制邮箱').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1500)
    await button(wrapper, '复制邮箱').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1999)
    expect(message(wrapper)).toBe(`邮箱 ${email} 已复制`)
    await vi.advanceTimersByTimeAsync(1)
    expect(message(wrapper)).toBeNull()
  })

  const failures = [
    { name: 'the write is refused', setup: () => writeText.mockRejectedValue(new Error('denied')) },
    {
      name: 'there is no clipboard',
      setup: () => Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined }),
    },
  ]

  it.each(failures)('asks for a manual copy when $name, and keeps saying so', async ({ setup }) => {
    setup()
    const wrapper = await aboutTab()
    await button(wrapper, '复制邮箱').trigger('click')
    await flushPromises()
    expect(message(wrapper)).toBe(`复制失败，请手动复制 ${email}`)
    await vi.advanceTimersByTimeAsync(10000)
    expect(message(wrapper)).toBe(`复制失败，请手动复制 ${email}`)
  })

  it('opens the maker pages through the opener, and stays quiet when one fails', async () => {
    native.on('plugin:opener|open_url', ({ url }) => {
      if (url === maker.supportUrl) throw 'refused'
      return null
    })
    const wrapper = await aboutTab()
    expect(wrapper.findAll('.about-links button').map((b) => b.text())).toEqual(['使用帮助', '访问官网', '复制邮箱', '支持反馈'])
    for (const text of ['使用帮助', '访问官网', '支持反馈']) await button(wrapper, text).trigger('click')
    await flushPromises()
    expect(native.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual([
      maker.helpUrl,
      maker.siteUrl,
      maker.supportUrl,
    ])
    expect(message(wrapper)).toBeNull()
    expect(wrapper.find('.about-notice').text()).toBe(maker.notice)
    expect(wrapper.findAll('.desc').at(-1).text()).toBe(`官网：${maker.siteUrl} ｜ 邮箱：${email}`)
    expect(wrapper.find('.about-logo').attributes('alt')).toBe('影雀 Vidlark')
    expect(wrapper.find('h2').text()).toBe('影雀 Vidlark')
  })
})
