import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, mount } from '@vue/test-utils'
import DrawingOverlay from './DrawingOverlay.vue'

enableAutoUnmount(afterEach)

// The test DOM has no canvas. This stand-in keeps what a real 2D context would
// leave on screen: every stroke() call becomes a painted line with the state
// in force at that moment, and a clearRect over the whole canvas wipes them.
function fakeContext(canvas) {
  const ctx = {
    globalCompositeOperation: 'source-over',
    strokeStyle: '#000000',
    lineWidth: 1,
    lineCap: 'butt',
    lineJoin: 'miter',
    path: [],
    painted: [],
    clears: 0,
    beginPath() { ctx.path = [] },
    moveTo(x, y) { ctx.path.push([x, y]) },
    lineTo(x, y) { ctx.path.push([x, y]) },
    stroke() {
      ctx.painted.push({
        mode: ctx.globalCompositeOperation,
        color: ctx.strokeStyle,
        width: ctx.lineWidth,
        cap: ctx.lineCap,
        join: ctx.lineJoin,
        points: ctx.path.slice(),
      })
    },
    clearRect(x, y, w, h) {
      expect([x, y, w, h]).toEqual([0, 0, canvas.width, canvas.height])
      ctx.painted = []
      ctx.clears += 1
    },
  }
  return ctx
}

let contexts
let exportImage

beforeEach(() => {
  contexts = new Map()
  exportImage = vi.fn((type) => `data:${type};base64,AAAA${contexts.size}`)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (kind) {
    expect(kind).toBe('2d')
    if (!contexts.has(this)) contexts.set(this, fakeContext(this))
    return contexts.get(this)
  })
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation((type) => exportImage(type))
  vi.spyOn(HTMLCanvasElement.prototype, 'getBoundingClientRect').mockReturnValue({
    left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight, width: window.innerWidth, height: window.innerHeight, x: 0, y: 0,
  })
})

afterEach(() => {
  document.body.innerHTML = ''
})

const PALETTE = ['#ef4444', '#F5B944', '#22D3EE', '#22c55e', '#ffffff', '#000000']

function mountOverlay(active = true) {
  const wrapper = mount(DrawingOverlay, { props: { active }, attachTo: document.body })
  const canvas = wrapper.find('canvas')
  const ctx = () => contexts.get(canvas.element)
  return { wrapper, canvas, ctx }
}

async function stroke(canvas, points) {
  const [first, ...rest] = points
  await canvas.trigger('mousedown', { clientX: first[0], clientY: first[1] })
  for (const [x, y] of rest) await canvas.trigger('mousemove', { clientX: x, clientY: y })
  await canvas.trigger('mouseup', { clientX: points.at(-1)[0], clientY: points.at(-1)[1] })
}

function toolButton(wrapper, title) {
  return wrapper.find(`.annotation-toolbar button[title="${title}"]`)
}

describe('DrawingOverlay canvas', () => {
  it('fills the window and draws round lines', () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    expect(canvas.element.width).toBe(window.innerWidth)
    expect(canvas.element.height).toBe(window.innerHeight)
    expect(ctx().lineCap).toBe('round')
    expect(ctx().lineJoin).toBe('round')
    expect(wrapper.classes()).toEqual(['annotation-overlay', 'active'])
  })

  it('grows a stroke one segment per move, in canvas coordinates', async () => {
    HTMLCanvasElement.prototype.getBoundingClientRect.mockReturnValue({ left: 10, top: 20, width: 100, height: 100 })
    const { canvas, ctx } = mountOverlay()
    await canvas.trigger('mousedown', { clientX: 15, clientY: 25 })
    expect(ctx().painted).toEqual([])
    await canvas.trigger('mousemove', { clientX: 30, clientY: 40 })
    await canvas.trigger('mousemove', { clientX: 50, clientY: 45 })
    expect(ctx().painted.map((p) => p.points)).toEqual([
      [[5, 5], [20, 20]],
      [[20, 20], [40, 25]],
    ])
    expect(ctx().painted.every((p) => p.width === 3 && p.color === '#ef4444' && p.cap === 'round')).toBe(true)
    expect(ctx().clears).toBe(1)
  })

  const tools = [
    { tool: '画笔', mode: 'source-over' },
    { tool: '橡皮擦', mode: 'destination-out' },
  ]

  it.each(tools)('$tool paints with $mode and leaves source-over behind', async ({ tool, mode }) => {
    const { wrapper, canvas, ctx } = mountOverlay()
    await toolButton(wrapper, tool).trigger('click')
    expect(toolButton(wrapper, tool).classes()).toContain('active')
    expect(wrapper.findAll('.annotation-toolbar button.active:not(.color-btn)')).toHaveLength(1)
    await stroke(canvas, [[1, 1], [9, 9], [20, 4]])
    expect(ctx().painted.map((p) => p.mode)).toEqual([mode, mode])
    expect(ctx().globalCompositeOperation).toBe('source-over')
  })

  it('offers the six colours in order, red first, and strokes with the exact text', async () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    const swatches = wrapper.findAll('.color-picker .color-btn')
    expect(swatches).toHaveLength(6)
    expect(swatches.map((s) => s.classes('active'))).toEqual([true, false, false, false, false, false])
    for (const [index, colour] of PALETTE.entries()) {
      await swatches[index].trigger('click')
      expect(wrapper.findAll('.color-btn.active')).toHaveLength(1)
      expect(swatches[index].classes()).toContain('active')
      await stroke(canvas, [[index, 0], [index, 10]])
      expect(ctx().painted.at(-1).color).toBe(colour)
    }
  })

  it('keeps toolbar items in order: tools, colours, undo, clear', () => {
    const { wrapper } = mountOverlay()
    const items = wrapper.find('.annotation-toolbar').element.children
    const names = [...items].map((el) => el.getAttribute('title') ?? el.className)
    expect(names).toEqual(['画笔', '橡皮擦', 'color-picker', '撤销', '清除'])
  })
})

