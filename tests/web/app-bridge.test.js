// The parent-side bridge of plug-in app frames, on the page's real markup signed in as alice,
// with sandboxed frames that speak the frame protocol by hand: who may ask, the handshake,
// the methods and their error texts, workspace consent with its nonces, and sharing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openShell } from './lib/shell-page.js';
import { api, control, login, requests, until, eventually } from './lib/client-page.js';

const PLUGINS = [
  { name: 'notes', displayName: '笔记', builtin: true, enabled: true },
  { name: 'market', displayName: '市场<b>', builtin: false, enabled: true },
];

// The page with the bridge listening and the registry as the controller registers it.
async function bridgePage(page, backend) {
  await control(backend, 'plugins', PLUGINS);
  await openShell(page, backend, { clear: true });
  await page.evaluate(async (plugins) => {
    const { auth, fetchWithAuth, API_URL } = await import('/js/auth.js');
    const { registerOsCore } = await import('/js/os-core.js');
    window.__switched = [];
    window.__current = 'dm_alice_bob';
    registerOsCore({
      fetchWithAuth,
      API_URL,
      auth,
      getCurrentSessionId: () => window.__current,
      switchSession: (id) => window.__switched.push(id),
    });
    const { AppState } = await import('/js/app-state.js');
    const user = auth.getUser();
    AppState.init(user.tenantID, user.id);
    const bridge = await import('/js/app-bridge.js');
    const records = Object.fromEntries(plugins.map((p) => [p.name, p]));
    bridge.initPanelBridge((name) => records[name] || null);
    window.__bridge = bridge;
  }, PLUGINS);
}

const FRAME_DOC = `<script>
  window.got = [];
  addEventListener('message', (e) => { if (e.source === parent) got.push(e.data); });
</script>`;

// A frame of `name` in its window body; `bind` registers it with the bridge as plugin-<name>.
async function addFrame(page, name, { bind = true, sandbox = 'allow-scripts allow-forms' } = {}) {
  await page.evaluate(
    ([name, bind, sandbox, doc]) =>
      new Promise((resolve) => {
        let win = document.getElementById(`win-plugin-${name}`);
        if (!win) {
          win = document.createElement('div');
          win.id = `win-plugin-${name}`;
          win.className = 'desktop-window';
          win.style.cssText = 'left:0;top:0;width:420px;height:480px';
          const body = document.createElement('div');
          body.className = 'win-body';
          win.appendChild(body);
          document.querySelector('.desktop-canvas').appendChild(win);
        }
        const f = document.createElement('iframe');
        f.name = name;
        if (sandbox !== null) f.setAttribute('sandbox', sandbox);
        f.srcdoc = doc;
        f.addEventListener('load', () => resolve(), { once: true });
        win.querySelector('.win-body').appendChild(f);
        if (bind) window.__bridge.registerPanelIframe(f, `plugin-${name}`);
      }),
    [name, bind, sandbox, FRAME_DOC],
  );
  for (;;) {
    const frame = page.frames().find((f) => f.name() === name);
    if (frame) return frame;
    await new Promise((r) => setTimeout(r, 20));
  }
}

let seq = 0;

// Sends a call from `frame`; resolves with its reply (or null when none came in `waitMs`).
async function call(frame, method, payload = {}, { appId, waitMs = 8000, extra = {} } = {}) {
  const id = `t-${++seq}`;
  await frame.evaluate((m) => parent.postMessage(m, '*'), { type: 'orvel-app', appId, method, id, payload, ...extra });
  const end = Date.now() + waitMs;
  while (Date.now() < end) {
    const reply = await frame.evaluate((id) => got.find((m) => m.type === 'orvel-app-reply' && m.id === id) || null, id);
    if (reply) return reply;
    await new Promise((r) => setTimeout(r, 40));
  }
  return null;
}

const appRequests = async (backend, name) => (await requests(backend)).filter((r) => r.path.startsWith(`/plugin/${name}/`));

