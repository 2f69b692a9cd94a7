// A stand-in for the native bridge modules of src/native/. It records every request the page
// makes, in order, in `native.calls` (framework requests under their "plugin:..." names, so a
// test reads one sequence), answers from per-command handlers, and delivers events on demand.
//
//   vi.mock('@/native/core.js', () => import('../../tests/fake-native.js').then((m) => m.core))
//
// Handlers receive the arguments and return a value, a promise, or throw (a rejection).

function createNative() {
  const state = {
    calls: [],
    handlers: new Map(),
    listeners: new Map(),
    failListen: new Map(),
    windowLabel: 'main',
  }

  function record(cmd, args) {
    state.calls.push({ cmd, args })
  }

  async function answer(cmd, args) {
    record(cmd, args)
    const handler = state.handlers.get(cmd)
    if (!handler) return null
    return handler(args)
  }

  return {
    get calls() { return state.calls },
    /** Command names in the order sent, optionally only those matching a filter. */
    sent(filter = () => true) {
      return state.calls.filter((c) => filter(c.cmd)).map((c) => c.cmd)
    },
    argsOf(cmd) {
      return state.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
    },
    on(cmd, handler) { state.handlers.set(cmd, handler) },
    reject(cmd, error) {
      state.handlers.set(cmd, () => Promise.reject(error))
    },
    failListenTo(event, error) { state.failListen.set(event, error) },
    listening(event) { return state.listeners.get(event)?.size ?? 0 },
    emitNative(event, payload, id = 1) {
      for (const h of [...(state.listeners.get(event) ?? [])]) h({ event, id, payload })
    },
    set windowLabel(label) { state.windowLabel = label },
    get windowLabel() { return state.windowLabel },
    reset() {
      state.calls = []
      state.handlers = new Map()
      state.listeners = new Map()
      state.failListen = new Map()
      state.windowLabel = 'main'
    },
    answer,
    async listen(event, handler) {
      record('plugin:event|listen', { event })
      if (state.failListen.has(event)) throw state.failListen.get(event)
      if (!state.listeners.has(event)) state.listeners.set(event, new Set())
      state.listeners.get(event).add(handler)
      return () => {
        record('plugin:event|unlisten', { event })
        state.listeners.get(event)?.delete(handler)
      }
    },
  }
}

export const native = createNative()

class AppWindow {
  constructor(label) { this.label = label }
  static async getByLabel(label) { return new AppWindow(label) }
  show() { return native.answer('plugin:window|show', { label: this.label }) }
  hide() { return native.answer('plugin:window|hide', { label: this.label }) }
  setFocus() { return native.answer('plugin:window|set_focus', { label: this.label }) }
  setFullscreen(value) {
    return native.answer('plugin:window|set_fullscreen', { label: this.label, value })
  }
  setFullscreenOn(monitor) {
    return native.answer('plugin:window|set_fullscreen', { label: this.label, value: true, monitor })
  }
  isVisible() { return native.answer('plugin:window|is_visible', { label: this.label }) }
  innerSize() { return native.answer('plugin:window|inner_size', { label: this.label }) }
  outerPosition() { return native.answer('plugin:window|outer_position', { label: this.label }) }
  scaleFactor() { return native.answer('plugin:window|scale_factor', { label: this.label }) }
}

export const core = {
  invoke: (cmd, args = {}) => native.answer(cmd, args),
  listen: (event, handler) => native.listen(event, handler),
  emit: (event, payload) => native.answer('plugin:event|emit', { event, payload }),
  emitTo: (label, event, payload) =>
    native.answer('plugin:event|emit_to', { target: label, event, payload }),
  getCurrentWindow: () => new AppWindow(native.windowLabel),
  AppWindow,
  createWindow: (label, options) =>
    native.answer('plugin:webview|create_webview_window', { options: { label, ...options } }),
}

export const app = {
  getVersion: () => native.answer('plugin:app|version', {}),
}

export const dialog = {
  open: (options) => native.answer('plugin:dialog|open', { options }),
}

export const updater = {
  check: () => native.answer('plugin:updater|check', {}),
}

export const process = {
  relaunch: () => native.answer('plugin:process|restart', {}),
  exit: (code) => native.answer('plugin:process|exit', { code }),
}

export const opener = {
  openUrl: (url) => native.answer('plugin:opener|open_url', { url }),
}

/** The 25-key configuration object as the native side answers get_config. */
export function defaultConfig(overrides = {}) {
  return {
    fps: 30,
    bitrate_kbps: 4000,
    codec: 'h264',
    capture_mode: 'region',
    capture_region: null,
    monitor_id: null,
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
    output_dir: '/home/user/Desktop/影雀',
    output_format: 'mp4',
    max_duration_min: 10,
    segment_interval_min: 5,
    scheduled_start: null,
    scheduled_end: null,
    hotkey_start: 'Ctrl+Shift+R',
    hotkey_stop: 'Ctrl+Shift+S',
    hotkey_pause: 'Ctrl+Shift+P',
    ...overrides,
  }
}
