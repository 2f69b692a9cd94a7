import { invoke } from './core.js';

// A folder or file chooser; null when the user cancels.
export function open(options = {}) {
  return invoke('plugin:dialog|open', { options });
}
