import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, startBackend } from './lib/harness.js';
import { fakeClock, openBlank, api, control, login, requests, until, tokenMark } from './lib/client-page.js';

// Opens a fresh page document with the given local storage, so that the auth module is
// evaluated afresh and reads exactly these tokens. Installs a recorder of onLogout and
// onLoginSuccess calls on window.__calls.
async function freshAuth(page, backend, storage = {}) {
  await openBlank(page, backend);
  await page.evaluate(async (s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    const m = await import('/js/auth.js');
    window.__auth = m.auth;
    window.__calls = [];
    m.auth.onLogout = () => window.__calls.push('logout');
    m.auth.onLoginSuccess = (u) => window.__calls.push('login:' + u.username);
  }, storage);
}

const stored = (page) =>
  page.evaluate(() => ({
    access: localStorage.getItem('orvel_access_token'),
    refresh: localStorage.getItem('orvel_refresh_token'),
  }));

function tokensOf(session) {
  return { orvel_access_token: session.accessToken, orvel_refresh_token: session.refreshToken };
}

test('requests: headers, the token only to the backend, refresh and retry', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('headers: JSON by default, caller overrides, form data untouched, bearer wins', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, tokensOf(s));
    await page.evaluate(async () => {
      const f = (o) => window.__auth.fetchWithAuth('/api/app-state/probe', o);
      await f({});
      await f({ method: 'PATCH', body: '{"a":1}', headers: { 'Content-Type': 'application/json; charset=utf-8' } });
      const fd = new FormData();
      fd.append('x', '1');
      await f({ method: 'POST', body: fd });
      await f({ headers: { Authorization: 'Bearer forged' } });
    });
    const log = await requests(backend, '/api/app-state/probe');
    assert.equal(log.length, 4);
    assert.equal(log[0].headers['content-type'], 'application/json');
    assert.equal(log[1].headers['content-type'], 'application/json; charset=utf-8');
    assert.match(log[2].headers['content-type'], /^multipart\/form-data; boundary=/);
    for (const r of log) assert.equal(r.headers.authorization, `Bearer ${tokenMark(s.accessToken)}`);
  });

  await t.test('another origin gets no token and its 401 neither refreshes nor logs out', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, tokensOf(s));
    const seen = [];
    await page.route('http://elsewhere.test/**', (route) => {
      seen.push(route.request().headers());
      route.fulfill({ status: 401, contentType: 'application/json', body: '{}', headers: { 'Access-Control-Allow-Origin': '*' } });
    });
    const status = await page.evaluate(async () => (await window.__auth.fetchWithAuth('http://elsewhere.test/x')).status);
    assert.equal(status, 401);
    assert.equal(seen.length, 1);
    assert.equal(seen[0].authorization, undefined);
    assert.equal((await requests(backend, '/auth/refresh')).length, 0);
    assert.deepEqual(await page.evaluate(() => window.__calls), []);
    await page.unroute('http://elsewhere.test/**');
  });

  await t.test('an expired token is refreshed once, with the device id, and the request retried', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, { ...tokensOf(s), orvel_device_id: 'dev-42' });
    await control(backend, 'auth/expire', {});
    const bodies = [];
    page.on('request', (r) => r.url().endsWith('/auth/refresh') && bodies.push(JSON.parse(r.postData())));
    const r = await page.evaluate(async () => {
      const res = await window.__auth.fetchWithAuth('/auth/me');
      return { status: res.status, body: await res.json() };
    });
    assert.equal(r.status, 200);
    assert.equal(r.body.user.username, 'alice');
    const log = (await requests(backend)).map((x) => x.path).filter((p) => p.startsWith('/auth/'));
    assert.deepEqual(log, ['/auth/login', '/auth/me', '/auth/refresh', '/auth/me']);
    const refresh = (await requests(backend, '/auth/refresh'))[0];
    assert.equal(refresh.headers['x-device-id'], 'dev-42');
    assert.deepEqual(bodies, [{ refreshToken: s.refreshToken, deviceId: 'dev-42' }]);
    const now = await stored(page);
    assert.notEqual(now.access, s.accessToken);
    assert.notEqual(now.refresh, s.refreshToken);
  });

  await t.test('a retry answered 401 again is returned as it is: no second refresh, no logout', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, tokensOf(s));
    await control(backend, 'fault', { path: '/auth/me', status: 401, times: 2 });
    const status = await page.evaluate(async () => (await window.__auth.fetchWithAuth('/auth/me')).status);
    assert.equal(status, 401);
    assert.equal((await requests(backend, '/auth/refresh')).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__calls), []);
    assert.ok((await stored(page)).access);
  });

  await t.test('50 concurrent requests answered 401 share exactly one refresh', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, tokensOf(s));
    await control(backend, 'auth/expire', {});
    const statuses = await page.evaluate(() =>
      Promise.all(Array.from({ length: 50 }, (_, i) => window.__auth.fetchWithAuth(`/api/app-state/app-${i}`).then((r) => r.status))),
    );
    assert.deepEqual(new Set(statuses), new Set([200]));
    assert.equal((await requests(backend, '/auth/refresh')).length, 1);
  });

  await t.test('a refused refresh forces the logout; the caller still gets its 401', async () => {
    await control(backend, 'reset');
    const s = await login(backend, 'alice', 'alice1234');
    await freshAuth(page, backend, { ...tokensOf(s), orvel_refresh_token: 'rt_not-a-token' });
    await control(backend, 'auth/expire', {});
    const status = await page.evaluate(async () => (await window.__auth.fetchWithAuth('/auth/me')).status);
    assert.equal(status, 401);
    assert.deepEqual(await page.evaluate(() => window.__calls), ['logout']);
    assert.deepEqual(await stored(page), { access: null, refresh: null });
  });

  // A backend that is down or busy says nothing about the tokens: the member stays signed in.
  const outages = [
    { name: 'refresh answered 429', reason: 'rate-limited', fault: { path: '/auth/refresh', status: 429 } },
    { name: 'refresh answered 500', reason: 'network-error', fault: { path: '/auth/refresh', status: 500 } },
    { name: 'refresh answered 503', reason: 'network-error', fault: { path: '/auth/refresh', status: 503 } },
    { name: 'refresh unreachable', reason: 'network-error', abort: true },
    { name: 'refresh answered 200 with a broken body', reason: 'network-error', raw: true },
  ];
  for (const c of outages) {
    await t.test(`outage: ${c.name} gives "${c.reason}", keeps the tokens and the sign-in`, async () => {
      await control(backend, 'reset');
      const s = await login(backend, 'alice', 'alice1234');
      await freshAuth(page, backend, tokensOf(s));
      await control(backend, 'auth/expire', {});
      // Twice: for the request's refresh and for the direct call below.
      if (c.fault) await control(backend, 'fault', { ...c.fault, times: 2 });
      if (c.abort) await page.route('**/auth/refresh', (r) => r.abort('connectionrefused'));
      if (c.raw) {
        await page.route('**/auth/refresh', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{broken' }));
      }
      const r = await page.evaluate(async () => {
        const res = await window.__auth.fetchWithAuth('/api/app-state/x');
        return { status: res.status, direct: await window.__auth.doRefresh() };
      });
      await page.unroute('**/auth/refresh');
      assert.equal(r.status, 401);
      assert.equal(r.direct.ok, false);
      assert.equal(r.direct.reason, c.reason);
      assert.deepEqual(await page.evaluate(() => window.__calls), []);
      assert.deepEqual(await stored(page), { access: s.accessToken, refresh: s.refreshToken });
    });
  }

  // A member logs out with a request of theirs under way, or their page goes on asking after
  // the logout, and the next member signs in before that request's 401 (or the refresh it
  // starts) comes back: the answer belongs to the sign-in that ended. It is handed back as it
  // is, never retried with the new tokens, and it never logs the new member out.
  const lateAnswers = [
    { name: 'sent signed in, its 401 after the next sign-in', sentSignedOut: false },
    { name: 'sent after the logout, its refused refresh after the next sign-in', sentSignedOut: true },
  ];
  for (const c of lateAnswers) {
    await t.test(`a request of an ended sign-in cannot end the next one: ${c.name}`, { timeout: 30000 }, async () => {
      await control(backend, 'reset');
      await freshAuth(page, backend);
      await page.evaluate(() => window.__auth.login('alice', 'alice1234'));
      const gate = () => {
        let open;
        const opened = new Promise((res) => (open = res));
        return { open, opened };
      };
      const sent = gate();
      const answer = gate();
      const refreshSeen = gate();
      const refreshRelease = gate();
      let hits = 0;
      await page.route('**/api/app-state/late', async (r) => {
        hits += 1;
        sent.open();
        await answer.opened;
        await r.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"expired"}' });
      });
      await page.route('**/auth/refresh', async (r) => {
        refreshSeen.open();
        await refreshRelease.opened;
        await r.continue();
      });
      const start = () =>
        page.evaluate(() => {
          window.__late = window.__auth.fetchWithAuth('/api/app-state/late').then((res) => res.status);
        });
      if (c.sentSignedOut) {
        await page.evaluate(() => window.__auth.logout());
        await start();
        answer.open();
        await refreshSeen.opened;
      } else {
        await start();
        await sent.opened;
        await page.evaluate(() => window.__auth.logout());
      }
      await page.evaluate(() => window.__auth.login('carol', 'carol1234'));
      answer.open();
      refreshRelease.open();
      const status = await page.evaluate(() => window.__late);
      await page.unroute('**/api/app-state/late');
      await page.unroute('**/auth/refresh');
      assert.equal(status, 401);
      assert.deepEqual(await page.evaluate(() => [window.__calls, window.__auth.getUser()?.username]), [['login:alice', 'logout', 'login:carol'], 'carol']);
      const now = await stored(page);
      assert.ok(now.access && now.refresh, 'carol keeps her tokens');
      assert.equal(hits, 1, "never retried with the next member's token");
    });
  }

  await t.test('refresh answered 401 gives "auth-expired" and leaves clearing to the caller', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend, { orvel_access_token: 'at_x', orvel_refresh_token: 'rt_bad' });
    const r = await page.evaluate(() => window.__auth.doRefresh());
    assert.deepEqual(r, { ok: false, reason: 'auth-expired' });
    assert.deepEqual(await stored(page), { access: 'at_x', refresh: 'rt_bad' });
  });
});

