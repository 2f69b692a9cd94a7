import { afterEach, describe, expect, it } from 'vitest'
import { enableAutoUnmount, mount } from '@vue/test-utils'
import RegionSelector from './RegionSelector.vue'

enableAutoUnmount(afterEach)

function setScale(dpr) {
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => dpr })
}

afterEach(() => setScale(1))

/** A drag on the layer; the viewport's corner on the screen is `origin`. */
async function drag(wrapper, from, to, origin = [0, 0]) {
  const layer = wrapper.find('.region-layer')
  const at = ([x, y]) => ({ clientX: x, clientY: y, screenX: origin[0] + x, screenY: origin[1] + y })
  await layer.trigger('mousedown', { button: 0, ...at(from) })
  if (to) await layer.trigger('mousemove', at(to))
  const shown = wrapper.find('.region-size').exists() ? wrapper.find('.region-size').text() : null
  await layer.trigger('mouseup', { button: 0, ...at(to ?? from) })
  return shown
}

describe('RegionSelector', () => {
  it.each([
    // name, layer's corner on the screen, scale, drag, region relative to the layer, size shown
    ['top left to bottom right', [0, 0], 1, [[12, 40], [312, 240]], [12, 40, 300, 200], '300 × 200'],
    ['the reverse drag', [0, 0], 1, [[312, 240], [12, 40]], [12, 40, 300, 200], '300 × 200'],
    ['odd sizes become even', [0, 0], 1, [[0, 0], [401, 251]], [0, 0, 400, 250], '400 × 250'],
    ['full screen on a second monitor', [1920, 0], 1, [[100, 50], [300, 150]], [100, 50, 200, 100], '200 × 100'],
    ['scale 2 doubles position and size', [0, 0], 2, [[10, 20], [160, 120]], [20, 40, 300, 200], '300 × 200'],
    ['scale 1.25 rounds, sizes stay even', [0, 0], 1.25, [[11, 11], [112, 89]], [14, 14, 126, 98], '126 × 98'],
  ])('%s', async (_name, origin, dpr, d, region, size) => {
    setScale(dpr)
    const wrapper = mount(RegionSelector)
    expect(await drag(wrapper, d[0], d[1], origin)).toBe(size)
    expect(wrapper.emitted('selected')).toEqual([[region]])
  })

  it.each([
    ['10 px wide', [100, 100], [110, 200]],
    ['10 px high', [100, 100], [200, 110]],
    ['a press without movement', [50, 50], null],
  ])('%s is no selection and the layer stays', async (_name, from, to) => {
    const wrapper = mount(RegionSelector)
    await drag(wrapper, from, to)
    expect(wrapper.emitted('selected')).toBeUndefined()
    expect(wrapper.emitted('cancel')).toBeUndefined()
  })

  it('Esc and a right click cancel', async () => {
    const wrapper = mount(RegionSelector, { attachTo: document.body })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await wrapper.find('.region-layer').trigger('contextmenu')
    // A right button's press and release draw nothing.
    await wrapper.find('.region-layer').trigger('mousedown', { button: 2, clientX: 5, clientY: 5 })
    await wrapper.find('.region-layer').trigger('mouseup', { button: 2, clientX: 50, clientY: 50 })
    expect(wrapper.emitted('cancel')).toHaveLength(2)
    expect(wrapper.emitted('selected')).toBeUndefined()
  })
})
