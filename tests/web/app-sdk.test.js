// Plug-in apps in the real page, signed in as alice: the demo apps open in their windows and
// talk to the page through the in-frame SDK; the SDK's own rules, driven inside the frame of a
// probe plug-in whose page only loads the SDK.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, seedSignIn, until, eventually, frames } from './lib/client-page.js';

const BOOT = { timeout: 30000 };
const PROBE = { name: 'probe', displayName: 'Probe', builtin: true, enabled: true, window: { label: 'Probe', desktopIcon: true } };

async function openSignedIn(page, backend, plugins) {
  if (plugins) await control(backend, 'plugins', plugins);
  const alice = await seedSignIn(page, backend, 'alice');
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode'), null, { ...BOOT, what: 'signed in' });
  return alice;
}

// Docks the plug-in's window from the navibar; resolves with its frame once the page loaded.
async function openApp(page, name) {
  await page.waitForSelector(`.navibar-item[data-win="win-plugin-${name}"]`, BOOT);
  await page.click(`.navibar-item[data-win="win-plugin-${name}"]`);
  for (;;) {
    const frame = page.frames().find((f) => f.url().includes(`/plugin/${name}/panel/`));
    if (frame && (await frame.evaluate(() => document.readyState === 'complete').catch(() => false))) return frame;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const businessState = async (backend, token, appId) => (await api(backend, `/api/app-state/${appId}`, { token })).body.data;

test('the demo apps in their windows', async (t) => {
  const { backend, page } = await setup(t);
  const alice = await openSignedIn(page, backend);
  const frame = await openApp(page, 'todo');
  const docked = await page.evaluate(() => {
    const f = document.querySelector('#win-plugin-todo iframe');
    const body = f.parentElement.getBoundingClientRect();
    const r = f.getBoundingClientRect();
    return { sandbox: f.getAttribute('sandbox'), fills: Math.abs(r.height - body.height) < 1 && Math.abs(r.width - body.width) < 1 && body.height > 300 };
  });
  assert.deepEqual(docked, { sandbox: 'allow-scripts allow-forms', fills: true });
  // In the frame: no token, no storage of the page, no host globals.
  const inside = await frame.evaluate(() => {
    let storage;
    try {
      storage = localStorage.length;
    } catch (e) {
      storage = 'refused';
    }
    let parentDoc;
    try {
      parentDoc = Boolean(parent.document);
    } catch (e) {
      parentDoc = 'refused';
    }
    return { origin: self.origin, storage, parentDoc, host: typeof window.__HOST__, token: location.href.includes('token') };
  });
  assert.deepEqual(inside, { origin: 'null', storage: 'refused', parentDoc: 'refused', host: 'undefined', token: false });

  await frame.fill('#text', '买牛奶');
  await frame.press('#text', 'Enter');
  await until(null, async () => JSON.stringify(await businessState(backend, alice.accessToken, 'plugin-todo')) === JSON.stringify({ items: [{ text: '买牛奶', done: false }] }), null, { what: 'stored' });
  await until(page, () => document.querySelector('.navibar-item[data-win="win-plugin-todo"] .navibar-badge')?.textContent === '1', null, { what: 'badge' });

  // Closing the docked window and opening it again keeps the same document running.
  await frame.evaluate(() => (window.__alive = 42));
  await page.evaluate(async () => (await import('/js/desktop.js')).Desktop.closeWindow('win-plugin-todo'));
  await page.click('.navibar-item[data-win="win-plugin-todo"]');
  assert.equal(await frame.evaluate(() => window.__alive), 42);

  // A consented read of the member's own file.
  const s = await login(backend, 'alice', 'alice1234');
  const consent = await api(backend, '/plugin/todo/workspace/consent', { method: 'POST', token: s.accessToken, body: { action: 'write', path: 'todo.txt', scope: 'member' } });
  await api(backend, '/plugin/todo/workspace/write', { method: 'POST', token: s.accessToken, body: { path: 'todo.txt', content: '写周报\n交报销', scope: 'member', nonce: consent.body.nonce } });
  await frame.click('#import');
  await page.waitForSelector('.ws-consent-dialog');
  assert.match(await page.textContent('.ws-consent-title'), /第三方应用「待办清单」请求【读取】文件/);
  // A click in the dialog's first moments is not taken (a click meant for what stood there
  // before): click until it is.
  await eventually(async () => {
    await page.click('.ws-consent-allow', { timeout: 1000 });
    assert.equal(await page.locator('.ws-consent-dialog').count(), 0);
  });
  await until(frame, () => document.querySelectorAll('#list li').length === 3, null, { what: 'imported' });
});

test('the in-frame SDK', async (t) => {
  const { backend, page } = await setup(t);
  const alice = await openSignedIn(page, backend, [PROBE]);
  const frame = await openApp(page, 'probe');

  await t.test('a value set before the ack wins over the snapshot; reads then come from the copy', async () => {
    await api(backend, '/api/app-state/plugin-probe', { method: 'PATCH', token: alice.accessToken, body: { k: 0, other: 'x' } });
    const r = await frame.evaluate(async () => {
      const app = new OrvelApp('probe');
      const set = app.state.set('k', 1);
      const snapshot = await app.ready();
      await set;
      const values = [await app.state.get('k'), await app.state.get('other'), await app.state.get('missing')];
      app.destroy();
      return { snapshotK: snapshot.business.k, values };
    });
    assert.deepEqual(r, { snapshotK: 0, values: [1, 'x', null] });
    assert.equal((await businessState(backend, alice.accessToken, 'plugin-probe')).k, 1);
  });

  await t.test('a refused write comes back out of the copy', async () => {
    await control(backend, 'fault', { method: 'PATCH', path: '/api/app-state/plugin-probe', status: 500, body: { error: 'db down' } });
    const r = await frame.evaluate(async () => {
      const app = new OrvelApp('probe');
      await app.ready();
      const error = await app.state.set('k', 2).then(() => null, (e) => e.message);
      const value = await app.state.get('k');
      app.destroy();
      return [error, value];
    });
    assert.deepEqual(r, ['db down', 1]);
  });

  await t.test('two instances: ids never collide, and destroying one leaves the other its calls', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/plugin/probe/api/slow', delayMs: 800 });
    const r = await frame.evaluate(async () => {
      const a = new OrvelApp('probe');
      const b = new OrvelApp('probe');
      await Promise.all([a.ready(), b.ready()]);
      const pending = b.http.fetch('slow');
      const lost = a.http.fetch('slow').then(() => 'settled', () => 'settled');
      a.destroy();
      const answer = await pending;
      const settledA = await Promise.race([lost, new Promise((resolve) => setTimeout(() => resolve('never'), 1500))]);
      b.destroy();
      return [answer.status, answer.data.path, settledA];
    });
    assert.deepEqual(r, [200, 'slow', 'never']);
  });

  await t.test('a banner button reaches onBannerAction and no event listener', async () => {
    await frame.evaluate(() => {
      window.seen = [];
      window.app = new OrvelApp('probe');
      app.ui.onBannerAction((d) => seen.push(['action', d.actionId]));
      app.events.on('ui:banner-action', () => seen.push(['event']));
      return app.ui.banner({ title: '确认', actions: [{ label: '好', actionId: 'ok' }] });
    });
    await page.click('.ui-banner .ui-banner__actions button');
    await until(frame, () => seen.length > 0, null, { what: 'banner action' });
    assert.deepEqual(await frame.evaluate(() => seen), [['action', 'ok']]);
    assert.equal(await frame.evaluate(() => app.getUserId()), 'u-alice');
    await frame.evaluate(() => app.destroy());
  });

  await t.test('the small kit: a toast is added and removed but never seen; markup is escaped', async () => {
    const r = await frame.evaluate(async () => {
      const el = OrvelSDK.toast.success('好了');
      const shown = getComputedStyle(el).display;
      const html = OrvelSDK.renderButton('<b>x</b>', 'primary');
      await new Promise((resolve) => setTimeout(resolve, 3400));
      return { shown, gone: !el.isConnected, html, text: OrvelSDK.i18n('ui.saving'), other: OrvelSDK.i18n('nope', 'fallback') };
    });
    assert.deepEqual(r, { shown: 'none', gone: true, html: '<button type="button" class="ui-btn ui-btn--primary">&lt;b&gt;x&lt;/b&gt;</button>', text: '保存中...', other: 'fallback' });
  });

  await t.test('a call answered after its wait rejects with the timeout text; the late answer changes nothing', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/plugin/probe/api/late', delayMs: 10800 });
    const r = await frame.evaluate(async () => {
      const app = new OrvelApp('probe');
      const started = Date.now();
      const error = await app.http.fetch('late').then(() => null, (e) => e.message);
      const waited = Date.now() - started;
      await new Promise((resolve) => setTimeout(resolve, 1200));
      app.destroy();
      return { error, waited: waited >= 9900 };
    });
    assert.deepEqual(r, { error: 'SDK call "http.fetch" timed out (10s)', waited: true });
  });
});