test('start-up validation', async (t) => {
  const { backend, page } = await setup(t);
  const valid = async () => tokensOf(await login(backend, 'bob', 'bob1234'));
  const cases = [
    { name: 'no tokens', storage: async () => ({}), ok: false, kept: false, paths: [] },
    { name: 'valid access token', storage: valid, ok: true, kept: true, paths: ['/auth/me'] },
    {
      name: 'only a refresh token',
      storage: async () => ({ orvel_refresh_token: (await valid()).orvel_refresh_token }),
      ok: true,
      kept: true,
      paths: ['/auth/refresh', '/auth/me'],
    },
    { name: 'only an invalid refresh token', storage: async () => ({ orvel_refresh_token: 'rt_bad' }), ok: false, kept: false, paths: ['/auth/refresh'] },
    {
      name: 'expired access token, valid refresh token',
      storage: valid,
      before: () => control(backend, 'auth/expire', {}),
      ok: true,
      kept: true,
      paths: ['/auth/me', '/auth/refresh', '/auth/me'],
    },
    {
      name: 'expired access token, invalid refresh token',
      storage: async () => ({ ...(await valid()), orvel_refresh_token: 'rt_bad' }),
      before: () => control(backend, 'auth/expire', {}),
      ok: false,
      kept: false,
      paths: ['/auth/me', '/auth/refresh'],
    },
    {
      name: '/auth/me answered 500 (outage: tokens stay)',
      storage: valid,
      before: () => control(backend, 'fault', { path: '/auth/me', status: 500 }),
      ok: false,
      kept: true,
      paths: ['/auth/me'],
    },
    {
      name: '/auth/me unreachable (outage: tokens stay)',
      storage: valid,
      route: '**/auth/me',
      ok: false,
      kept: true,
      paths: [],
    },
    {
      name: 'refresh unreachable with only a refresh token (outage: it stays)',
      storage: async () => ({ orvel_refresh_token: (await valid()).orvel_refresh_token }),
      route: '**/auth/refresh',
      ok: false,
      kept: true,
      paths: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await control(backend, 'reset');
      const storage = await c.storage();
      await freshAuth(page, backend, storage);
      if (c.before) await c.before();
      if (c.route) await page.route(c.route, (r) => r.abort('connectionrefused'));
      const before = (await requests(backend)).length;
      const r = await page.evaluate(async () => ({ ok: await window.__auth.init(), user: window.__auth.getUser()?.username ?? null }));
      if (c.route) await page.unroute(c.route);
      assert.equal(r.ok, c.ok);
      assert.equal(r.user, c.ok ? 'bob' : null);
      const paths = (await requests(backend)).slice(before).map((x) => x.path);
      assert.deepEqual(paths, c.paths);
      const s = await stored(page);
      if (c.kept) assert.ok(s.access || s.refresh, 'tokens kept');
      else assert.deepEqual(s, { access: null, refresh: null });
    });
  }
});

