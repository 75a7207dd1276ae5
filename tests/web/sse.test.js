import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { fakeClock, openBlank, api, control, login, requests, streams, until } from './lib/client-page.js';

const SYNTHETIC = ['connected', 'disconnected', 'reconnecting', 'auth-required', 'error', 'message'];

// A fresh document signed in as alice, with one SSEClient on the session stream at
// window.__c and every synthetic event recorded in window.__ev. `refresher`: 'auth' uses the
// shared single-flight refresh; 'held' waits for window.__release(result).
async function client(page, backend, { clock = false, refresher = 'auth', extra = [] } = {}) {
  // Leave the previous test's document first, so that its client cannot reconnect into this one.
  await page.goto('about:blank');
  await control(backend, 'reset');
  const s = await login(backend, 'alice', 'alice1234');
  const pause = clock ? await fakeClock(page) : null;
  await openBlank(page, backend);
  if (pause) await pause();
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.evaluate(
    async ({ s, refresher, types }) => {
      localStorage.setItem('orvel_access_token', s.accessToken);
      localStorage.setItem('orvel_refresh_token', s.refreshToken);
      const { SSEClient } = await import('/js/sse-client.js');
      const { auth } = await import('/js/auth.js');
      window.__auth = auth;
      const refreshers = {
        auth: async () => {
          const r = await auth.doRefresh();
          return r.ok ? { ok: true, token: auth.getToken() } : r;
        },
        held: () => new Promise((resolve) => (window.__release = resolve)),
        none: null,
      };
      window.__ev = [];
      const c = new SSEClient(location.origin + '/events', { tokenRefresher: refreshers[refresher] });
      for (const t of types) c.on(t, (d) => window.__ev.push([t, d]));
      window.__c = c;
    },
    { s, refresher, types: [...SYNTHETIC, ...extra] },
  );
  return { session: s, logs };
}

const events = (page, type) => page.evaluate((t) => window.__ev.filter((e) => !t || e[0] === t), type);
const count = (page, type) => page.evaluate((t) => window.__ev.filter((e) => e[0] === t).length, type);
const waitCount = (page, type, n, what) =>
  until(page, ([t, n]) => window.__ev.filter((e) => e[0] === t).length >= n, [type, n], { what: what || `${n} × ${type}` });
const openStreams = async (backend) => (await streams(backend)).open;
const connect = (page, params) => page.evaluate((p) => window.__c.connect({ ...p, token: window.__auth.getToken() }), params);