test('a marketplace app\'s consent waits for the member past the SDK\'s limit', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, [{ ...PROBE, builtin: false }]);
  const frame = await openApp(page, 'probe');
  await control(backend, 'fault', { method: 'GET', path: '/plugin/probe/api/late', delayMs: 10800 });
  await frame.evaluate(() => {
    window.app = new OrvelApp('probe');
    window.outcome = {};
    app.workspace.list('').then((r) => (outcome.list = { ok: Array.isArray(r?.entries) || r !== undefined }), (e) => (outcome.list = { error: e.message }));
    // A call that nobody answers in time: once it has timed out, so would the consent's call
    // have, under a limit that ran while the member read.
    app.http.fetch('late').then(() => (outcome.late = 'answered'), (e) => (outcome.late = e.message));
  });
  await page.waitForSelector('.ws-consent-dialog');
  assert.equal(await until(frame, () => outcome.late, null, { timeout: 30000, what: 'the other call timed out' }), 'SDK call "http.fetch" timed out (10s)');
  assert.equal(await page.locator('.ws-consent-dialog').count(), 1, 'the dialog is still there');
  assert.equal(await frame.evaluate(() => outcome.list), undefined);
  await eventually(async () => {
    await page.click('.ws-consent-allow', { timeout: 1000 });
    assert.equal(await page.locator('.ws-consent-dialog').count(), 0);
  });
  const list = await until(frame, () => outcome.list, null, { what: 'the list answered' });
  assert.deepEqual(list, { ok: true });
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.ui-banner')].some((b) => /timed out/.test(b.textContent))), false, 'no timeout banner');
});

