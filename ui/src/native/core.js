// The page's side of the native bridge: commands, events and windows.
//
// The wire: a request is dispatched on `window` as the DOM event "vidlark:ipc-request" whose
// detail is the JSON text {id, cmd, args}; the native side (a relay in a script world of its own,
// present only in pages served from our scheme) answers each request exactly once with the DOM
// event "vidlark:ipc-reply" carrying {id, ok, value}, and delivers events as "vidlark:event"
// carrying {event, payload}. Plain ES module, no dependencies.

const REQUEST = 'vidlark:ipc-request';
const REPLY = 'vidlark:ipc-reply';
const EVENT = 'vidlark:event';

let nextId = 1;
const pending = new Map(); // request id -> { resolve, reject }
const handlers = new Map(); // native listener id -> { event, handler }

window.addEventListener(REPLY, (e) => {
  let message;
  try {
    message = JSON.parse(e.detail);
  } catch {
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.value);
  else waiting.reject(message.value);
});

window.addEventListener(EVENT, (e) => {
  let message;
  try {
    message = JSON.parse(e.detail);
  } catch {
    return;
  }
  for (const [id, entry] of [...handlers]) {
    if (entry.event !== message.event) continue;
    try {
      entry.handler({ event: message.event, id, payload: message.payload });
    } catch (error) {
      console.error(error);
    }
  }
});

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.dispatchEvent(
      new CustomEvent(REQUEST, { detail: JSON.stringify({ id, cmd, args }) }),
    );
  });
}

export async function listen(event, handler) {
  const id = await invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: nextId,
  });
  handlers.set(id, { event, handler });
  return () => {
    if (!handlers.delete(id)) return;
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

export function emit(event, payload) {
  return invoke('plugin:event|emit', { event, payload }).then(() => undefined);
}

export function emitTo(label, event, payload) {
  return invoke('plugin:event|emit_to', { target: label, event, payload }).then(() => undefined);
}

// A channel for progress reports of one long command: events of a name of its own, delivered to
// this window only.
let nextChannel = 1;
export async function channel(onMessage) {
  const name = `vidlark-channel-${Date.now().toString(36)}-${nextChannel++}`;
  const unlisten = await listen(name, (e) => onMessage(e.payload));
  return { name, unlisten };
}

// The window's role comes from its route: "index.html#annotation" is the overlay.
const ownLabel = window.location.hash === '#annotation' ? 'annotation' : 'main';

export class AppWindow {
  constructor(label) {
    this.label = label;
  }

  static async getByLabel(label) {
    const labels = await invoke('plugin:window|get_all_windows');
    return labels.includes(label) ? new AppWindow(label) : null;
  }

  #call(command, args = {}) {
    return invoke(`plugin:window|${command}`, { label: this.label, ...args });
  }

  show() {
    return this.#call('show').then(() => undefined);
  }
  hide() {
    return this.#call('hide').then(() => undefined);
  }
  setFocus() {
    return this.#call('set_focus').then(() => undefined);
  }
  setFullscreen(value) {
    return this.#call('set_fullscreen', { value }).then(() => undefined);
  }
  setFullscreenOn(monitor) {
    return this.#call('set_fullscreen', { value: true, monitor }).then(() => undefined);
  }
  isVisible() {
    return this.#call('is_visible');
  }
  innerSize() {
    return this.#call('inner_size');
  }
  outerPosition() {
    return this.#call('outer_position');
  }
  scaleFactor() {
    return this.#call('scale_factor');
  }
}

export function getCurrentWindow() {
  return new AppWindow(ownLabel);
}

export function createWindow(label, options = {}) {
  return invoke('plugin:webview|create_webview_window', { options: { label, ...options } });
}