test('login, first-run setup, logout, device id and the proactive refresh', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('login stores the tokens, sends the device id and calls onLoginSuccess', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend);
    const r = await page.evaluate(async () => {
      const u = await window.__auth.login('alice', 'alice1234');
      return { u, dev: localStorage.getItem('orvel_device_id'), again: window.__auth.getDeviceId(), calls: window.__calls };
    });
    assert.equal(r.u.username, 'alice');
    assert.match(r.dev, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(r.again, r.dev);
    assert.deepEqual(r.calls, ['login:alice']);
    const req = (await requests(backend, '/auth/login'))[0];
    assert.equal(req.headers['x-device-id'], r.dev);
    const s = await stored(page);
    assert.ok(s.access && s.refresh);
    assert.equal((await api(backend, '/auth/me', { token: s.access })).status, 200);
  });

  const failures = [
    { name: 'wrong password', call: "login('alice', 'nope')", message: '用户名或密码错误' },
    { name: 'error without text', call: "login('alice', 'x')", fault: { path: '/auth/login', status: 400, body: {} }, message: 'Login failed' },
    { name: 'setup without text', call: "setup({username:'a', password:'b'})", fault: { path: '/auth/setup', status: 500, body: {} }, message: 'Setup failed' },
    { name: 'setup when initialised', call: "setup({username:'new', password:'pass1'})", message: 'System already initialized' },
  ];
  for (const c of failures) {
    await t.test(`a refused sign-in throws its message (${c.name}) and stores nothing`, async () => {
      await control(backend, 'reset');
      await freshAuth(page, backend);
      if (c.fault) await control(backend, 'fault', c.fault);
      const msg = await page.evaluate(async (call) => {
        try {
          await eval(`window.__auth.${call}`);
          return 'no error';
        } catch (e) {
          return e.message;
        }
      }, c.call);
      assert.equal(msg, c.message);
      assert.deepEqual(await stored(page), { access: null, refresh: null });
      assert.deepEqual(await page.evaluate(() => window.__calls), []);
    });
  }

  await t.test('an error answer that is not JSON throws the parse failure', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend);
    await page.route('**/auth/login', (r) => r.fulfill({ status: 502, contentType: 'text/html', body: '<h1>bad gateway</h1>' }));
    const r = await page.evaluate(async () => {
      try {
        await window.__auth.login('alice', 'alice1234');
      } catch (e) {
        return e.name;
      }
    });
    await page.unroute('**/auth/login');
    assert.equal(r, 'SyntaxError');
  });

  await t.test('first-run setup creates the super-administrator and signs it in', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend);
    await control(backend, 'auth/accounts', { initialized: false });
    assert.equal((await api(backend, '/health')).body.initialized, false);
    const u = await page.evaluate(() => window.__auth.setup({ username: 'founder', password: 'pass1' }));
    assert.equal(u.role, 'super-admin');
    assert.equal((await api(backend, '/health')).body.initialized, true);
    const r = await page.evaluate(() => ({ sa: window.__auth.isSuperAdmin(), admin: window.__auth.isAdmin(), calls: window.__calls }));
    assert.deepEqual(r, { sa: true, admin: true, calls: ['login:founder'] });
    assert.equal((await requests(backend, '/auth/setup'))[0].headers['x-device-id'].length, 36);
  });

  await t.test('explicit logout ends the server session; a forced one makes no call', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend);
    await page.evaluate(() => window.__auth.login('alice', 'alice1234'));
    const { refresh } = await stored(page);
    await page.evaluate(() => window.__auth.logout());
    assert.deepEqual(await stored(page), { access: null, refresh: null });
    assert.deepEqual(await page.evaluate(() => [window.__calls, window.__auth.isLoggedIn()]), [['login:alice', 'logout'], false]);
    assert.equal((await api(backend, '/auth/refresh', { method: 'POST', body: { refreshToken: refresh } })).status, 401);

    await page.evaluate(() => window.__auth.login('alice', 'alice1234'));
    const before = (await requests(backend)).length;
    await page.evaluate(() => window.__auth.forceLogout());
    assert.equal((await requests(backend)).length, before);
    assert.deepEqual(await stored(page), { access: null, refresh: null });
  });

  await t.test('logout with the backend unreachable still signs out locally', async () => {
    await control(backend, 'reset');
    await freshAuth(page, backend);
    await page.evaluate(() => window.__auth.login('alice', 'alice1234'));
    await page.route('**/auth/logout', (r) => r.abort('connectionrefused'));
    await page.evaluate(() => window.__auth.logout());
    await page.unroute('**/auth/logout');
    assert.deepEqual(await stored(page), { access: null, refresh: null });
    assert.deepEqual(await page.evaluate(() => window.__calls), ['login:alice', 'logout']);
  });

  await t.test('proactive refresh 13 minutes after each sign-in, re-armed on success only', async () => {
    await control(backend, 'reset');
    const pause = await fakeClock(page);
    await openBlank(page, backend);
    await pause();
    await page.evaluate(async () => {
      localStorage.clear();
      window.__auth = (await import('/js/auth.js')).auth;
      await window.__auth.login('alice', 'alice1234');
    });
    const refreshes = async () => (await requests(backend, '/auth/refresh')).length;
    await page.clock.runFor(13 * 60 * 1000 - 1000);
    assert.equal(await refreshes(), 0);
    await page.clock.runFor(1000);
    await until(null, async () => (await refreshes()) === 1, undefined, { what: 'first proactive refresh' });
    await page.clock.runFor(13 * 60 * 1000);
    await until(null, async () => (await refreshes()) === 2, undefined, { what: 'second proactive refresh' });
    // The next one fails: nothing is armed after it.
    await control(backend, 'auth/rate-limit', { count: 1 });
    await page.clock.runFor(13 * 60 * 1000);
    await until(null, async () => (await refreshes()) === 3, undefined, { what: 'third proactive refresh' });
    await page.clock.runFor(30 * 60 * 1000);
    assert.equal(await refreshes(), 3);
    assert.ok((await stored(page)).access, 'a failed proactive refresh keeps the sign-in');
    // Start-up validation arms it too; clearing the tokens stops it.
    await page.evaluate(() => window.__auth.init());
    await page.clock.runFor(13 * 60 * 1000);
    await until(null, async () => (await refreshes()) === 4, undefined, { what: 'refresh after init' });
    await page.evaluate(() => window.__auth.clearTokens());
    await page.clock.runFor(30 * 60 * 1000);
    assert.equal(await refreshes(), 4);
  });
});

