export function getVersion() { return Promise.reject('native bridge not present') }
