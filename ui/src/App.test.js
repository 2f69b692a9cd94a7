import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { native, defaultConfig } from '../tests/fake-native.js'
import { buttonByText, deferred, fieldByLabel, hasButton, settle } from '../tests/helpers.js'
import App from './App.vue'

vi.mock('@/native/core.js', () => import('../tests/fake-native.js').then((m) => m.core))
vi.mock('@/native/dialog.js', () => import('../tests/fake-native.js').then((m) => m.dialog))

const RECORDER_EVENTS = [
  'recording-started',
  'recording-stopped',
  'recording-complete',
  'recording-progress',
]

function mountApp() {
  return mount(App, { attachTo: document.body })
}

function statusOf(wrapper) {
  const dot = wrapper.find('.status-dot')
  return {
    text: wrapper.find('.status-text').text(),
    recording: dot.classes('recording'),
    paused: dot.classes('paused'),
  }
}

beforeEach(() => {
  native.reset()
  window.location.hash = ''
  document.body.style.background = ''
  document.documentElement.style.background = ''
  native.on('get_config', () => defaultConfig())
  native.on('list_monitors', () => [{ id: 0, name: 'screen-0', x: 0, y: 0, width: 1920, height: 1080 }])
  native.on('get_audio_devices', () => [])
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

afterEach(() => {
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('annotation role', () => {
  it.each([
    ['hidden, as at start-up: full screen only', false, ['plugin:window|set_fullscreen', 'plugin:window|is_visible']],
    ['already shown: full screen, then focus', true, ['plugin:window|set_fullscreen', 'plugin:window|is_visible', 'plugin:window|set_focus']],
  ])('asks nothing but for its own window (%s): no configuration, no listener but the region selection, no sidebar', async (_name, visible, sent) => {
    window.location.hash = '#annotation'
    native.windowLabel = 'annotation'
    native.on('plugin:window|is_visible', () => visible)
    const wrapper = mountApp()
    expect(wrapper.find('.sidebar').exists()).toBe(false)
    expect(native.sent()).not.toContain('get_config')
    await settle()
    // The annotation view may ask for full screen too; the shell's own requests follow.
    const windowCalls = native.sent().filter((c) => c !== 'plugin:event|listen')
    const own = windowCalls.slice(windowCalls.lastIndexOf('plugin:window|set_fullscreen'))
    expect(own).toEqual(sent)
    expect(native.argsOf('plugin:window|set_fullscreen').at(-1)).toEqual({ label: 'annotation', value: true })
    expect(native.argsOf('plugin:event|listen').map((a) => a.event)).toEqual(['region-select'])
    expect(native.calls.every((c) => c.cmd === 'plugin:event|listen' || c.args.label === 'annotation')).toBe(true)
    expect(wrapper.find('.annotation-view').exists()).toBe(true)
    expect(document.body.style.background).toBe('transparent')
    expect(document.documentElement.style.background).toBe('transparent')
    wrapper.unmount()
  })

  it('writes a failed full-screen request to the console and asks for nothing else', async () => {
    window.location.hash = '#annotation'
    native.reject('plugin:window|set_fullscreen', 'refused')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    mountApp()
    await settle()
    expect(error).toHaveBeenCalledWith('标注窗口全屏失败:', 'refused')
    expect(new Set(native.sent())).toEqual(new Set(['plugin:window|set_fullscreen', 'plugin:event|listen']))
  })
})

describe('main role start-up', () => {
  it('shows no view until get_config answers, then listens to the four events one after another', async () => {
    const config = deferred()
    native.on('get_config', () => config.promise)
    // Keeps the recorder view from subscribing to progress itself, so only the shell listens.
    native.on('list_monitors', () => new Promise(() => {}))
    const wrapper = mountApp()
    await settle()
    expect(wrapper.find('.recorder-view').exists()).toBe(false)
    expect(native.sent()).toEqual(['get_config'])

    config.resolve(defaultConfig({ fps: 60 }))
    await settle()
    expect(wrapper.find('.recorder-view').exists()).toBe(true)
    // The view is created with the loaded record, not with its own defaults.
    const fps = wrapper.findAll('select').find((s) => s.text().includes('FPS'))
    expect(fps.element.value).toBe('60')
    expect(native.sent().slice(0, 1)).toEqual(['get_config'])
    expect(native.argsOf('plugin:event|listen').map((a) => a.event)).toEqual(RECORDER_EVENTS)
    wrapper.unmount()
  })

  it('stops registering at the first failed listener and says so in the console', async () => {
    native.failListenTo('recording-complete', 'no such event')
    native.on('list_monitors', () => new Promise(() => {}))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mountApp()
    await settle()
    expect(error).toHaveBeenCalledWith('事件监听失败:', 'no such event')
    const shellListens = native.argsOf('plugin:event|listen').map((a) => a.event)
    expect(shellListens).toEqual(['recording-started', 'recording-stopped', 'recording-complete'])
    // The listeners registered before the failure stay active.
    native.emitNative('recording-started', null)
    await settle()
    expect(statusOf(wrapper).text).toBe('录制中')
    wrapper.unmount()
  })

  it('removes its four listeners when torn down', async () => {
    const wrapper = mountApp()
    await settle()
    for (const event of RECORDER_EVENTS) expect(native.listening(event), event).toBeGreaterThan(0)
    wrapper.unmount()
    for (const event of RECORDER_EVENTS) expect(native.listening(event), event).toBe(0)
  })

  it('a failed get_config still creates the recorder view, which shows an error instead of controls', async () => {
    native.reject('get_config', '读取失败')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mountApp()
    await settle()
    expect(error).toHaveBeenCalledWith('加载配置失败:', '读取失败')
    expect(wrapper.find('.recorder-view').exists()).toBe(true)
    expect(wrapper.find('.config-error').text()).toContain('配置加载失败')
    expect(hasButton(wrapper, '开始录制')).toBe(false)
    expect(wrapper.findAll('select, input')).toHaveLength(0)

    native.on('get_config', () => defaultConfig())
    await buttonByText(wrapper, '重新加载').trigger('click')
    await settle()
    expect(wrapper.find('.config-error').exists()).toBe(false)
    expect(hasButton(wrapper, '开始录制')).toBe(true)
    wrapper.unmount()
  })
})

describe('recording status in the sidebar', () => {
  it.each([
    ['recording-started', { text: '录制中', recording: true, paused: false }],
    ['recording-stopped', { text: '就绪', recording: false, paused: false }],
  ])('follows %s from any source', async (event, expected) => {
    const wrapper = mountApp()
    await settle()
    expect(statusOf(wrapper)).toEqual({ text: '就绪', recording: false, paused: false })
    if (event === 'recording-stopped') native.emitNative('recording-started', null)
    native.emitNative(event, null)
    await settle()
    expect(statusOf(wrapper)).toEqual(expected)
    wrapper.unmount()
  })

  it('follows a pause made anywhere within a second, and the control bar with it', async () => {
    vi.useFakeTimers()
    let paused = false
    let recording = false
    native.on('get_recording_status', () => ({
      elapsedSecs: 3,
      frameCount: 90,
      isPaused: paused,
      isRecording: recording,
    }))
    const wrapper = mountApp()
    await settle()
    await vi.advanceTimersByTimeAsync(5000)
    // Asked once as the page loads, and not again while nothing records.
    expect(native.sent((c) => c === 'get_recording_status')).toHaveLength(1)
    expect(statusOf(wrapper).text).toBe('就绪')

    recording = true
    native.emitNative('recording-started', null)
    await settle()
    paused = true // the pause hotkey, say: nothing tells the page
    await vi.advanceTimersByTimeAsync(1000)
    expect(statusOf(wrapper)).toEqual({ text: '已暂停', recording: true, paused: true })
    expect(hasButton(wrapper, '恢复')).toBe(true)
    expect(hasButton(wrapper, '暂停')).toBe(false)

    paused = false
    await vi.advanceTimersByTimeAsync(1000)
    expect(statusOf(wrapper).text).toBe('录制中')
    expect(hasButton(wrapper, '暂停')).toBe(true)

    native.emitNative('recording-stopped', null)
    await settle()
    const polls = native.sent((c) => c === 'get_recording_status').length
    await vi.advanceTimersByTimeAsync(5000)
    expect(native.sent((c) => c === 'get_recording_status').length).toBe(polls)
    wrapper.unmount()
  })

  it('ignores a status answer that arrives after the recording stopped', async () => {
    vi.useFakeTimers()
    const answer = deferred()
    native.on('get_recording_status', () => answer.promise)
    const wrapper = mountApp()
    await settle()
    native.emitNative('recording-started', null)
    await vi.advanceTimersByTimeAsync(600)
    expect(native.sent()).toContain('get_recording_status')
    native.emitNative('recording-stopped', null)
    native.emitNative('recording-started', null)
    answer.resolve({ elapsedSecs: 1, frameCount: 1, isPaused: true, isRecording: true })
    await settle()
    expect(statusOf(wrapper).text).toBe('录制中')
    wrapper.unmount()
  })
})

describe('saving a configuration', () => {
  it('keeps the new object and only logs a refused save', async () => {
    native.reject('save_config', 'disk full')
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mountApp()
    await settle()
    await fieldByLabel(wrapper, '帧率').setValue('60')
    await settle()
    const saved = native.argsOf('save_config').at(-1).config
    expect(saved.fps).toBe(60)
    expect(error).toHaveBeenCalledWith('保存配置失败:', 'disk full')
    // Going to settings and back recreates the view from the shell's (unsaved) object.
    await buttonByText(wrapper, '设置').trigger('click')
    await buttonByText(wrapper, '录制').trigger('click')
    await settle()
    expect(fieldByLabel(wrapper, '帧率').element.value).toBe('60')
    wrapper.unmount()
  })
})

describe('page load', () => {
  it.each([
    ['a recording that runs on', { isRecording: true, isPaused: false }, '录制中', '暂停'],
    ['a paused one', { isRecording: true, isPaused: true }, '已暂停', '恢复'],
    ['none', { isRecording: false, isPaused: false }, '就绪', '开始录制'],
  ])('shows the true state of %s', async (_name, status, text, button) => {
    native.on('get_recording_status', () => ({ elapsedSecs: 5, frameCount: 75, ...status }))
    const wrapper = mountApp()
    await settle()
    expect(statusOf(wrapper).text).toBe(text)
    expect(hasButton(wrapper, button)).toBe(true)
    wrapper.unmount()
  })
})

describe('navigation', () => {
  it('shows one view at a time and marks its button', async () => {
    const wrapper = mountApp()
    await settle()
    const active = () => wrapper.find('.nav-item.active').text()
    expect(active()).toBe('录制')
    await buttonByText(wrapper, '设置').trigger('click')
    expect(active()).toBe('设置')
    expect(wrapper.find('.recorder-view').exists()).toBe(false)
    expect(wrapper.find('.settings-view').exists()).toBe(true)
    await buttonByText(wrapper, '录制').trigger('click')
    expect(wrapper.find('.recorder-view').exists()).toBe(true)
    wrapper.unmount()
  })
})
