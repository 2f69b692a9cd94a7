import { channel, invoke } from './core.js';

// The newer release the feed offers, or null when there is none.
export async function check() {
  const offer = await invoke('plugin:updater|check');
  if (!offer) return null;
  return {
    version: offer.version,
    currentVersion: offer.currentVersion,
    date: offer.date,
    body: offer.body,
    rid: offer.rid,
    // onEvent receives { event: 'Started', data: { contentLength } }, then
    // { event: 'Progress', data: { chunkLength } } per piece, then { event: 'Finished' }.
    async downloadAndInstall(onEvent) {
      const progress = onEvent ? await channel(onEvent) : null;
      try {
        await invoke('plugin:updater|download_and_install', {
          rid: offer.rid,
          onEvent: progress ? progress.name : null,
        });
      } finally {
        if (progress) progress.unlisten();
      }
    },
  };
}
