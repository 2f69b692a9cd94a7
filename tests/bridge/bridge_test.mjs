// The page's bridge modules against a stand-in for the native relay: what goes over the wire
// for each binding, replies routed to their own request, events to their listeners.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// The page's global object, as far as the modules use it.
globalThis.window = new EventTarget();
window.location = { hash: '' };

const sent = [];
let answer = () => ({ ok: true, value: null });
window.addEventListener('vidlark:ipc-request', (e) => {
  const request = JSON.parse(e.detail);
  sent.push(request);
  const reply = answer(request);
  // Answers come later and out of order, as from the native side.
  setTimeout(() => deliver('vidlark:ipc-reply', { id: request.id, ok: reply.ok, value: reply.value }),
    reply.delay ?? 0);
});
function deliver(type, message) {
  window.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(message) }));
}
const tick = () => new Promise((r) => setTimeout(r, 5));

const core = await import('../../ui/src/native/core.js');
const { getVersion } = await import('../../ui/src/native/app.js');
const { open } = await import('../../ui/src/native/dialog.js');
const { relaunch, exit } = await import('../../ui/src/native/process.js');
const { openUrl } = await import('../../ui/src/native/opener.js');
const updater = await import('../../ui/src/native/updater.js');

test('replies resolve or reject their own request only', async () => {
  answer = (r) => {
    if (r.cmd === 'slow') return { ok: true, value: 'slow', delay: 20 };
    if (r.cmd === 'bad') return { ok: false, value: '失败: x' };
    return { ok: true, value: { n: r.args.n } };
  };
  const slow = core.invoke('slow');
  const fast = core.invoke('fast', { n: 2 });
  await assert.rejects(core.invoke('bad'), (e) => e === '失败: x');
  assert.deepEqual(await fast, { n: 2 });
  assert.equal(await slow, 'slow');
});

test('each binding sends its command and arguments', async () => {
  answer = () => ({ ok: true, value: null });
  sent.length = 0;
  const w = new core.AppWindow('annotation');
  await w.show();
  await w.setFocus();
  await w.setFullscreen(true);
  await w.hide();
  await core.getCurrentWindow().isVisible();
  await getVersion();
  await open({ directory: true });
  await relaunch();
  await exit(3);
  await openUrl('https://example.com');
  await core.emit('e', { a: 1 });
  await core.emitTo('main', 'f', 2);
  await core.createWindow('annotation', {});
  assert.deepEqual(sent.map((r) => [r.cmd, r.args]), [
    ['plugin:window|show', { label: 'annotation' }],
    ['plugin:window|set_focus', { label: 'annotation' }],
    ['plugin:window|set_fullscreen', { label: 'annotation', value: true }],
    ['plugin:window|hide', { label: 'annotation' }],
    ['plugin:window|is_visible', { label: 'main' }],
    ['plugin:app|version', {}],
    ['plugin:dialog|open', { options: { directory: true } }],
    ['plugin:process|restart', {}],
    ['plugin:process|exit', { code: 3 }],
    ['plugin:opener|open_url', { url: 'https://example.com' }],
    ['plugin:event|emit', { event: 'e', payload: { a: 1 } }],
    ['plugin:event|emit_to', { target: 'main', event: 'f', payload: 2 }],
    ['plugin:webview|create_webview_window', { options: { label: 'annotation' } }],
  ]);
  assert.equal(new Set(sent.map((r) => r.id)).size, sent.length);
});

test('listeners get their events until removed', async () => {
  let next = 40;
  answer = (r) => (r.cmd === 'plugin:event|listen' ? { ok: true, value: next++ } : { ok: true, value: null });
  const got = [];
  const stop = await core.listen('recording-progress', (e) => got.push(['a', e]));
  await core.listen('recording-stopped', (e) => got.push(['b', e.payload]));
  deliver('vidlark:event', { event: 'recording-progress', payload: { frame: 1 } });
  deliver('vidlark:event', { event: 'recording-stopped', payload: '/v.mp4' });
  stop();
  deliver('vidlark:event', { event: 'recording-progress', payload: { frame: 2 } });
  await tick();
  assert.deepEqual(got, [
    ['a', { event: 'recording-progress', id: 40, payload: { frame: 1 } }],
    ['b', '/v.mp4'],
  ]);
  const last = sent.at(-1);
  assert.deepEqual([last.cmd, last.args],
    ['plugin:event|unlisten', { event: 'recording-progress', eventId: 40 }]);
});

test('an update offer downloads with progress on a channel of its own', async () => {
  answer = () => ({ ok: true, value: null });
  assert.equal(await updater.check(), null);
  let channelName = null;
  answer = (r) => {
    if (r.cmd === 'plugin:updater|check') {
      return { ok: true, value: { rid: 7, version: '1.0.5', currentVersion: '1.0.4', date: null, body: 'n' } };
    }
    if (r.cmd === 'plugin:event|listen') return { ok: true, value: 99 };
    if (r.cmd === 'plugin:updater|download_and_install') {
      channelName = r.args.onEvent;
      assert.equal(r.args.rid, 7);
      setTimeout(() => {
        deliver('vidlark:event', { event: channelName, payload: { event: 'Started', data: { contentLength: 3 } } });
        deliver('vidlark:event', { event: channelName, payload: { event: 'Finished' } });
      }, 0);
      return { ok: true, value: null, delay: 10 };
    }
    return { ok: true, value: null };
  };
  const update = await updater.check();
  assert.equal(update.version, '1.0.5');
  const events = [];
  await update.downloadAndInstall((e) => events.push(e.event));
  assert.deepEqual(events, ['Started', 'Finished']);
  assert.match(channelName, /^vidlark-channel-/);
  // The channel's listener is gone afterwards.
  assert.equal(sent.at(-1).cmd, 'plugin:event|unlisten');
});