test('stream delivery', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('named, wrapped, unnamed, broken and empty events', async () => {
    const { session, logs } = await client(page, backend, { extra: ['part-updated', 'x-kind', 'plugin.notes.notify', 'late.type'] });
    await page.evaluate(() => window.__c.addEventType('plugin.notes.notify'));
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await page.evaluate(() => window.__c.addEventType('late.type')); // added while connected
    const emit = (b) => control(backend, 'events/emit', { sessionID: 's1', ...b });
    await emit({ event: 'part-updated', data: { id: 'p1' } });
    await emit({ event: 'part-updated', data: { data: { id: 'p2' } } });
    await emit({ event: 'part-updated', raw: '{broken' });
    await emit({ event: 'part-updated', raw: 'undefined' });
    await emit({ raw: JSON.stringify({ type: 'x-kind', n: 1 }) });
    await emit({ raw: '{nope' });
    await emit({ event: 'plugin.notes.notify', data: { title: 't' } });
    await emit({ event: 'late.type', data: { ok: 1 } });
    await emit({ event: 'never.registered', data: {} });
    await emit({ event: 'part-updated', data: { id: 'p3' } });
    await until(page, () => window.__ev.filter((e) => e[0] === 'part-updated').length === 3, null, { what: 'p3' });
    const got = (await events(page)).filter((e) => e[0] !== 'connected');
    assert.deepEqual(got, [
      ['part-updated', { id: 'p1' }],
      ['part-updated', { data: { id: 'p2' } }],
      ['x-kind', { type: 'x-kind', n: 1 }],
      ['message', { type: 'x-kind', n: 1 }],
      ['plugin.notes.notify', { title: 't' }],
      ['late.type', { ok: 1 }],
      ['part-updated', { id: 'p3' }],
    ]);
    const unwrapped = await page.evaluate(async () => {
      const { unwrapPayload } = await import('/js/sse-client.js');
      return [unwrapPayload({ data: { id: 1 } }), unwrapPayload({ id: 2 }), unwrapPayload({ data: null, id: 3 }), unwrapPayload(null)];
    });
    assert.deepEqual(unwrapped, [{ id: 1 }, { id: 2 }, { data: null, id: 3 }, null]);
    assert.ok(logs.some((l) => l.startsWith('[SSE] Error parsing part-updated:') && l.includes('{broken')));
    assert.ok(logs.some((l) => l.startsWith('[SSE] Failed to parse message:') && l.includes('{nope')));
    assert.ok(logs.some((l) => l.startsWith('[SSE] Connecting to ') && l.includes('sessionID=s1&token=')));
    for (const l of logs) assert.ok(!l.includes(session.accessToken), `token in log: ${l}`);
  });

  await t.test('a flood of broken events logs a few lines and counts the rest in one; good events still arrive', async () => {
    const { logs } = await client(page, backend, { clock: true, extra: ['part-updated'] });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    const broken = Array.from({ length: 40 }, (_, i) => (i % 2 ? { raw: `{nope${i}` } : { event: 'part-updated', raw: `{broken${i}` }));
    for (const b of broken) await control(backend, 'events/emit', { sessionID: 's1', ...b });
    await control(backend, 'events/emit', { sessionID: 's1', event: 'part-updated', data: { id: 'after' } });
    await waitCount(page, 'part-updated', 1);
    const parseLines = () => logs.filter((l) => /^\[SSE\] (Error parsing|Failed to parse|\d+ more events)/.test(l));
    const first = ['Error parsing part-updated: {broken0', 'Failed to parse message: {nope1', 'Error parsing part-updated: {broken2', 'Failed to parse message: {nope3', 'Error parsing part-updated: {broken4'];
    assert.deepEqual(parseLines().map((l, i) => l.startsWith(`[SSE] ${first[i]}`)), first.map(() => true), parseLines().join('\n'));
    // The window's end says how many were held back; the next one after it is logged again.
    await page.clock.runFor(10000);
    await until(null, async () => parseLines().length === 6, null, { what: 'the count line' });
    assert.equal(parseLines()[5], '[SSE] 35 more events that did not parse were dropped');
    await control(backend, 'events/emit', { sessionID: 's1', event: 'part-updated', raw: '{late' });
    await until(null, async () => parseLines().length === 7, null, { what: 'the next line' });
    assert.ok(parseLines()[6].startsWith('[SSE] Error parsing part-updated: {late'));
    assert.deepEqual(await events(page, 'part-updated'), [['part-updated', { id: 'after' }]]);
  });

  await t.test("the server's error event is not a connection failure, and not a reconnect notice", async () => {
    await client(page, backend);
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await control(backend, 'events/emit', { sessionID: 's1', event: 'error', data: { message: 'agent failed' } });
    await waitCount(page, 'error', 1);
    assert.deepEqual(await events(page), [
      ['connected', (await events(page))[0][1]],
      ['error', { message: 'agent failed' }],
    ]);
    assert.equal((await openStreams(backend)).length, 1);
    await control(backend, 'events/drop', {});
    await waitCount(page, 'reconnecting', 1);
    assert.deepEqual(await events(page, 'reconnecting'), [['reconnecting', { reconnectIn: 2000 }]]);
    assert.equal(await count(page, 'error'), 1);
  });

  await t.test('a throwing subscriber does not stop the later ones; unsubscribing removes only its own', async () => {
    const { logs } = await client(page, backend);
    await page.evaluate(() => {
      const c = window.__c;
      window.__seen = [];
      c.on('todo.updated', () => {
        throw new Error('boom');
      });
      const f = (d) => window.__seen.push(['f', d.n]);
      const offA = c.on('todo.updated', f);
      c.on('todo.updated', f); // the same callback twice: called once per subscription
      c.on('todo.updated', (d) => window.__seen.push(['last', d.n]));
      window.__offA = offA;
    });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await control(backend, 'events/emit', { sessionID: 's1', event: 'todo.updated', data: { n: 1 } });
    await until(page, () => window.__seen.length >= 3, null);
    await page.evaluate(() => {
      window.__offA();
      window.__offA();
    });
    await control(backend, 'events/emit', { sessionID: 's1', event: 'todo.updated', data: { n: 2 } });
    await until(page, () => window.__seen.length >= 5, null);
    assert.deepEqual(await page.evaluate(() => window.__seen), [['f', 1], ['f', 1], ['last', 1], ['f', 2], ['last', 2]]);
    assert.ok(logs.some((l) => l.startsWith('[SSE] Error in todo.updated handler:')));
  });

  await t.test('re-pointing at a switch closes the old stream; ten switches leave one page listener', async () => {
    await client(page, backend);
    await page.evaluate(() => {
      window.__online = 0;
      const add = window.addEventListener.bind(window);
      const remove = window.removeEventListener.bind(window);
      window.addEventListener = (t, f, o) => (t === 'online' && window.__online++, add(t, f, o));
      window.removeEventListener = (t, f, o) => (t === 'online' && window.__online--, remove(t, f, o));
    });
    for (let i = 1; i <= 10; i++) await connect(page, { sessionID: 's' + i });
    // The stand-in sees a closed stream when its socket ends, later on a loaded machine.
    await until(null, async () => {
      const open = await openStreams(backend);
      return open.length === 1 && open[0].sessionID === 's10';
    }, undefined, { timeout: 15000, what: 'only the last stream open' });
    assert.equal(await page.evaluate(() => window.__online), 1);
    assert.equal((await control(backend, 'events/emit', { sessionID: 's3', event: 'todo.updated', data: {} })).body.delivered, 0);
    assert.equal((await control(backend, 'events/emit', { sessionID: 's10', event: 'todo.updated', data: {} })).body.delivered, 1);
    await page.evaluate(() => window.__c.close());
    assert.equal(await page.evaluate(() => window.__online), 0);
    const opened = (await streams(backend)).opened.length;
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await new Promise((r) => setTimeout(r, 2300));
    assert.equal((await streams(backend)).opened.length, opened);
    // The server notices the closed connection on its own time.
    await until(null, async () => (await openStreams(backend)).length === 0, undefined, { what: 'no stream open' });
  });

  await t.test("the server's disconnect order arrives as auth:disconnect", async () => {
    const { session } = await client(page, backend, { extra: ['auth:disconnect'] });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await api(backend, '/auth/logout', { method: 'POST', body: { refreshToken: session.refreshToken } });
    await waitCount(page, 'auth:disconnect', 1);
    assert.deepEqual(await events(page, 'auth:disconnect'), [['auth:disconnect', { reason: 'session-ended' }]]);
  });
});

