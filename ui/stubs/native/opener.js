export function openUrl() { return Promise.reject('native bridge not present') }
