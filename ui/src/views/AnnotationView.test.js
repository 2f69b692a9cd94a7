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
