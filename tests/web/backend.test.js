import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './lib/harness.js';

test('stand-in backend skeleton', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());

  await t.test('health answers and static files carry their types', async () => {
    const h = await fetch(b.url + '/health');
    assert.equal(h.status, 200);
    assert.equal((await h.json()).ok, true);
    const cases = [
      ['/js/marked.min.js', 'text/javascript'],
      ['/vendor/remixicon/fonts/remixicon.woff2', 'font/woff2'],
      ['/css/highlight-github.min.css', 'text/css'],
    ];
    for (const [p, type] of cases) {
      const r = await fetch(b.url + p);
      assert.equal(r.status, 200, p);
      assert.ok(r.headers.get('content-type').startsWith(type), p);
    }
  });

  await t.test('paths cannot climb out of the front-end folder', async () => {
    for (const p of ['/..%2f..%2fpackage.json', '/%2e%2e/backend/server.js', '/js/%00x']) {
      const r = await fetch(b.url + p);
      assert.equal(r.status, 404, p);
    }
  });

  await t.test('CORS preflight from the desktop origin only', async () => {
    const ok = await fetch(b.url + '/health', {
      method: 'OPTIONS',
      headers: { Origin: 'app://localhost', 'Access-Control-Request-Headers': 'authorization,x-device-id' },
    });
    assert.equal(ok.headers.get('access-control-allow-origin'), 'app://localhost');
    const allowed = ok.headers.get('access-control-allow-headers');
    for (const h of ['Authorization', 'Content-Type', 'X-Device-ID']) assert.ok(allowed.includes(h), h);
    const other = await fetch(b.url + '/health', { headers: { Origin: 'http://evil.example' } });
    assert.equal(other.headers.get('access-control-allow-origin'), null);
  });

  await t.test('request log, injected faults and reset', async () => {
    await fetch(b.url + '/__test/reset', { method: 'POST' });
    await fetch(b.url + '/__test/fault', {
      method: 'POST',
      body: JSON.stringify({ path: '/health', status: 503, times: 1 }),
    });
    assert.equal((await fetch(b.url + '/health')).status, 503);
    assert.equal((await fetch(b.url + '/health')).status, 200);
    const log = await (await fetch(b.url + '/__test/requests')).json();
    assert.deepEqual(log.map((r) => r.path), ['/health', '/health']);
    await fetch(b.url + '/__test/reset', { method: 'POST' });
    assert.deepEqual(await (await fetch(b.url + '/__test/requests')).json(), []);
  });
});
