export function check() { return Promise.reject('native bridge not present') }
