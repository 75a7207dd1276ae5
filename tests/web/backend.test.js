import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createBackend, TEST_CONTROL_HEADER } from '../../backend/server.js';
import { startBackend } from './lib/harness.js';
import { controlFetch, tokenMark } from './lib/client-page.js';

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
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    const login = await (await fetch(b.url + '/auth/login', { method: 'POST', body: JSON.stringify({ username: 'alice', password: 'alice1234', deviceId: 'd' }) })).json();
    const cid = 'ses_idem';
    await controlFetch(b, '/__test/conversations', { method: 'POST', body: JSON.stringify({ record: { id: cid, kind: 'ai', title: 'x', ownerID: 'u-alice', participants: [{ userID: 'u-alice' }] } }) });
    await controlFetch(b, '/__test/agent/script', { method: 'POST', body: JSON.stringify({ conversationID: cid, answer: '好', deltas: 1, reasoning: false, tools: [], todos: [], suggestions: [] }) });
    const post = (text, key) => fetch(`${b.url}/conversations/${cid}/chat`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${login.accessToken}`, 'Content-Type': 'application/json', 'X-Idempotency-Key': key },
      body: JSON.stringify({ text, fileIds: [] }),
    });
    await controlFetch(b, '/__test/fault', { method: 'POST', body: JSON.stringify({ method: 'POST', path: `/conversations/${cid}/chat`, cut: true }) });
    await assert.rejects(post('一', 'k1'));
    assert.equal((await post('一', 'k1')).status, 200);
    assert.equal((await post('二', 'k2')).status, 200);
    const items = await (await fetch(`${b.url}/conversations/${cid}/messages?after=`, { headers: { Authorization: `Bearer ${login.accessToken}` } })).json();
    const texts = items.map((m) => (m.info ? { ...m.info, parts: m.parts } : m)).filter((m) => m.role === 'user').map((m) => m.parts.find((p) => p.type === 'text').text);
    assert.deepEqual(texts, ['一', '二']);
  });

  await t.test('request log, injected faults and reset', async () => {
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    await controlFetch(b, '/__test/fault', {
      method: 'POST',
      body: JSON.stringify({ path: '/health', status: 503, times: 1 }),
    });
    assert.equal((await fetch(b.url + '/health')).status, 503);
    assert.equal((await fetch(b.url + '/health')).status, 200);
    const log = await (await controlFetch(b, '/__test/requests')).json();
    assert.deepEqual(log.map((r) => r.path), ['/health', '/health']);
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    assert.deepEqual(await (await controlFetch(b, '/__test/requests')).json(), []);
  });
});

// Sends one request with exactly these headers (fetch cannot name another Host).
function raw(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the test controls exist only for tests, answer only their header under this server\'s name, and log no token', async (t) => {
  // As `make run` starts it: the command line never asks for the test controls.
  const demo = await createBackend({ port: 0, demo: true });
  const tested = await startBackend();
  t.after(() => Promise.all([demo.close(), tested.close()]));
  const own = (b) => new URL(b.url).host;
  const cases = [
    // [what, backend, path, method, headers, status]
    ['no test option: reset', demo, '/__test/reset', 'POST', { [TEST_CONTROL_HEADER]: '1' }, 404],
    ['no test option: the request log', demo, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: '1' }, 404],
    ['no test option: a relay order', demo, '/__test/mcp/order', 'POST', { [TEST_CONTROL_HEADER]: '1' }, 404],
    ['no test option: the plug-in list', demo, '/__test/plugins', 'POST', { [TEST_CONTROL_HEADER]: '1' }, 404],
    ['without the header', tested, '/__test/requests', 'GET', {}, 403],
    ['a plain-text post without the header', tested, '/__test/auth/accounts', 'POST', { 'Content-Type': 'text/plain' }, 403],
    ['the header with another value', tested, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: 'yes' }, 403],
    ['another name for the server', tested, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: '1', Host: 'rebound.example' }, 403],
    ['another port in the name', tested, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: '1', Host: '127.0.0.1:1' }, 403],
    ['the header under this server\'s name', tested, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: '1' }, 200],
    ['the header under localhost', tested, '/__test/requests', 'GET', { [TEST_CONTROL_HEADER]: '1', Host: `localhost:${tested.port}` }, 200],
  ];
  for (const [what, b, p, method, headers, status] of cases) {
    const r = await raw(b.url + p, { method, headers: { Host: own(b), ...headers } });
    assert.equal(r.status, status, what);
  }
  // The demo's accounts are untouched by the refused reset, and its demo files are there.
  assert.equal((await (await fetch(demo.url + '/health')).json()).initialized, true);
  const alice = await (await fetch(demo.url + '/auth/login', { method: 'POST', body: JSON.stringify({ username: 'alice', password: 'alice1234' }) })).json();
  const wallpaper = await fetch(`${demo.url}/workspace/files?path=.wallpaper`, { headers: { Authorization: `Bearer ${alice.accessToken}` } });
  assert.equal(wallpaper.status, 200);

  // No page of another origin, nor the desktop page, is ever allowed to send the header.
  for (const origin of ['http://127.0.0.1:1', 'null', 'app://localhost']) {
    const pre = await raw(tested.url + '/__test/reset', {
      method: 'OPTIONS',
      headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': TEST_CONTROL_HEADER },
    });
    const allowed = String(pre.headers['access-control-allow-headers'] || '').toLowerCase();
    assert.ok(!allowed.includes(TEST_CONTROL_HEADER), `${origin}: ${allowed}`);
  }

  // Tokens in the header or the address are kept as marks only.
  await controlFetch(tested, '/__test/reset', { method: 'POST' });
  await fetch(`${tested.url}/workspace/serve?path=README&token=at_query-secret`, { headers: { Authorization: 'Bearer at_header-secret' } });
  const log = await (await controlFetch(tested, '/__test/requests')).json();
  const text = JSON.stringify(log);
  assert.ok(!text.includes('query-secret') && !text.includes('header-secret'), text);
  assert.deepEqual([log[0].headers.authorization, log[0].query.token], [`Bearer ${tokenMark('at_header-secret')}`, tokenMark('at_query-secret')]);
});
