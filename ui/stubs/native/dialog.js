export function open() { return Promise.reject('native bridge not present') }