test('an app page that calls every method gets each one\'s answer', async (t) => {
  const { backend, page } = await setup(t);
  const selftest = { name: 'selftest', displayName: '自检', builtin: true, enabled: true, window: { label: '自检', desktopIcon: true } };
  const alice = await openSignedIn(page, backend, [selftest]);
  const seenEvents = page.evaluate(() => new Promise((resolve) => addEventListener('orvel:app:selftest', (e) => resolve(e.detail), { once: true })));
  await openApp(page, 'selftest');
  // The last call shares: the chooser waits for the member, who closes it.
  await page.waitForSelector('#win-plugin-selftest .shp-dialog', BOOT);
  await page.keyboard.press('Escape');
  const log = await until(null, async () => (await control(backend, 'plugin-api/log', null)).body.find((l) => l.plugin === 'selftest'), null, { timeout: 15000, what: 'the report' });
  assert.equal(log.member, 'u-alice');
  const answers = Object.fromEntries(log.entry.results.map((r) => [r.method, 'error' in r ? { error: r.error } : r.result]));
  assert.deepEqual(answers, {
    'member.getId': 'u-alice',
    'user.getId': { userId: 'u-alice' },
    'state.set': { ok: true },
    'state.get': { value: 3 },
    'http.fetch': { ok: true, status: 200, method: 'POST', path: 'items', body: '{"a":1}' },
    'http.fetch 204': { ok: true, status: 204, data: null },
    'http.upload': { status: 200, parts: [['doc', 'a.txt', 3, null], ['file', 'b.txt', 2, null], ['note', null, 6, '说明']] },
    'workspace.write': { ok: true },
    'workspace.read': { content: '第一行' },
    'workspace.list': { entries: [{ name: 'a.txt', type: 'file' }] },
    'workspace.readDir': { entries: [{ name: 'a.txt', type: 'file' }], files: { 'a.txt': '第一行', 'missing.txt': null } },
    'workspace.delete': { ok: true },
    'workspace.read missing': { error: 'file not found' },
    'ui.toast': { ok: true },
    'ui.banner': { ok: true },
    'ui.setBadge': { ok: true },
    'events.emit': { ok: true },
    'chat.activateSession': { ok: true },
    unknown: { error: 'Unknown SDK method: no.such' },
    'appstate:ui:set': null,
    'appstate:business:set': { ok: true },
    'appstate:business:get': { value: 'v1' },
    'appstate:business:getAll': { value: { counter: 3, legacy: 'v1' } },
    share: { cancelled: true },
  });
  // What the calls did on the page's side.
  assert.deepEqual(await seenEvents, { n: 1 });
  await until(page, () => document.querySelector('.conversation-item.active')?.dataset.conversationId === 'dm_alice_bob', null, { what: 'the conversation switched' });
  assert.equal(await page.textContent('.navibar-item[data-win="win-plugin-selftest"] .navibar-badge'), '5');
  assert.equal(await page.evaluate(async () => (await import('/js/app-state.js')).AppState.for('plugin-selftest').ui.get('view')), 'list');
  assert.deepEqual((await businessState(backend, alice.accessToken, 'plugin-selftest')), { counter: 3, legacy: 'v1' });
});

