// Window "main" of the real program: its start page, what the page learns from the host,
// the content security policy as the engine enforces it, and the window's size limits.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createBackend } from '../../backend/server.js';
import { TEST_CONTROL } from '../web/lib/client-page.js';
import { startHost, testHome, BACKEND_URL } from './lib/host-harness.js';

const START_PAGE = fs.readFileSync(path.resolve('frontend/src/index.html'), 'utf8');

test('window main opens centred at 1280 x 800 on the built-in start page', async (t) => {
  const { session } = await startHost(t);
  assert.equal(await session.url(), 'app://localhost/index.html');
  const page = await session.executeAsync(async () => ({
    source: await (await fetch('/index.html')).text(),
    width: window.innerWidth,
    height: window.innerHeight,
  }));
  assert.equal(page.source, START_PAGE);
  assert.deepEqual([page.width, page.height], [1280, 800]);
  const rect = await session.rect();
  assert.deepEqual([rect.width, rect.height], [1280, 800]);
  // The display of the test run is 1920 x 1080 and has no window manager.
  assert.deepEqual([rect.x, rect.y], [(1920 - 1280) / 2, (1080 - 800) / 2]);
});

test('the first inline script sees the backend root URL; frames do not', async (t) => {
  const { session, backend } = await startHost(t);
  // A page of the backend's own origin, to be loaded as a frame.
  backend.ctx.router.get('/__probe/frame.html', (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><script>
      parent.postMessage({ frame: 'backend', apiUrl: typeof window.ORVEL_API_URL,
                           bridge: typeof window.__HOST_INTERNALS__ }, '*');
    </script>`);
  });

  await session.navigate('app://localhost/__test/first-script.html');
  const first = await session.execute(() => window.__firstScript);
  assert.deepEqual(first, { apiUrl: BACKEND_URL, bridge: 'object' });

  const frames = await session.executeAsync(
    (backendFrame) =>
      new Promise((resolve, reject) => {
        const seen = {};
        addEventListener('message', (e) => {
          seen[e.data.frame] = { apiUrl: e.data.apiUrl, bridge: e.data.bridge };
          if (Object.keys(seen).length === 2) resolve(seen);
        });
        const probe = (name) => `<!doctype html><script>
          parent.postMessage({ frame: '${name}', apiUrl: typeof window.ORVEL_API_URL,
                               bridge: typeof window.__HOST_INTERNALS__ }, '*');
          <\/script>`;
        const blob = document.createElement('iframe');
        blob.src = URL.createObjectURL(new Blob([probe('blob')], { type: 'text/html' }));
        const remote = document.createElement('iframe');
        remote.src = backendFrame;
        document.body.append(blob, remote);
        setTimeout(() => reject(new Error('frames did not answer: ' + JSON.stringify(seen))), 5000);
      }),
    BACKEND_URL + '/__probe/frame.html',
  );
  assert.deepEqual(frames, {
    blob: { apiUrl: 'undefined', bridge: 'undefined' },
    backend: { apiUrl: 'undefined', bridge: 'undefined' },
  });

  // A reload runs the script again.
  await session.navigate('app://localhost/__test/first-script.html');
  assert.equal((await session.execute(() => window.__firstScript)).apiUrl, BACKEND_URL);
});

test('the policy lets the page reach the backend and nothing else', async (t) => {
  const { session, backend } = await startHost(t);
  // A second server that would answer the page too (it allows the app origin), so that only
  // the policy can stop the request.
  const other = await createBackend({ port: 0, testControl: true });
  t.after(() => other.close());

  const result = await session.executeAsync(
    async (backendUrl, otherUrl) => {
      const out = {};
      const own = await fetch('/index.html');
      out.policy = own.headers.get('content-security-policy');
      const health = await fetch(backendUrl + '/health');
      out.backend = health.status;
      try {
        await fetch(otherUrl + '/health');
        out.other = 'loaded';
      } catch (err) {
        out.other = 'blocked';
      }
      return out;
    },
    BACKEND_URL,
    other.url,
  );
  assert.equal(result.backend, 200);
  assert.equal(result.other, 'blocked');
  const b = BACKEND_URL;
  assert.equal(
    result.policy,
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
      `connect-src 'self' ipc: http://ipc.localhost http://localhost:4096 ${b}; ` +
      `img-src 'self' blob: data: http://localhost:4096 ${b}; frame-src blob: http://localhost:4096 ${b}`,
  );
  const seen = await (await fetch(other.url + '/__test/requests', { headers: TEST_CONTROL })).json();
  assert.deepEqual(seen, [], 'the blocked request never left the page');
  const log = await (await fetch(backend.url + '/__test/requests', { headers: TEST_CONTROL })).json();
  assert.ok(log.some((r) => r.path === '/health' && r.headers.origin === 'app://localhost'));
});

test('the window cannot be made smaller than 900 x 600', async (t) => {
  const { session } = await startHost(t);
  await session.setRect({ width: 300, height: 200 });
  const rect = await session.rect();
  assert.deepEqual([rect.width, rect.height], [900, 600]);
  const inner = await session.execute(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual(inner, [900, 600]);
  await session.setRect({ width: 1000, height: 700 });
  assert.deepEqual(await session.execute(() => [window.innerWidth, window.innerHeight]), [1000, 700]);
});

test('web storage persists in the data folder of com.orvel.desktop', async (t) => {
  const home = testHome(t);
  const first = await startHost(t, { home });
  await first.session.execute(() => localStorage.setItem('orvel_test_kept', 'across runs'));
  await first.stop();
  const dataDir = path.join(home.env.XDG_DATA_HOME, 'com.orvel.desktop');
  assert.ok(fs.readdirSync(dataDir).length > 0, `${dataDir} holds the web storage`);

  const second = await startHost(t, { home });
  assert.equal(await second.session.execute(() => localStorage.getItem('orvel_test_kept')), 'across runs');
});
