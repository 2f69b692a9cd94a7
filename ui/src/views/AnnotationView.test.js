import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AnnotationView from './AnnotationView.vue'
import DrawingOverlay from '@/components/DrawingOverlay.vue'

const native = vi.hoisted(() => ({ calls: [], fullscreen: () => null }))

vi.mock('@/native/core.js', () => {
  class AppWindow {
    constructor(label) { this.label = label }
    setFullscreen(value) {
      native.calls.push({ cmd: 'plugin:window|set_fullscreen', args: { label: this.label, value } })
      try {
        return Promise.resolve(native.fullscreen())
      } catch (error) {
        return Promise.reject(error)
      }
    }
  }
  return {
    AppWindow,
    getCurrentWindow: () => new AppWindow('annotation'),
    invoke: (cmd, args = {}) => {
      native.calls.push({ cmd, args })
      return Promise.reject('unexpected')
    },
  }
})

beforeEach(() => {
  native.calls.length = 0
  native.fullscreen = () => null
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockReturnValue('data:image/png;base64,QUJD')
})

describe('AnnotationView', () => {
  it('asks for full screen on its own window once, and nothing else', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    const wrapper = mount(AnnotationView)
    await flushPromises()
    expect(native.calls).toEqual([{ cmd: 'plugin:window|set_fullscreen', args: { label: 'annotation', value: true } }])
    expect(wrapper.findComponent(DrawingOverlay).props('active')).toBe(true)
    expect(wrapper.find('.annotation-toolbar').exists()).toBe(true)
    expect(consoleError).not.toHaveBeenCalled()
  })

  it('logs a refused full screen and still offers the overlay', async () => {
    native.fullscreen = () => { throw 'not allowed' }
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