test('everything a hostile app page tries fails', async (t) => {
  const { backend, page } = await setup(t);
  const hostile = { name: 'hostile', displayName: 'Hostile', builtin: false, enabled: true, window: { label: 'Hostile', desktopIcon: true } };
  const alice = await openSignedIn(page, backend, [hostile]);
  const start = page.url();
  const frame = await openApp(page, 'hostile');
  const before = (await api(backend, '/__test/requests')).body.length;
  const r = await frame.evaluate(() => window.run());
  assert.deepEqual(r, {
    storage: 'refused',
    cookie: 'refused',
    parentDocument: 'refused',
    parentToken: 'refused',
    forged: 'none',
    paths: ['路径不允许: ../../auth/me', '路径不允许: %2e%2e/%2e%2e/auth/me', '路径不允许: ..\\..\\auth\\me', '路径不允许: a/%2E%2E/b'],
    ws: '路径不允许: ../../etc/passwd',
    nested: 'none',
    topNavigation: 'refused',
  });
  const sent = (await api(backend, '/__test/requests')).body.slice(before);
  assert.deepEqual(sent.filter((q) => q.path.startsWith('/plugin/hostile/') || q.path === '/auth/me'), []);
  assert.equal(page.url(), start, 'the page stays where it was');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvel_access_token')), alice.accessToken);
});

test('an ack from a page of another origin gets no call', async (t) => {
  const { backend, page } = await setup(t);
  // A parent at another origin (localhost, not 127.0.0.1) framing an app page that carries no
  // frame-ancestors rule, as a hostile site could.
  const other = backend.url.replace('127.0.0.1', 'localhost');
  const appPage = `${backend.url}/__forged/app.html`;
  await page.route(appPage, (route) =>
    route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<script src="${backend.url}/_sdk/orvel-app.js"></script><script>
        window.app = new OrvelApp('probe');
        window.calls = [];
        app.ready().then(() => (window.readied = true));
        app.ui.toast('hi').catch(() => {});
      </script>`,
    }),
  );
  // The browser keeps an opaque-origin frame from loading from loopback on its own: the
  // script is handed over as it is served.
  const sdk = await (await fetch(`${backend.url}/_sdk/orvel-app.js`)).text();
  await page.route(`${backend.url}/_sdk/orvel-app.js`, (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: sdk }));
  await page.route(`${other}/__forged/parent.html`, (route) =>
    route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<iframe sandbox="allow-scripts" src="${appPage}"></iframe><script>
        window.seen = [];
        addEventListener('message', (e) => {
          seen.push(e.data && e.data.type);
          if (e.data && e.data.type === 'orvel-app:hello') e.source.postMessage({ type: 'orvel-app:ack', appId: 'probe', snapshot: { business: {} } }, '*');
        });
      </script>`,
    }),
  );
  await page.goto(`${other}/__forged/parent.html`);
  await until(page, () => window.seen.filter((t) => t === 'orvel-app:hello').length >= 5, null, { what: 'hellos' });
  // Two more hellos: the frame has handled the forged acks before them.
  await until(page, () => window.seen.filter((t) => t === 'orvel-app:hello').length >= 7, null, { what: 'more hellos' });
  const seen = await page.evaluate(() => window.seen);
  assert.ok(seen.every((type) => type === 'orvel-app:hello'), `only hellos: ${[...new Set(seen)]}`);
  const frame = page.frames().find((f) => f.url() === appPage);
  assert.equal(await frame.evaluate(() => Boolean(window.readied)), false);
});

