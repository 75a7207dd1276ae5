// Page calls of the real program: the bridge in the start page, the refusal texts, and that a
// frame of another origin inside the page reaches nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, BACKEND_URL } from './lib/host-harness.js';

test('the start page calls the host through the bridge', async (t) => {
  const { session } = await startHost(t);
  const results = await session.executeAsync(async () => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    const invoke = window.__HOST_INTERNALS__.invoke;
    return {
      platform: document.documentElement.dataset.platform,
      word: await settle(invoke('check_word_installed')),
      wordWithArgs: await settle(invoke('check_word_installed', { any: 'thing' })),
      otherCase: await settle(invoke('Check_Word_Installed')),
      unknown: await settle(invoke('no_such_command')),
      notGranted: await settle(invoke('process.exit')),
    };
  });
  assert.deepEqual(results, {
    platform: 'desktop',
    // Nothing under the Program Files folders on this system.
    word: { value: false },
    wordWithArgs: { value: false },
    otherCase: { error: 'Command Check_Word_Installed not found' },
    unknown: { error: 'Command no_such_command not found' },
    notGranted: { error: 'Command process.exit not allowed by ACL' },
  });
});

test('a frame of another origin cannot call the host', async (t) => {
  const { session, backend } = await startHost(t);
  backend.ctx.router.get('/__probe/caller.html', (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><script>
      fetch('ipc://localhost/check_word_installed', { method: 'POST', body: '{}' })
        .then((r) => r.text().then((text) => parent.postMessage({ status: r.status, text }, '*')))
        .catch((e) => parent.postMessage({ failed: String(e) }, '*'));
    </script>`);
  });
  const answer = await session.executeAsync(
    (src) =>
      new Promise((resolve) => {
        addEventListener('message', (e) => resolve(e.data));
        const frame = document.createElement('iframe');
        frame.src = src;
        document.body.append(frame);
        setTimeout(() => resolve({ timeout: true }), 5000);
      }),
    BACKEND_URL + '/__probe/caller.html',
  );
  assert.ok(answer.failed, `the frame's call must fail, got ${JSON.stringify(answer)}`);
});