test('the bridge: who may ask, and the handshake', async (t) => {
  const { backend, page } = await setup(t);
  await bridgePage(page, backend);
  const notes = await addFrame(page, 'notes');

  await t.test('only a bound, sandboxed frame of the same app is answered', async () => {
    const stray = await addFrame(page, 'stray', { bind: false });
    const open = await addFrame(page, 'open', { sandbox: null });
    const cases = [
      ['bound, no appId', notes, undefined, true],
      ['bound, its own appId', notes, 'notes', true],
      ['bound, another appId', notes, 'market', false],
      ['never bound', stray, 'stray', false],
      ['bound but not sandboxed (the page origin)', open, 'open', false],
    ];
    await page.evaluate(() => window.__bridge.registerPanelIframe(document.querySelector('iframe[name="open"]'), 'plugin-open'));
    for (const [what, frame, appId, answered] of cases) {
      const reply = await call(frame, 'member.getId', {}, { appId, waitMs: answered ? 8000 : 800 });
      assert.equal(Boolean(reply), answered, what);
      if (answered) assert.deepEqual(reply.result, { memberId: 'u-alice' }, what);
    }
  });

  await t.test('hellos before the state is ready each get an ack once it is', async () => {
    await page.evaluate(async () => {
      const { AppState } = await import('/js/app-state.js');
      await AppState.for('plugin-notes').business.set('count', 3);
      AppState.clearLocal();
    });
    for (let i = 0; i < 2; i++) await notes.evaluate(() => parent.postMessage({ type: 'orvel-app:hello', appId: 'notes' }, '*'));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await notes.evaluate(() => got.filter((m) => m.type === 'orvel-app:ack').length), 0, 'no ack before sign-in ends');
    await page.evaluate(async () => {
      const { AppState } = await import('/js/app-state.js');
      const { auth } = await import('/js/auth.js');
      const { tenantID, id } = auth.getUser();
      // What an earlier session of the app left in its local layer.
      localStorage.setItem(`orvel:appstate:${tenantID}:${id}:plugin-notes:ui`, JSON.stringify({ theme: 'dark' }));
      AppState.init(tenantID, id);
    });
    await until(notes, () => got.filter((m) => m.type === 'orvel-app:ack').length === 2, null, { what: 'two acks' });
    const ack = await notes.evaluate(() => got.find((m) => m.type === 'orvel-app:ack'));
    assert.deepEqual(ack, { type: 'orvel-app:ack', appId: 'notes', snapshot: { ui: { theme: 'dark' }, workspace: {}, business: { count: 3 } } });
  });

  await t.test('a failing snapshot read is retried with a growing pause, not at every hello', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/api/app-state/plugin-market', status: 500, body: { error: 'down' }, times: 1 });
    const market = await addFrame(page, 'market');
    const before = (await requests(backend)).filter((r) => r.path === '/api/app-state/plugin-market').length;
    // An app saying hello every 50 ms for 1.5 s.
    await market.evaluate(
      () =>
        new Promise((resolve) => {
          const timer = setInterval(() => {
            if (got.some((m) => m.type === 'orvel-app:ack')) {
              clearInterval(timer);
              resolve();
            } else parent.postMessage({ type: 'orvel-app:hello', appId: 'market' }, '*');
          }, 50);
        }),
    );
    const reads = (await requests(backend)).filter((r) => r.path === '/api/app-state/plugin-market').length - before;
    assert.ok(reads <= 3, `${reads} snapshot reads`);
  });

  await t.test('a call made before the frame navigated gets no reply in the new document', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/plugin/notes/api/slow', delayMs: 1500 });
    const id = 'before-navigation';
    await notes.evaluate((id) => parent.postMessage({ type: 'orvel-app', method: 'http.fetch', id, payload: { path: 'slow' } }, '*'), id);
    await page.evaluate(
      (doc) =>
        new Promise((resolve) => {
          const f = document.querySelector('iframe[name="notes"]');
          f.addEventListener('load', resolve, { once: true });
          f.srcdoc = doc + '<p>second</p>';
        }),
      FRAME_DOC,
    );
    const again = page.frames().find((f) => f.name() === 'notes');
    // The new document is still recognised as the app's.
    assert.ok(await call(again, 'member.getId'));
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await again.evaluate((id) => got.some((m) => m.id === id), id), false);
  });

  await t.test('after logout no old frame is answered', async () => {
    await page.evaluate(() => window.__bridge.clearAllPanelIframes());
    const frame = page.frames().find((f) => f.name() === 'notes');
    assert.equal(await call(frame, 'member.getId', {}, { waitMs: 800 }), null);
  });
});