describe('DrawingOverlay export', () => {
  it('emits the PNG after every finished stroke and never before', async () => {
    const { wrapper, canvas } = mountOverlay()
    await canvas.trigger('mousedown', { clientX: 1, clientY: 1 })
    await canvas.trigger('mousemove', { clientX: 5, clientY: 5 })
    expect(wrapper.emitted('annotation-data')).toBeUndefined()
    await canvas.trigger('mouseup')
    await stroke(canvas, [[7, 7]])
    expect(exportImage.mock.calls).toEqual([['image/png'], ['image/png']])
    expect(wrapper.emitted('annotation-data')).toEqual([['data:image/png;base64,AAAA1'], ['data:image/png;base64,AAAA1']])
    // A button-up with no stroke open exports nothing.
    await canvas.trigger('mouseup')
    expect(wrapper.emitted('annotation-data')).toHaveLength(2)
  })

  it('logs an export failure, emits nothing, and lets drawing go on', async () => {
    const error = new Error('tainted canvas')
    exportImage.mockImplementationOnce(() => { throw error })
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { wrapper, canvas, ctx } = mountOverlay()
    await stroke(canvas, [[1, 1], [2, 2]])
    expect(consoleError).toHaveBeenCalledWith('导出标注数据失败:', error)
    expect(wrapper.emitted('annotation-data')).toBeUndefined()
    await stroke(canvas, [[3, 3], [4, 4]])
    expect(wrapper.emitted('annotation-data')).toHaveLength(1)
    expect(ctx().painted).toHaveLength(2)
  })

  it('still records and exports strokes when no 2D context exists', async () => {
    HTMLCanvasElement.prototype.getContext.mockReturnValue(null)
    const { wrapper, canvas } = mountOverlay()
    await stroke(canvas, [[1, 1], [2, 2]])
    expect(wrapper.emitted('annotation-data')).toHaveLength(1)
    await toolButton(wrapper, '撤销').trigger('click')
    await toolButton(wrapper, '清除').trigger('click')
  })
})

describe('DrawingOverlay undo and clear', () => {
  async function twoStrokes() {
    const overlay = mountOverlay()
    await stroke(overlay.canvas, [[1, 1], [10, 10]])
    await toolButton(overlay.wrapper, '橡皮擦').trigger('click')
    await overlay.wrapper.findAll('.color-btn')[2].trigger('click')
    await stroke(overlay.canvas, [[5, 5], [6, 9], [7, 2]])
    return overlay
  }

  it('undo repaints the strokes that remain, each with its own tool and colour', async () => {
    const { wrapper, ctx } = await twoStrokes()
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().painted).toEqual([
      { mode: 'source-over', color: '#ef4444', width: 3, cap: 'round', join: 'round', points: [[1, 1], [10, 10]] },
    ])
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().painted).toEqual([])
    const clears = ctx().clears
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().clears).toBe(clears)
    expect(wrapper.emitted('annotation-data')).toHaveLength(2)
  })

  it('undo after an eraser stroke repaints the eraser as an eraser', async () => {
    const { wrapper, canvas, ctx } = await twoStrokes()
    await toolButton(wrapper, '画笔').trigger('click')
    await stroke(canvas, [[0, 0], [3, 3]])
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().painted.map((p) => [p.mode, p.color])).toEqual([
      ['source-over', '#ef4444'],
      ['destination-out', '#22D3EE'],
    ])
  })

  it('clear wipes everything and exports nothing', async () => {
    const { wrapper, ctx } = await twoStrokes()
    await toolButton(wrapper, '清除').trigger('click')
    expect(ctx().painted).toEqual([])
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().painted).toEqual([])
    expect(wrapper.emitted('annotation-data')).toHaveLength(2)
  })

  it('a click without movement adds a stroke that paints nothing and that undo removes', async () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    await stroke(canvas, [[4, 4], [8, 8]])
    await stroke(canvas, [[30, 30]])
    expect(ctx().painted).toHaveLength(1)
    await toolButton(wrapper, '撤销').trigger('click')
    expect(ctx().painted.map((p) => p.points)).toEqual([[[4, 4], [8, 8]]])
  })

  it('offers the same operations to a parent', async () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    wrapper.vm.setTool('eraser')
    await wrapper.vm.$nextTick()
    expect(toolButton(wrapper, '橡皮擦').classes()).toContain('active')
    await stroke(canvas, [[1, 1], [2, 2]])
    await stroke(canvas, [[3, 3], [4, 4]])
    expect(ctx().painted.map((p) => p.mode)).toEqual(['destination-out', 'destination-out'])
    wrapper.vm.undo()
    expect(ctx().painted.map((p) => p.points)).toEqual([[[1, 1], [2, 2]]])
    wrapper.vm.clearAnnotations()
    expect(ctx().painted).toEqual([])
  })
})