test('reconnecting with back-off (fake clock)', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('2, 4, 8, 16, 32, then 64 s up to 30 attempts; the 31st gives up', async () => {
    await client(page, backend, { clock: true, refresher: 'none' });
    await control(backend, 'events/refuse', { count: 1000 });
    await connect(page, { sessionID: 's1' });
    const delays = [];
    for (let n = 1; n <= 30; n++) {
      await waitCount(page, 'reconnecting', n);
      const d = (await events(page, 'reconnecting'))[n - 1][1].reconnectIn;
      delays.push(d);
      await page.clock.runFor(d - 1);
      const before = (await requests(backend, '/events')).length;
      assert.equal(before, n, `attempt ${n} not made early`);
      await page.clock.runFor(1);
      await until(null, async () => (await requests(backend, '/events')).length === n + 1, undefined, { what: `attempt ${n}` });
    }
    assert.deepEqual(delays, [2000, 4000, 8000, 16000, 32000, ...Array(25).fill(64000)]);
    await until(page, () => window.__ev.some((e) => e[0] === 'disconnected' && e[1].reason === 'max-retries-exceeded'), null);
    await page.clock.runFor(60 * 60 * 1000);
    assert.equal((await requests(backend, '/events')).length, 31);
    assert.equal(await count(page, 'reconnecting'), 30);
    // The loss was reported once, at the start; giving up once at the end.
    assert.deepEqual(
      (await events(page, 'disconnected')).map((e) => e[1].reason),
      ['connection-lost', 'max-retries-exceeded'],
    );
    // The network coming back starts afresh.
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await waitCount(page, 'reconnecting', 31);
    assert.equal((await events(page, 'reconnecting'))[30][1].reconnectIn, 2000);
  });

  await t.test('after an open the next loss starts again at 2 s', async () => {
    await client(page, backend, { clock: true, refresher: 'none' });
    await control(backend, 'events/refuse', { count: 2 });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'reconnecting', 1);
    await page.clock.runFor(2000);
    await waitCount(page, 'reconnecting', 2);
    await page.clock.runFor(4000);
    await waitCount(page, 'connected', 1);
    await control(backend, 'events/drop', {});
    await waitCount(page, 'reconnecting', 3);
    assert.deepEqual((await events(page, 'reconnecting')).map((e) => e[1].reconnectIn), [2000, 4000, 2000]);
    assert.deepEqual((await events(page, 'disconnected')).map((e) => e[1].reason), ['connection-lost', 'connection-lost']);
  });

  await t.test('the token is refreshed before reconnecting and the new one is used', async () => {
    const { session } = await client(page, backend, { clock: true });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await control(backend, 'events/drop', {});
    await waitCount(page, 'reconnecting', 1);
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 2);
    const open = await openStreams(backend);
    const now = await page.evaluate(() => window.__auth.getToken());
    assert.equal(open.length, 1);
    assert.notEqual(now, session.accessToken);
    assert.deepEqual(open[0].query, { sessionID: 's1', token: now });
    assert.equal((await requests(backend, '/auth/refresh')).length, 1);
  });

  const refusals = [
    { name: 'a refused refresh stops with auth-required', fault: { status: 401 }, authRequired: 'auth-expired' },
    { name: 'an unreachable backend counts as one more attempt', fault: { status: 503 }, next: 4000 },
    { name: 'rate limiting counts as one more attempt', fault: { status: 429 }, next: 4000 },
  ];
  for (const c of refusals) {
    await t.test(c.name, async () => {
      await client(page, backend, { clock: true });
      await connect(page, { sessionID: 's1' });
      await waitCount(page, 'connected', 1);
      await control(backend, 'fault', { path: '/auth/refresh', ...c.fault });
      await control(backend, 'events/drop', {});
      await waitCount(page, 'reconnecting', 1);
      await page.clock.runFor(2000);
      if (c.authRequired) {
        await waitCount(page, 'auth-required', 1);
        assert.deepEqual((await events(page, 'auth-required'))[0][1], { reason: c.authRequired });
        await page.clock.runFor(10 * 60 * 1000);
        assert.equal(await count(page, 'reconnecting'), 1);
        assert.equal((await requests(backend, '/events')).length, 1);
      } else {
        await waitCount(page, 'reconnecting', 2);
        assert.equal((await events(page, 'reconnecting'))[1][1].reconnectIn, c.next);
        await page.clock.runFor(c.next);
        await waitCount(page, 'connected', 2);
      }
    });
  }

  await t.test('connect cancels a pending reconnect and resets the attempt counter', async () => {
    await client(page, backend, { clock: true, refresher: 'none' });
    await control(backend, 'events/refuse', { count: 3 });
    await connect(page, { sessionID: 'old' });
    await waitCount(page, 'reconnecting', 1);
    await page.clock.runFor(2000);
    await waitCount(page, 'reconnecting', 2); // attempt 2 pending, 4 s
    await connect(page, { sessionID: 'new' }); // refused too: starts again at 2 s
    await waitCount(page, 'reconnecting', 3);
    assert.equal((await events(page, 'reconnecting'))[2][1].reconnectIn, 2000);
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 1);
    await page.clock.runFor(10000);
    const opened = (await requests(backend, '/events')).map((r) => r.query.sessionID);
    assert.deepEqual(opened, ['old', 'old', 'new', 'new']);
    assert.equal((await openStreams(backend))[0].sessionID, 'new');
  });

  await t.test('close during the token refresh of a due reconnect opens nothing', async () => {
    await client(page, backend, { clock: true, refresher: 'held' });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await control(backend, 'events/drop', {});
    await waitCount(page, 'reconnecting', 1);
    await page.clock.runFor(2000);
    await until(page, () => typeof window.__release === 'function', null, { what: 'refresher called' });
    await page.evaluate(() => {
      window.__c.close();
      window.__release({ ok: true, token: 'x' });
    });
    await page.clock.runFor(60000);
    assert.equal((await requests(backend, '/events')).length, 1);
  });
});