test('the bridge: methods', async (t) => {
  const { backend, page } = await setup(t);
  await bridgePage(page, backend);
  const market = await addFrame(page, 'market');
  const notes = await addFrame(page, 'notes');
  const alice = await page.evaluate(() => localStorage.getItem('orvel_access_token'));

  await t.test('http.fetch reaches only the app\'s own routes', async () => {
    const reached = [
      ['///x/y', 'x/y'],
      ['a/b?q=1', 'a/b'],
      ['%2e%2efoo', '..foo'],
    ];
    for (const [path, route] of reached) {
      const r = await call(market, 'http.fetch', { path });
      assert.equal(r.result.status, 200, path);
      assert.equal(r.result.data.path, route, path);
    }
    const refused = ['..', 'a/../b', '%2e%2e/secret', 'a%2F..%2Fb', 'a\\..\\b', './x', 'a/%2E/b'];
    const before = (await appRequests(backend, 'market')).length;
    for (const path of refused) {
      const r = await call(market, 'http.fetch', { path });
      assert.match(r.error, /^路径不允许/, path);
    }
    assert.equal((await appRequests(backend, 'market')).length, before, 'nothing sent');
  });

  await t.test('http.fetch answers: headers, bodies, statuses', async () => {
    const r = await call(market, 'http.fetch', { path: 'echo', options: { method: 'POST', headers: { Authorization: 'Bearer forged', 'X-App': 'v1' }, body: '{"a":1}' } });
    assert.deepEqual(
      [r.result.ok, r.result.data.method, r.result.data.member, r.result.data.headers.authorization, r.result.data.headers['x-app'], r.result.data.headers['content-type'], r.result.data.body],
      [true, 'POST', 'u-alice', undefined, 'v1', 'application/json', '{"a":1}'],
    );
    assert.ok(!JSON.stringify(r.result).includes(alice), 'the frame never sees the token');
    const cases = [
      ['status/204', { ok: true, status: 204, data: null }],
      ['text', { ok: true, status: 200, data: 'plain text' }],
      ['fail', { ok: false, status: 500, data: { error: 'boom' } }],
    ];
    for (const [path, expected] of cases) assert.deepEqual((await call(market, 'http.fetch', { path })).result, expected, path);
    // A plug-in disabled meanwhile keeps its window until logout, but the backend refuses it.
    await control(backend, 'plugins', [PLUGINS[0], { ...PLUGINS[1], enabled: false }]);
    assert.deepEqual((await call(market, 'http.fetch', { path: 'echo' })).result, { ok: false, status: 403, data: { error: 'plugin not available' } });
    await control(backend, 'plugins', PLUGINS);
  });

  await t.test('http.upload sends the files in order, then the fields', async () => {
    const r = await market.evaluate(() => {
      const id = 'upload-1';
      const bytes = (s) => new TextEncoder().encode(s).buffer;
      parent.postMessage(
        {
          type: 'orvel-app',
          method: 'http.upload',
          id,
          payload: {
            path: 'files',
            files: [
              { fieldname: 'doc', name: 'a.txt', mime: 'text/plain', buffer: bytes('first') },
              { fieldname: 'doc', name: 'b.bin', mime: 'application/octet-stream', buffer: bytes('second!') },
            ],
            fields: { note: '备注' },
          },
        },
        '*',
      );
      return id;
    });
    await until(market, (id) => got.some((m) => m.id === id), r, { what: 'upload reply' });
    const reply = await market.evaluate((id) => got.find((m) => m.id === id), r);
    assert.deepEqual(
      reply.result.data.parts.map((p) => [p.name, p.filename, p.type, p.size, p.text]),
      [['doc', 'a.txt', 'text/plain', 5, undefined], ['doc', 'b.bin', 'application/octet-stream', 7, undefined], ['note', null, 'application/octet-stream', 6, '备注']],
    );
  });

  await t.test('notices: toasts and banners of a marketplace app are marked and tamed', async () => {
    await page.evaluate(() => document.querySelectorAll('.ui-banner').forEach((b) => b.remove()));
    await call(market, 'ui.toast', { message: '<i>hi</i>', type: 'error', duration: 20000 });
    await call(notes, 'ui.toast', { message: '已保存', type: 'success', duration: 'abc' });
    await call(market, 'ui.banner', { title: '警告', severity: 'critical', sound: true, actions: [{ label: '查看', actionId: 'open' }] });
    // The progress bar runs for the banner's lifetime.
    await page.waitForFunction(() => [...document.querySelectorAll('.ui-banner')].slice(0, 2).every((b) => b.querySelector('.ui-banner__progress-bar').style.transition));
    const lifetimes = await page.evaluate(() =>
      [...document.querySelectorAll('.ui-banner')].slice(0, 2).map((b) => b.querySelector('.ui-banner__progress-bar').style.transition),
    );
    assert.deepEqual(lifetimes, ['width 8000ms linear', 'width 3000ms linear']);
    const banners = await page.evaluate(() =>
      [...document.querySelectorAll('.ui-banner')].map((b) => [b.querySelector('.ui-banner__title')?.textContent, [...b.classList].filter((c) => c.startsWith('ui-banner--')).sort()]),
    );
    assert.deepEqual(banners, [
      ['[市场<b>] <i>hi</i>', ['ui-banner--agent', 'ui-banner--compact', 'ui-banner--warning']],
      ['已保存', ['ui-banner--channel', 'ui-banner--compact']],
      ['市场<b>：警告', ['ui-banner--agent', 'ui-banner--warning']],
    ]);
    await page.click('.ui-banner:last-child .ui-banner__actions button');
    await until(market, () => got.some((m) => m.type === 'orvel-app-event'), null, { what: 'banner action' });
    assert.deepEqual(await market.evaluate(() => got.find((m) => m.type === 'orvel-app-event')), { type: 'orvel-app-event', action: 'ui:banner-action', data: { actionId: 'open' } });
  });

  await t.test('badges, the member id, state, unknown methods, the conversation switch', async () => {
    for (const [count, shown] of [[5, '5'], [120, '99+'], [0, null]]) {
      await page.evaluate(async () => {
        const { Desktop } = await import('/js/desktop.js');
        window.__badges = [];
        const set = Desktop.setBadge;
        Desktop.__orig = Desktop.__orig || set;
        Desktop.setBadge = (id, c) => window.__badges.push([id, c]);
      });
      await call(market, 'ui.setBadge', { count });
      assert.deepEqual(await page.evaluate(() => window.__badges), [['win-plugin-market', count]], String(shown));
    }
    assert.deepEqual((await call(market, 'user.getId')).result, { userId: 'u-alice' });
    assert.deepEqual((await call(market, 'state.set', { key: 'k', value: { n: 1 } })).result, { ok: true });
    assert.deepEqual((await call(market, 'state.get', { key: 'k' })).result, { value: { n: 1 } });
    assert.deepEqual((await call(market, 'state.get', { key: 'missing' })).result, { value: null });
    assert.equal((await call(market, 'nope.method')).error, 'Unknown SDK method: nope.method');
    assert.deepEqual((await call(market, 'chat.activateSession', { sessionId: 'ses_x' })).result, { ok: true });
    assert.deepEqual(await page.evaluate(() => window.__switched), ['ses_x']);
  });

  await t.test('local state writes are capped per app and layer', async () => {
    await market.evaluate(() => {
      parent.postMessage({ type: 'appstate:ui:set', key: 'small', value: 'x' }, '*');
      parent.postMessage({ type: 'appstate:ui:set', key: 'huge', value: 'y'.repeat(300 * 1024) }, '*');
      parent.postMessage({ type: 'appstate:workspace:merge', partial: { a: 1 } }, '*');
    });
    await new Promise((r) => setTimeout(r, 300));
    const stored = await page.evaluate(async () => {
      const { AppState } = await import('/js/app-state.js');
      const s = AppState.for('plugin-market');
      return [s.ui.getAll(), s.workspace.getAll()];
    });
    assert.deepEqual(stored, [{ small: 'x' }, { a: 1 }]);
  });
});

