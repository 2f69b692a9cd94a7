import { mount } from '@vue/test-utils'

/** Lets every pending promise chain run (microtasks only, so it works under fake timers). */
export async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

/** A promise with its resolve and reject exposed. */
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function buttonByText(wrapper, text) {
  const found = wrapper.findAll('button').filter((b) => b.text().trim() === text)
  if (found.length !== 1) throw new Error(`expected one button "${text}", found ${found.length}`)
  return found[0]
}

export function hasButton(wrapper, text) {
  return wrapper.findAll('button').some((b) => b.text().trim() === text)
}

/** The form field whose label reads `label`. */
export function fieldByLabel(wrapper, label, selector = 'select, input') {
  const item = wrapper
    .findAll('.form-item')
    .find((i) => i.find('.form-label').exists() && i.find('.form-label').text() === label)
  if (!item) throw new Error(`no field "${label}"`)
  return item.find(selector)
}

export function mountAttached(component, options = {}) {
  return mount(component, { attachTo: document.body, ...options })
}