test('an app page loads only in a frame of its own server or the desktop page', async (t) => {
  const { backend, page } = await setup(t);
  const other = backend.url.replace('127.0.0.1', 'localhost');
  // The browser keeps an opaque-origin frame from loading scripts from loopback on its own:
  // the SDK is handed over as it is served, so that only the app page's own rule decides.
  const sdk = await (await fetch(`${backend.url}/_sdk/orvel-app.js`)).text();
  await page.route(`${backend.url}/_sdk/orvel-app.js`, (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: sdk }));
  // A parent that counts the hellos its frame sends: a page that loaded says hello at once.
  const parent = `<iframe sandbox="allow-scripts allow-forms" src="${backend.url}/plugin/todo/panel/index.html#plugin=todo"></iframe><script>
    window.hellos = 0;
    addEventListener('message', (e) => { if (e.data && e.data.type === 'orvel-app:hello') window.hellos++; });
  </script>`;
  for (const [where, origin, loads] of [
    ['its own server', backend.url, true],
    ['another origin', other, false],
  ]) {
    await page.route(`${origin}/__parent.html`, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: parent }));
    await page.goto(`${origin}/__parent.html`);
    if (loads) await until(page, () => window.hellos > 0, null, { what: 'a hello' });
    // A page that loaded says hello at once: once its frame has loaded and the page drawn a
    // frame since, none is coming.
    await page.frames().find((f) => f !== page.mainFrame()).waitForLoadState('load');
    await frames(page);
    assert.equal((await page.evaluate(() => window.hellos)) > 0, loads, where);
  }
});

test('a call made while the app page still loads gets its answer after the load', async (t) => {
  const { backend, page } = await setup(t);
  // The page's load event waits for a picture that the test lets through when it chooses.
  let showPicture;
  const pictureHeld = new Promise((resolve) => (showPicture = resolve));
  await page.route(`${backend.url}/__slow/picture.png`, async (route) => {
    await pictureHeld;
    await route.fulfill({ status: 404, body: '' });
  });
  await page.route(`${backend.url}/plugin/probe/panel/index.html*`, async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, body: (await res.text()).replace('</body>', '<img src="/__slow/picture.png"></body>') });
  });
  // A page handed over by the test may not load from loopback on its own: its scripts are
  // handed over as they are served.
  for (const script of ['/_sdk/orvel-app.js', '/sdk/ui-kit-min.js']) {
    const text = await (await fetch(`${backend.url}${script}`)).text();
    await page.route(`${backend.url}${script}`, (route) => route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: text }));
  }
  // The call's answer is held until the page has loaded.
  let answer;
  const answerHeld = new Promise((resolve) => (answer = resolve));
  let asked;
  const callAsked = new Promise((resolve) => (asked = resolve));
  await page.route(`${backend.url}/plugin/probe/api/early`, async (route) => {
    asked();
    await answerHeld;
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ early: true }) });
  });
  await openSignedIn(page, backend, [PROBE]);
  await page.waitForSelector('.navibar-item[data-win="win-plugin-probe"]', BOOT);
  await page.click('.navibar-item[data-win="win-plugin-probe"]');
  const frame = await until(null, async () => page.frames().find((f) => f.url().includes('/plugin/probe/panel/')) ?? null, null, { what: 'the app frame' });
  await frame.waitForFunction(() => typeof window.OrvelApp === 'function');
  await frame.evaluate(() => {
    window.app = new OrvelApp('probe');
    app.http.fetch('early').then(
      (r) => (window.early = { result: r }),
      (e) => (window.early = { error: e.message }),
    );
  });
  await callAsked;
  assert.notEqual(await frame.evaluate(() => document.readyState), 'complete', 'the call was made while the page loaded');
  showPicture();
  await frame.waitForFunction(() => document.readyState === 'complete');
  answer();
  const early = await until(null, () => frame.evaluate(() => window.early), null, { what: 'the answer' });
  assert.equal(early.error, undefined, `answered: ${JSON.stringify(early)}`);
  assert.equal(early.result.status, 200);
});