test('the bridge: workspace consent and sharing', async (t) => {
  const { backend, page } = await setup(t);
  await bridgePage(page, backend);
  const market = await addFrame(page, 'market');
  const notes = await addFrame(page, 'notes');
  const consentRequests = async () => (await requests(backend)).filter((r) => r.path === '/plugin/market/workspace/consent').length;
  const opRequests = async (action) => (await requests(backend)).filter((r) => r.path === `/plugin/market/workspace/${action}`).length;
  // Answers the dialog once it is shown; `allow` clicks until the click is taken, as the
  // dialog ignores one in its first moments.
  const answer = async (allow) => {
    await page.waitForSelector('.ws-consent-dialog');
    if (!allow) return page.click('.ws-consent-deny');
    await eventually(async () => {
      await page.click('.ws-consent-allow', { timeout: 1000 });
      assert.equal(await page.locator('.ws-consent-dialog').count(), 0);
    });
  };

  await t.test('a refusal sends nothing; an allow sends one consent and one operation', async () => {
    const refused = call(market, 'workspace.read', { path: 'notes/a.txt' });
    await answer(false);
    assert.equal((await refused).error, '用户拒绝了该操作');
    assert.deepEqual([await consentRequests(), await opRequests('read')], [0, 0]);

    const written = call(market, 'workspace.write', { path: 'notes/a.txt', content: '内容', extra: 'dropped' });
    await answer(true);
    assert.deepEqual((await written).result, { ok: true });
    assert.deepEqual([await consentRequests(), await opRequests('write')], [1, 1]);
    const ops = (await control(backend, 'plugin-api/operations', null)).body;
    assert.deepEqual(Object.keys(ops.at(-1).body).sort(), ['content', 'nonce', 'path'], 'only the fields of the operation');
  });

  await t.test('readDir shows the files it reads; dot segments are refused before any dialog', async () => {
    const read = call(market, 'workspace.readDir', { path: 'notes', files: ['a.txt', 'b.txt'], scope: 'member' });
    await page.waitForSelector('.ws-consent-dialog');
    const shown = await page.evaluate(() => [...document.querySelectorAll('.ws-consent-files li')].map((li) => li.textContent).concat(document.querySelector('.ws-consent-scope')?.textContent));
    assert.deepEqual(shown, ['a.txt', 'b.txt', '范围：我的个人目录']);
    await answer(true);
    const r = (await read).result;
    assert.deepEqual(r.files, { 'a.txt': '内容', 'b.txt': null });
    for (const payload of [{ path: '../x' }, { path: 'a\\b' }, { path: 'a/%2e%2e/b' }, { path: 'notes', files: ['../secret'] }]) {
      const reply = await call(market, 'workspace.readDir', payload);
      assert.match(reply.error, /^路径不允许/, JSON.stringify(payload));
    }
    assert.equal(await page.locator('.ws-consent-dialog').count(), 0);
  });

  await t.test('a built-in app asks no one; nonces are single use and bound to the operation', async () => {
    const before = (await requests(backend)).filter((r) => r.path === '/plugin/notes/workspace/consent').length;
    assert.deepEqual((await call(notes, 'workspace.write', { path: 'x.txt', content: '1' })).result, { ok: true });
    assert.equal((await requests(backend)).filter((r) => r.path === '/plugin/notes/workspace/consent').length, before);

    const s = await login(backend, 'alice', 'alice1234');
    const consent = await api(backend, '/plugin/market/workspace/consent', { method: 'POST', token: s.accessToken, body: { action: 'read', path: 'a.txt' } });
    const nonce = consent.body.nonce;
    const read = (body) => api(backend, '/plugin/market/workspace/read', { method: 'POST', token: s.accessToken, body });
    assert.equal((await read({ path: 'b.txt', nonce })).status, 403, 'another path');
    assert.equal((await read({ path: 'a.txt' })).status, 403, 'no nonce');
    const c2 = await api(backend, '/plugin/market/workspace/consent', { method: 'POST', token: s.accessToken, body: { action: 'read', path: 'a.txt' } });
    assert.equal((await read({ path: 'a.txt', nonce: c2.body.nonce })).status, 404, 'a good nonce reaches the file (none here)');
    assert.equal((await read({ path: 'a.txt', nonce: c2.body.nonce })).status, 403, 'replayed');

    // A nonce granted for one operation opens no other, nor the same one once it is old.
    const grant = async (body) => (await api(backend, '/plugin/market/workspace/consent', { method: 'POST', token: s.accessToken, body })).body.nonce;
    const op = (action, body) => api(backend, `/plugin/market/workspace/${action}`, { method: 'POST', token: s.accessToken, body });
    const altered = [
      ['another action', { action: 'read', path: 'a.txt' }, 'delete', { path: 'a.txt' }],
      ['another scope', { action: 'read', path: 'a.txt' }, 'read', { path: 'a.txt', scope: 'member' }],
      ['more files', { action: 'readDir', path: 'd', files: ['x'] }, 'readDir', { path: 'd', files: ['x', 'y'] }],
    ];
    for (const [what, granted, action, used] of altered) {
      const nonce = await grant(granted);
      assert.equal((await op(action, { ...used, nonce })).status, 403, what);
    }
    const late = await grant({ action: 'read', path: 'a.txt' });
    await control(backend, 'plugin-api/clock', { advanceMs: 61000 });
    assert.equal((await op('read', { path: 'a.txt', nonce: late })).status, 403, 'expired');
  });

  await t.test('the dialog waits for the member past the call\'s limit, which starts again once they answered', async () => {
    const before = await consentRequests();
    // The app is told that the member is being asked, and when they have answered.
    const told = () => market.evaluate(() => got.filter((m) => m.type === 'orvel-app-waiting').map((m) => m.waiting));
    const earlier = (await told()).length;
    const reply = call(market, 'workspace.read', { path: 'notes/a.txt' }, { extra: { timeoutMs: 400 }, waitMs: 30000 });
    await page.waitForSelector('.ws-consent-dialog');
    // Another app's share with the same limit, which nobody answers, runs out meanwhile: the
    // first call's limit has passed too, and its dialog is still there.
    assert.deepEqual((await call(notes, 'share', { text: 'x', content: { type: 'text', text: 'x' } }, { extra: { timeoutMs: 400 } })).result, { cancelled: true });
    assert.equal(await page.locator('.ws-consent-dialog').count(), 1);
    assert.deepEqual((await told()).slice(earlier), [true]);
    await answer(true);
    const r = await reply;
    assert.ok(r && r.result, JSON.stringify(r));
    assert.deepEqual((await told()).slice(earlier), [true, false]);
    assert.equal(await consentRequests(), before + 1);
  });

  await t.test('share: a cancel answers at once; a conversation gets the content', async () => {
    const cancelled = call(market, 'share', { text: 'hi', content: { type: 'text', text: 'x' } });
    await page.waitForSelector('#win-plugin-market .shp-dialog');
    await page.keyboard.press('Escape');
    assert.deepEqual((await cancelled).result, { cancelled: true });
    const shared = call(market, 'share', { text: 'hi', content: { type: 'card', card: { title: 'c' } } });
    await page.waitForFunction(() => document.querySelectorAll('#win-plugin-market .shp-item').length > 0);
    await page.evaluate(() => document.querySelector('#win-plugin-market .shp-item').click());
    assert.deepEqual((await shared).result, { ok: true, messageID: 'msg_share_1' });
    const shares = (await control(backend, 'plugin-api/shares', null)).body;
    assert.deepEqual(shares.map((s) => [s.from, s.conversationID, s.text, s.content]), [['u-alice', 'dm_alice_bob', 'hi', { type: 'card', card: { title: 'c' } }]]);
  });

  await t.test('share with a friend: the direct chat is opened first, then shared into', async () => {
    const shared = call(market, 'share', { text: '给你', content: { type: 'text', text: '清单' } });
    await page.waitForSelector('#win-plugin-market .shp-avatar--friend');
    assert.equal(await page.evaluate(() => document.querySelector('#win-plugin-market .shp-avatar--friend').closest('.shp-item').textContent.includes('Carol')), true);
    await page.evaluate(() => document.querySelector('#win-plugin-market .shp-avatar--friend').closest('.shp-item').click());
    const result = (await shared).result;
    assert.equal(result.ok, true);
    const last = (await control(backend, 'plugin-api/shares', null)).body.at(-1);
    const alice = await login(backend, 'alice', 'alice1234');
    const record = (await api(backend, `/conversations/${encodeURIComponent(last.conversationID)}`, { token: alice.accessToken })).body;
    assert.equal(record.kind, 'direct');
    assert.deepEqual(record.participants.map((p) => p.userID).sort(), ['u-alice', 'u-carol']);
  });
});
