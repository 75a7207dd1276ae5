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

  await t.test('an agent send retried under the same idempotency key is stored once; a cut answer still stores', async () => {
    await fetch(b.url + '/__test/reset', { method: 'POST' });
    const login = await (await fetch(b.url + '/auth/login', { method: 'POST', body: JSON.stringify({ username: 'alice', password: 'alice1234', deviceId: 'd' }) })).json();
    const cid = 'ses_idem';
    await fetch(b.url + '/__test/conversations', { method: 'POST', body: JSON.stringify({ record: { id: cid, kind: 'ai', title: 'x', ownerID: 'u-alice', participants: [{ userID: 'u-alice' }] } }) });
    await fetch(b.url + '/__test/agent/script', { method: 'POST', body: JSON.stringify({ conversationID: cid, answer: '好', deltas: 1, reasoning: false, tools: [], todos: [], suggestions: [] }) });
    const post = (text, key) => fetch(`${b.url}/conversations/${cid}/chat`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${login.accessToken}`, 'Content-Type': 'application/json', 'X-Idempotency-Key': key },
      body: JSON.stringify({ text, fileIds: [] }),
    });
    await fetch(b.url + '/__test/fault', { method: 'POST', body: JSON.stringify({ method: 'POST', path: `/conversations/${cid}/chat`, cut: true }) });
    await assert.rejects(post('一', 'k1'));
    assert.equal((await post('一', 'k1')).status, 200);
    assert.equal((await post('二', 'k2')).status, 200);
    const items = await (await fetch(`${b.url}/conversations/${cid}/messages?after=`, { headers: { Authorization: `Bearer ${login.accessToken}` } })).json();
    const texts = items.map((m) => (m.info ? { ...m.info, parts: m.parts } : m)).filter((m) => m.role === 'user').map((m) => m.parts.find((p) => p.type === 'text').text);
    assert.deepEqual(texts, ['一', '二']);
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