test('heartbeat watchdog and page visibility (fake clock)', async (t) => {
  const { backend, page } = await setup(t);
  const setVisibility = (state) =>
    page.evaluate((state) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);

  await t.test('heartbeats keep the stream; a silent open stream is replaced after 90 s', async () => {
    await client(page, backend, { clock: true });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await page.clock.runFor(60000);
    await control(backend, 'events/heartbeat', {});
    await until(page, () => window.__c.watchdogTimer !== null, null);
    await new Promise((r) => setTimeout(r, 100));
    await page.clock.runFor(60000);
    assert.equal(await count(page, 'disconnected'), 0, 'a heartbeat at 60 s re-arms the watchdog');
    // The stream stays open but the backend sends nothing any more.
    await control(backend, 'events/stall', {});
    await page.clock.runFor(30000);
    await waitCount(page, 'disconnected', 1);
    assert.deepEqual((await events(page, 'disconnected'))[0][1], { reason: 'heartbeat-timeout' });
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 2);
    assert.equal((await streams(backend)).opened.length, 2);
  });

  await t.test('a silent open stream of a hidden page is replaced after 90 s too', async () => {
    await client(page, backend, { clock: true });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await setVisibility('hidden');
    await control(backend, 'events/stall', {});
    await page.clock.runFor(89000);
    assert.equal(await count(page, 'disconnected'), 0);
    await page.clock.runFor(1000);
    await waitCount(page, 'disconnected', 1);
    assert.deepEqual((await events(page, 'disconnected'))[0][1], { reason: 'heartbeat-timeout' });
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 2);
    await setVisibility('visible');
  });

  await t.test('an attempt that never opens is given up after 90 s and retried', async () => {
    await client(page, backend, { clock: true, refresher: 'none' });
    await control(backend, 'events/hang', { count: 1 });
    await connect(page, { sessionID: 's1' });
    await until(null, async () => (await streams(backend)).held === 1, null, { what: 'attempt held' });
    await page.clock.runFor(89000);
    assert.equal(await count(page, 'reconnecting'), 0, 'the attempt is still given its time');
    await page.clock.runFor(1000);
    await waitCount(page, 'reconnecting', 1);
    assert.equal((await events(page, 'reconnecting'))[0][1].reconnectIn, 2000);
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 1);
    assert.equal((await openStreams(backend)).length, 1);
  });

  await t.test('a loss while hidden reconnects 2 s after the page is shown, with the counter reset', async () => {
    await client(page, backend, { clock: true, refresher: 'none' });
    await connect(page, { sessionID: 's1' });
    await waitCount(page, 'connected', 1);
    await setVisibility('hidden');
    await control(backend, 'events/refuse', { count: 3 });
    await control(backend, 'events/drop', {});
    await waitCount(page, 'reconnecting', 1);
    await page.clock.runFor(2000);
    await waitCount(page, 'reconnecting', 2);
    await page.clock.runFor(4000);
    await waitCount(page, 'reconnecting', 3); // 8 s pending now
    await control(backend, 'events/refuse', { count: 0 });
    await setVisibility('visible');
    await waitCount(page, 'reconnecting', 4);
    assert.equal((await events(page, 'reconnecting'))[3][1].reconnectIn, 2000);
    await page.clock.runFor(2000);
    await waitCount(page, 'connected', 2);
  });
});
