// Stand-in for the native bridge, used by the build only while ui/src/native/ is absent.
// Every call fails, as it would in a plain browser.
const missing = () => Promise.reject('native bridge not present')
export function invoke() { return missing() }
export function listen() { return missing() }
export function emit() { return missing() }
export function emitTo() { return missing() }
export class AppWindow {
  constructor(label) { this.label = label }
  static getByLabel() { return Promise.resolve(null) }
  show() { return missing() }
  hide() { return missing() }
  setFocus() { return missing() }
  setFullscreen() { return missing() }
  isVisible() { return missing() }
  innerSize() { return missing() }
  outerPosition() { return missing() }
  scaleFactor() { return missing() }
}
export function getCurrentWindow() {
  return new AppWindow(location.hash === '#annotation' ? 'annotation' : 'main')
}
export function createWindow() { return missing() }
