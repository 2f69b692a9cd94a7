// Small rules of the recorder view that do not depend on the component.

/** "MM:SS" from whole seconds; minutes do not wrap into hours. */
export function formatElapsed(totalSeconds) {
  const seconds = Math.max(0, Math.floor(Number(totalSeconds) || 0))
  const pad = (n) => String(n).padStart(2, '0')
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`
}

/** Local time of day as "HH:MM", 24-hour. */
export function localMinute(date) {
  const pad = (n) => String(n).padStart(2, '0')
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`
}

/**
 * Where an exported GIF goes: always a forward slash after the folder, whatever separator the
 * folder uses; an empty folder gives a path relative to the program's working folder.
 */
export function gifOutputPath(folder, nowMs) {
  return `${folder || '影雀'}/录屏_gif_${nowMs}.gif`
}

/** The rectangle between the drag's start and the pointer, never thinner than 2 px. */
export function dragRect(start, point) {
  return {
    x: Math.min(start.x, point.x),
    y: Math.min(start.y, point.y),
    width: Math.max(Math.abs(point.x - start.x), 2),
    height: Math.max(Math.abs(point.y - start.y), 2),
  }
}

/** A drag closes the overlay only when it is larger than 10 px both ways. */
export function isRegionDone(rect) {
  return rect.width > 10 && rect.height > 10
}

/**
 * Where the page's viewport lies on the screen, told by a pointer event: its position on the
 * screen less its position in the page. The window's own position is no help here: under a
 * window manager it is the frame's corner, and the title bar's height is not known to the page.
 * Also the device pixel ratio, from CSS pixels to the screen's physical pixels.
 */
export function viewportFromPointer(event, win = window) {
  return {
    left: event.screenX - event.clientX,
    top: event.screenY - event.clientY,
    scale: win.devicePixelRatio > 0 ? win.devicePixelRatio : 1,
  }
}

/**
 * A rectangle in page pixels as the recorder's capture region: [x, y, width, height] in
 * physical pixels relative to the top-left corner of the monitor at `monitor` (its position
 * in CSS pixels of the screen). Width and height are made even, as the H.264/H.265 encoders
 * take only even frame sizes in 4:2:0, and stay at least 2.
 */
export function pageRectToCaptureRegion(rect, geometry, monitor = { x: 0, y: 0 }) {
  const s = geometry.scale
  const x = Math.round((geometry.left - (monitor.x || 0) + rect.x) * s)
  const y = Math.round((geometry.top - (monitor.y || 0) + rect.y) * s)
  const even = (v) => Math.max(2, Math.floor(Math.round(v * s) / 2) * 2)
  return [x, y, even(rect.width), even(rect.height)]
}

/**
 * A typed time of day as "HH:MM": "23:30", "9:05", "2330" and "930" all read as the time they
 * show. Empty text is no time (null); anything else, or an hour or minute out of range, is not
 * a time (undefined).
 */
export function parseTimeOfDay(text) {
  const t = String(text ?? '').trim()
  if (t === '') return null
  const m = /^(\d{1,2}):?(\d{2})$/.exec(t)
  if (!m) return undefined
  const hours = Number(m[1])
  const minutes = Number(m[2])
  if (hours > 23 || minutes > 59) return undefined
  return `${String(hours).padStart(2, '0')}:${m[2]}`
}

/** A typed whole number within [min, max], or undefined for anything else. */
export function parseWholeNumber(text, min, max) {
  const t = String(text ?? '').trim()
  if (!/^\d+$/.test(t)) return undefined
  const n = Number(t)
  return n >= min && n <= max ? n : undefined
}
