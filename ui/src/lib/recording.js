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
 * Where the page's viewport lies on the screen: its top-left corner in CSS pixels of the
 * screen and the device pixel ratio. The window frame (title bar, borders) lies between the
 * window's screen position and the viewport; it is told by the outer and inner sizes.
 */
export function viewportGeometry(win = window) {
  const frameX = Math.max(0, (win.outerWidth - win.innerWidth) / 2) || 0
  const frameY = Math.max(0, win.outerHeight - win.innerHeight - frameX) || 0
  return {
    left: (win.screenX || 0) + frameX,
    top: (win.screenY || 0) + frameY,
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
