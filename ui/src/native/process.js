import { invoke } from './core.js';

export function relaunch() {
  return invoke('plugin:process|restart').then(() => undefined);
}

export function exit(code = 0) {
  return invoke('plugin:process|exit', { code }).then(() => undefined);
}
