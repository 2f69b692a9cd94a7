export function relaunch() { return Promise.reject('native bridge not present') }
export function exit() { return Promise.reject('native bridge not present') }