describe('DrawingOverlay open strokes', () => {
  it('a button released off the canvas leaves the stroke open until a release on it', async () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    await canvas.trigger('mousedown', { clientX: 1, clientY: 1 })
    await canvas.trigger('mousemove', { clientX: 2, clientY: 2 })
    await toolButton(wrapper, '画笔').trigger('mouseup')
    await canvas.trigger('mousemove', { clientX: 3, clientY: 3 })
    expect(ctx().painted.map((p) => p.points)).toEqual([[[1, 1], [2, 2]], [[2, 2], [3, 3]]])
    expect(wrapper.emitted('annotation-data')).toBeUndefined()
    await canvas.trigger('mouseup')
    expect(wrapper.emitted('annotation-data')).toHaveLength(1)
  })

  const closers = ['撤销', '清除']

  it.each(closers)('%s closes an open stroke so later moves draw nothing', async (title) => {
    const { wrapper, canvas, ctx } = mountOverlay()
    await stroke(canvas, [[1, 1], [2, 2]])
    await canvas.trigger('mousedown', { clientX: 50, clientY: 50 })
    await canvas.trigger('mousemove', { clientX: 60, clientY: 60 })
    await toolButton(wrapper, title).trigger('click')
    const before = ctx().painted.slice()
    await canvas.trigger('mousemove', { clientX: 70, clientY: 70 })
    await canvas.trigger('mouseup')
    expect(ctx().painted).toEqual(before)
    expect(wrapper.emitted('annotation-data')).toHaveLength(1)
  })
})

describe('DrawingOverlay resize', () => {
  it('refits the canvas to the window and repaints every stroke unscaled', async () => {
    const { wrapper, canvas, ctx } = mountOverlay()
    await stroke(canvas, [[10, 10], [500, 300]])
    await toolButton(wrapper, '橡皮擦').trigger('click')
    await stroke(canvas, [[20, 20], [30, 30], [40, 20]])
    window.happyDOM.setViewport({ width: 640, height: 360 })
    window.dispatchEvent(new Event('resize'))
    expect(canvas.element.width).toBe(640)
    expect(canvas.element.height).toBe(360)
    expect(ctx().painted.map((p) => [p.mode, p.points])).toEqual([
      ['source-over', [[10, 10], [500, 300]]],
      ['destination-out', [[20, 20], [30, 30], [40, 20]]],
    ])
    expect(ctx().lineCap).toBe('round')
    expect(wrapper.emitted('annotation-data')).toHaveLength(2)
  })

  it('stops listening for resizes once unmounted', () => {
    const added = vi.spyOn(window, 'addEventListener')
    const removed = vi.spyOn(window, 'removeEventListener')
    const { wrapper } = mountOverlay()
    const resizeHandlers = added.mock.calls.filter(([type]) => type === 'resize').map(([, fn]) => fn)
    expect(resizeHandlers).toHaveLength(1)
    expect(removed.mock.calls.filter(([type]) => type === 'resize')).toEqual([])
    wrapper.unmount()
    expect(removed.mock.calls.filter(([type]) => type === 'resize').map(([, fn]) => fn)).toEqual(resizeHandlers)
  })
})

describe('DrawingOverlay when inactive', () => {
  it('shows no toolbar, ignores the mouse and lets it through', async () => {
    const { wrapper, canvas, ctx } = mountOverlay(false)
    expect(wrapper.find('.annotation-toolbar').exists()).toBe(false)
    expect(wrapper.classes()).toEqual(['annotation-overlay'])
    await stroke(canvas, [[1, 1], [5, 5]])
    expect(ctx().painted).toEqual([])
    expect(wrapper.emitted('annotation-data')).toBeUndefined()
  })

  it('a stroke open when the overlay turns inactive draws no further', async () => {
    const { wrapper, canvas, ctx } = mountOverlay(true)
    await canvas.trigger('mousedown', { clientX: 1, clientY: 1 })
    await wrapper.setProps({ active: false })
    await canvas.trigger('mousemove', { clientX: 5, clientY: 5 })
    expect(ctx().painted).toEqual([])
  })
})
