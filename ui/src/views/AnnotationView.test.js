import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import AnnotationView from './AnnotationView.vue'
import DrawingOverlay from '@/components/DrawingOverlay.vue'
import { native } from '../../tests/fake-native.js'

vi.mock('@/native/core.js', () => import('../../tests/fake-native.js').then((m) => m.core))

enableAutoUnmount(afterEach)

beforeEach(() => {
  native.reset()
  native.windowLabel = 'annotation'
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockReturnValue('data:image/png;base64,QUJD')
})

describe('AnnotationView', () => {
  it('asks for full screen on its own window once, and listens for a region selection only', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mount(AnnotationView)
    await flushPromises()
    expect(native.calls[0]).toEqual({ cmd: 'plugin:window|set_fullscreen', args: { label: 'annotation', value: true } })
    expect(native.calls.slice(1).map((c) => [c.cmd, c.args.event])).toEqual([['plugin:event|listen', 'region-select']])
    expect(wrapper.findComponent(DrawingOverlay).props('active')).toBe(true)
    expect(wrapper.find('.annotation-toolbar').exists()).toBe(true)
    expect(consoleError).not.toHaveBeenCalled()
  })

  it('logs a refused full screen and still offers the overlay', async () => {
    native.reject('plugin:window|set_fullscreen', 'not allowed')
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mount(AnnotationView)
    await flushPromises()
    expect(consoleError).toHaveBeenCalledWith('全屏失败:', 'not allowed')
    expect(wrapper.find('canvas.annotation-canvas').exists()).toBe(true)
  })

  it('passes every exported image up unchanged', async () => {
    const wrapper = mount(AnnotationView)
    const canvas = wrapper.find('canvas')
    for (let i = 0; i < 2; i++) {
      await canvas.trigger('mousedown', { clientX: 1, clientY: 1 })
      await canvas.trigger('mousemove', { clientX: 9, clientY: 9 })
      await canvas.trigger('mouseup')
    }
    expect(wrapper.emitted('annotation-data')).toEqual([['data:image/png;base64,QUJD'], ['data:image/png;base64,QUJD']])
  })
})

describe('AnnotationView region selection', () => {
  it.each([
    ['a drag chooses the region', 'drag', 'region-selected', { region: [100, 40, 200, 100] }],
    ['Esc cancels', 'escape', 'region-cancelled', null],
    ['a right click cancels', 'right', 'region-cancelled', null],
  ])('%s, tells the main window and hides the overlay', async (_name, action, event, payload) => {
    const wrapper = mount(AnnotationView, { attachTo: document.body })
    await flushPromises()
    native.emitNative('region-select', { monitor: { id: 1, x: 1920, y: 0 } })
    await flushPromises()
    expect(wrapper.findComponent(DrawingOverlay).props('active')).toBe(false)
    expect(wrapper.find('.annotation-toolbar').exists()).toBe(false)
    const layer = wrapper.find('.region-layer')
    if (action === 'drag') {
      const at = (x, y) => ({ button: 0, clientX: x, clientY: y, screenX: 1920 + x, screenY: y })
      await layer.trigger('mousedown', at(100, 40))
      await layer.trigger('mousemove', at(300, 140))
      await layer.trigger('mouseup', at(300, 140))
    } else if (action === 'escape') {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    } else {
      await layer.trigger('contextmenu')
    }
    await flushPromises()
    expect(native.argsOf('plugin:event|emit_to')).toEqual([{ target: 'main', event, payload }])
    expect(native.argsOf('plugin:window|hide')).toEqual([{ label: 'annotation' }])
    expect(wrapper.find('.region-layer').exists()).toBe(false)
    expect(wrapper.findComponent(DrawingOverlay).props('active')).toBe(true)
  })
})