test('the refresh token rotates and is single-use on the backend', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());
  const s = await login(b, 'alice', 'alice1234');
  const r1 = await api(b, '/auth/refresh', { method: 'POST', body: { refreshToken: s.refreshToken } });
  assert.equal(r1.status, 200);
  assert.notEqual(r1.body.refreshToken, s.refreshToken);
  // The old token again: refused, and the whole session is ended (its new token too).
  assert.equal((await api(b, '/auth/refresh', { method: 'POST', body: { refreshToken: s.refreshToken } })).status, 401);
  assert.equal((await api(b, '/auth/refresh', { method: 'POST', body: { refreshToken: r1.body.refreshToken } })).status, 401);
  assert.equal((await api(b, '/auth/me', { token: r1.body.accessToken })).status, 401);
  const pw = await login(b, 'bob', 'bob1234');
  const change = (body) => api(b, '/auth/password', { method: 'PUT', token: pw.accessToken, body });
  assert.deepEqual((await change({ oldPassword: 'x', newPassword: 'abcd' })).body, { error: '当前密码错误' });
  assert.deepEqual((await change({ oldPassword: 'bob1234', newPassword: 'abc' })).body, { error: '密码太短' });
  assert.equal((await change({ oldPassword: 'bob1234', newPassword: 'abcd' })).status, 200);
  assert.equal((await api(b, '/auth/login', { method: 'POST', body: { username: 'bob', password: 'abcd' } })).status, 200);
});
