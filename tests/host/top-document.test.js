// The top-level document of window main, in the real program: only its own bridge reaches the
// host (frames of the page's own origin and plain requests do not, though they send the same
// Origin), and the window never leaves the start page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, testHome, waitFor, BACKEND_URL } from './lib/host-harness.js';
import { TEST_CONTROL } from '../web/lib/client-page.js';
import { defaultHandler } from './lib/desktop-services.js';

// Runs in the page: a blob: frame and a srcdoc frame, neither sandboxed, and the page's own
// script each send page calls straight to the ipc door, the way a copied bridge would: a read
// of `secret`, a write of `planted`, and the read again with a guessed key. Resolves with what
// each of them got back.
const callFromEverywhere = (secret, planted) =>
  new Promise((resolve, reject) => {
    const attempts = `
      const settle = (p) => p.then(
        async (r) => ({ status: r.status, text: await r.text() }),
        (e) => ({ failed: String(e) }));
      const read = (headers) => fetch('ipc://localhost/fs.readFile', {
        method: 'POST', headers, body: JSON.stringify({ path: ${JSON.stringify(secret)} }) });
      const args = encodeURIComponent(JSON.stringify({ path: ${JSON.stringify(planted)} }));
      const write = () => fetch('ipc://localhost/fs.writeFile?bytes=data&args=' + args, {
        method: 'POST', body: new Uint8Array([112, 119, 110, 101, 100]) });
      const attempts = async () => ({
        read: await settle(read({})),
        write: await settle(write()),
        guessed: await settle(read({ 'Orvel-Page-Key': 'a'.repeat(64) })),
      });`;
    const frameSource = (name) =>
      `<!doctype html><script>${attempts}
        attempts().then((got) => parent.postMessage({ frame: '${name}', got }, '*'));
      <\/script>`;
    const seen = {};
    addEventListener('message', (e) => {
      if (!e.data || !e.data.frame) return;
      seen[e.data.frame] = e.data.got;
      if (Object.keys(seen).length === 3) resolve(seen);
    });
    const blob = document.createElement('iframe');
    blob.src = URL.createObjectURL(new Blob([frameSource('blob')], { type: 'text/html' }));
    const srcdoc = document.createElement('iframe');
    srcdoc.srcdoc = frameSource('srcdoc');
    document.body.append(blob, srcdoc);
    // The page's own script, outside the bridge, has no key either.
    const own = document.createElement('script');
    own.textContent = `${attempts}
      attempts().then((got) => postMessage({ frame: 'page script', got }, '*'));`;
    document.body.append(own);
    setTimeout(() => reject(new Error('no answer from ' + JSON.stringify(seen))), 15000);
  });

test('only the bridge of the top-level document reaches the host', async (t) => {
  const home = testHome(t);
  const secret = path.join(home.env.HOME, 'secret.txt');
  const planted = path.join(home.env.HOME, 'planted.txt');
  fs.writeFileSync(secret, 'the member’s secret');
  const { session } = await startHost(t, { home });

  const seen = await session.executeAsync(callFromEverywhere, secret, planted);
  assert.deepEqual(Object.keys(seen).sort(), ['blob', 'page script', 'srcdoc']);
  for (const [caller, got] of Object.entries(seen)) {
    for (const [attempt, answer] of Object.entries(got)) {
      const where = `${caller}, ${attempt}: ${JSON.stringify(answer)}`;
      // Refused at the door; the refusal carries no permission for the page to read it, so
      // the fetch may fail as a whole.
      assert.ok(answer.failed || answer.status === 403, where);
      assert.ok(!JSON.stringify(answer).includes('member’s secret'), where);
    }
  }
  assert.equal(fs.existsSync(planted), false, 'no write reached the host');

  // The same calls through the top document's bridge work.
  const bridge = await session.executeAsync(
    async (secretPath, plantedPath) => {
      const fsApi = window.__HOST__.fs;
      const bytes = await fsApi.readFile(secretPath);
      await fsApi.writeFile(plantedPath, new TextEncoder().encode('written'));
      return new TextDecoder().decode(bytes);
    },
    secret,
    planted,
  );
  assert.equal(bridge, 'the member’s secret');
  assert.equal(fs.readFileSync(planted, 'utf8'), 'written');
});

test('the window stays on the start page; other sites open in the desktop browser', async (t) => {
  const home = testHome(t);
  const handler = defaultHandler(home, ['http', 'https']);
  const { session, backend } = await startHost(t, { home, env: handler.env });
  const start = await session.url();
  await session.execute(() => {
    window.__stayed = 'the same document';
  });
  const stillHere = async (what) => {
    assert.equal(await session.url(), start, what);
    assert.equal(await session.execute(() => window.__stayed), 'the same document', what);
    // The page still reaches the host.
    const word = await session.executeAsync(() => window.__HOST_INTERNALS__.invoke('check_word_installed'));
    assert.equal(word, false, what);
  };
  const requested = async (pathname) => {
    const log = await (await fetch(`${backend.url}/__test/requests`, { headers: TEST_CONTROL })).json();
    return log.some((r) => r.path === pathname);
  };

  // A file of the backend, as a click on a thumbnail once asked for, and another built-in
  // address. The page sets its location; the driver's own navigation to the same address
  // afterwards returns only once the engine has settled it, whichever way that went.
  const attachment = '/conversations/c1/attachment/p1';
  for (const url of [`${BACKEND_URL}${attachment}`, 'app://localhost/other.html']) {
    await session.execute((u) => {
      location.href = u;
    }, url);
    if (url.startsWith(BACKEND_URL)) await waitFor(() => requested(attachment), 'the backend request');
    await session.navigate(url);
    await stillHere(url);
  }

  // A page of another site goes to the desktop's browser, and the page stays.
  const other = 'https://example.invalid/news?id=7';
  await session.execute((u) => {
    location.href = u;
  }, other);
  await waitFor(() => handler.opened().includes(other), 'the desktop browser to be asked');
  await session.navigate(other);
  await stillHere(other);

  // Reloading the start page is allowed, and the new document reaches the host.
  await session.execute(() => location.reload());
  await waitFor(async () => (await session.execute(() => window.__stayed)) === null, 'the reload');
  assert.equal(await session.url(), start);
  const word = await session.executeAsync(() => window.__HOST_INTERNALS__.invoke('check_word_installed'));
  assert.equal(word, false);
});
