import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, login, requests, frames, until } from './lib/client-page.js';
import { requestSettled } from './lib/real-page.js';
import { fakeHostScript } from './lib/fake-host.js';

const DESKTOP_MODULES = ['/js/sync-engine.js', '/js/host-fs.js', '/js/host-download.js', '/js/updater.js', '/js/mcp-bridge.js'];
// Modules only a signed-in member needs: the login page leaves them unloaded.
const SIGNED_IN_MODULES = ['/js/session-app.js', '/js/chat.js', '/js/im/index.js', '/js/admin.js', '/js/setup.js', '/js/appstore.js', '/js/file-explorer.js', '/js/mail.js', '/js/desktop.js', '/js/app-bridge.js'];

// Records, from before the first paint, every animation frame in which the login overlay
// was visible, and the state of the page at its first frame.
const WATCH_OVERLAY = `
  window.__overlaySeen = 0;
  window.__frames = 0;
  const tick = () => {
    const o = document.getElementById('login-overlay');
    if (o) {
      window.__frames++;
      const r = o.getBoundingClientRect();
      if (getComputedStyle(o).display !== 'none' && r.width > 0) window.__overlaySeen++;
      if (!window.__first) window.__first = { hasToken: document.documentElement.classList.contains('has-token'), platform: document.documentElement.dataset.platform };
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
`;

async function openApp(page, backend, { storage = {}, host = null } = {}) {
  await page.addInitScript(
    ({ storage }) => {
      if (!sessionStorage.getItem('__seeded')) {
        localStorage.clear();
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    },
    { storage },
  );
  if (host) await page.addInitScript(host);
  await page.addInitScript(WATCH_OVERLAY);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(backend.url + '/', { waitUntil: 'domcontentloaded' });
  return logs;
}

const state = (page) =>
  page.evaluate(() => ({
    overlay: !document.getElementById('login-overlay').classList.contains('hidden') && getComputedStyle(document.getElementById('login-overlay')).display !== 'none',
    app: getComputedStyle(document.getElementById('app')).display !== 'none',
    loading: !!document.getElementById('app-loading-screen'),
    hasToken: document.documentElement.classList.contains('has-token'),
    user: document.getElementById('user-display-name').textContent,
    menubarUser: document.getElementById('desktop-menubar-user').textContent,
    seen: window.__overlaySeen,
    frames: window.__frames,
    first: window.__first,
  }));

// A page boot on a busy machine can take many seconds: these wait as long as a boot may.
const BOOT = { timeout: 30000 };
const signedIn = (page) => until(page, () => getComputedStyle(document.getElementById('app')).display !== 'none' && !document.getElementById('app-loading-screen'), null, { ...BOOT, what: 'signed-in desktop' });
const signedOut = (page) =>
  until(page, () => !document.getElementById('app-loading-screen') && !document.getElementById('login-overlay').classList.contains('hidden'), null, { ...BOOT, what: 'login overlay' });

test('first paint and the sign-in decision', async (t) => {
  await t.test('without a stored token the overlay shows; the desktop-only modules are never requested', async (t) => {
    const { backend, page } = await setup(t);
    await openApp(page, backend);
    await signedOut(page);
    const s = await state(page);
    assert.equal(s.app, false);
    assert.deepEqual(s.first, { hasToken: false, platform: 'web' });
    const hidden = await page.evaluate(() => {
      const el = document.createElement('div');
      el.dataset.platformOnly = 'desktop';
      el.textContent = 'x';
      document.body.appendChild(el);
      const web = document.querySelector('.login-downloads');
      return [getComputedStyle(el).display, getComputedStyle(web).display];
    });
    assert.equal(hidden[0], 'none');
    assert.notEqual(hidden[1], 'none');
    const paths = (await requests(backend)).map((r) => r.path);
    for (const m of DESKTOP_MODULES) assert.ok(!paths.includes(m), m);
    for (const m of SIGNED_IN_MODULES) assert.ok(!paths.includes(m), `${m} before a sign-in`);
    assert.ok(paths.includes('/js/main.js'));
  });

  await t.test('with a stored token the overlay never shows, not for one frame', async (t) => {
    const { backend, page } = await setup(t);
    const s = await login(backend, 'bob', 'bob1234');
    await openApp(page, backend, { storage: { orvel_access_token: s.accessToken, orvel_refresh_token: s.refreshToken } });
    await signedIn(page);
    const st = await state(page);
    assert.equal(st.seen, 0);
    assert.ok(st.frames > 0);
    assert.equal(st.first.hasToken, true);
    assert.equal(st.overlay, false);
    assert.equal(st.user, 'bob');
    assert.equal(st.menubarUser, 'bob');
  });

  await t.test('only a refresh token: the loading screen stays while it is refreshed, then the desktop', async (t) => {
    const { backend, page } = await setup(t);
    const s = await login(backend, 'alice', 'alice1234');
    await control(backend, 'fault', { path: '/auth/refresh', delayMs: 600 });
    await openApp(page, backend, { storage: { orvel_refresh_token: s.refreshToken } });
    await until(page, () => !!window.__first, null);
    const early = await state(page);
    assert.equal(early.first.hasToken, true);
    assert.equal(early.loading, true);
    await signedIn(page);
    assert.equal((await state(page)).seen, 0);
    assert.deepEqual((await requests(backend)).filter((r) => r.path.startsWith('/auth/')).map((r) => r.path), ['/auth/login', '/auth/refresh', '/auth/me']);
  });

  await t.test('tokens the backend refuses are removed and the overlay shows', async (t) => {
    const { backend, page } = await setup(t);
    // The signed-in page, which the stored sign-in starts loading, is held back: the login
    // must not wait for it (a slow machine showed the bare page meanwhile).
    const held = [];
    await page.route(/\/js\/session-app\.js$/, (route) => held.push(route));
    await openApp(page, backend, { storage: { orvel_access_token: 'at_bad', orvel_refresh_token: 'rt_bad' } });
    await signedOut(page);
    const shown = [await state(page)];
    // Once the signed-in page has loaded, its clean-up leaves the login on show.
    for (const r of held) await r.continue();
    await until(page, () => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/js/session-app.js')) || null, null, { what: 'the signed-in page loaded' });
    // The same module, imported here, resolves once it has run: the boot's own clean-up,
    // waiting on it too, has then had its turn.
    await page.evaluate(() => import('/js/session-app.js').then(() => {}));
    await frames(page);
    shown.push(await state(page));
    for (const st of shown) assert.deepEqual([st.hasToken, st.overlay, st.app], [false, true, false]);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('orvel_access_token'), localStorage.getItem('orvel_refresh_token')]), [null, null]);
  });

  await t.test('a backend outage at start keeps the stored sign-in for the next start', async (t) => {
    const { backend, page } = await setup(t);
    const s = await login(backend, 'alice', 'alice1234');
    await control(backend, 'fault', { path: '/auth/me', status: 503, times: 1 });
    await openApp(page, backend, { storage: { orvel_access_token: s.accessToken, orvel_refresh_token: s.refreshToken } });
    await signedOut(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_access_token')), s.accessToken);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await signedIn(page);
    assert.equal((await state(page)).user, 'alice');
  });

  await t.test('without crypto.randomUUID the page makes version-4 ids from the secure source', async (t) => {
    const { backend, page } = await setup(t);
    await page.addInitScript(() => {
      delete Crypto.prototype.randomUUID;
      window.__mathRandom = 0;
      const r = Math.random;
      Math.random = () => (window.__mathRandom++, r());
      const g = Crypto.prototype.getRandomValues;
      window.__secure = 0;
      Crypto.prototype.getRandomValues = function (a) {
        window.__secure++;
        return g.call(this, a);
      };
    });
    await openApp(page, backend);
    await signedOut(page);
    const r = await page.evaluate(() => {
      const before = window.__mathRandom;
      const ids = Array.from({ length: 50 }, () => crypto.randomUUID());
      return { ids, math: window.__mathRandom - before, secure: window.__secure };
    });
    for (const id of r.ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(new Set(r.ids).size, 50);
    assert.equal(r.math, 0);
    assert.ok(r.secure >= 50);
  });

  await t.test('inside the host the five desktop modules are requested and the boot goes on', async (t) => {
    const { backend, page } = await setup(t);
    // Hold the modules back until DOMContentLoaded has passed: initApp must still run once.
    const held = [];
    await page.route(/\/js\/(sync-engine|host-fs|host-download|updater|mcp-bridge)\.js$/, (route) => held.push(route));
    const logs = await openApp(page, backend, { host: fakeHostScript() });
    await until(null, async () => held.length === 5, undefined, { what: 'five desktop modules requested' });
    await page.waitForFunction(() => document.readyState !== 'loading');
    for (const r of held) await r.fulfill({ status: 200, contentType: 'text/javascript', body: 'export {};' });
    await signedOut(page);
    assert.deepEqual(held.map((r) => new URL(r.request().url()).pathname).sort(), [...DESKTOP_MODULES].sort());
    assert.equal((await state(page)).first.platform, 'desktop');
    assert.equal((await requests(backend, '/health')).length, 1, 'the overlay was set up exactly once');
    assert.ok(!logs.some((l) => l.includes('[Main] desktop module failed')));
  });

  await t.test('a desktop module that fails to load is logged and the page still boots', async (t) => {
    const { backend, page } = await setup(t);
    await page.route(/\/js\/updater\.js$/, (route) => route.fulfill({ status: 404, body: 'not found' }));
    const logs = await openApp(page, backend, { host: fakeHostScript() });
    await signedOut(page);
    assert.ok(logs.some((l) => l.startsWith('[Main] desktop module failed to load:')));
  });
});

test('the login overlay', async (t) => {
  const { backend, page } = await setup(t);
  const fill = async (u, p) => {
    await page.fill('#overlay-username', u);
    await page.fill('#overlay-password', p);
    await page.click('#overlay-btn-login');
  };
  const error = () => page.textContent('#overlay-error');

  await t.test('empty fields, a wrong password, then a login that boots the desktop', async () => {
    await control(backend, 'reset');
    await openApp(page, backend);
    await signedOut(page);
    await fill('  ', 'x');
    assert.equal(await error(), '请输入用户名和密码');
    await fill('alice', 'wrong');
    // The empty-field message is still shown until the refusal arrives.
    await until(page, () => !['', '请输入用户名和密码'].includes(document.getElementById('overlay-error').textContent), null);
    assert.equal(await error(), '用户名或密码错误');
    assert.equal(await page.isEnabled('#overlay-btn-login'), true);
    await fill(' alice ', 'alice1234');
    await signedIn(page);
    // The desktop shows as soon as the login succeeds; the profile and the lamp come with the boot.
    await until(page, () => document.getElementById('user-display-name').textContent === 'alice', null, { what: 'profile', timeout: 20000 });
    const st = await state(page);
    assert.equal(st.overlay, false);
    assert.equal(st.user, 'alice');
    assert.equal(await page.evaluate(() => window.__hostLog), undefined, 'no host calls in a browser');
    // The lamp is mounted in both places, once.
    await until(page, () => document.querySelector('#navibar .navibar-status'), null, { what: 'lamp', timeout: 20000 });
    assert.equal(await page.locator('#navibar .navibar-status').count(), 1);
    assert.equal(await page.locator('.desktop-menubar-status > .status-dot').count(), 1);
  });

  await t.test('first-run setup: the button shows only when the backend says so', async () => {
    await control(backend, 'reset');
    await control(backend, 'auth/accounts', { initialized: false });
    await openApp(page, backend);
    await signedOut(page);
    await page.waitForSelector('#overlay-btn-setup', { state: 'visible' });
    await page.click('#overlay-btn-setup');
    assert.equal(await page.isVisible('#setup-fields'), true);
    assert.equal(await page.isVisible('#login-fields'), false);
    assert.equal(await page.textContent('#overlay-btn-login'), '初始化');
    assert.equal(await page.isVisible('#overlay-btn-back'), true);
    await page.click('#overlay-btn-login');
    assert.equal(await error(), '用户名和密码不能为空');
    await page.click('#overlay-btn-back');
    assert.equal(await page.textContent('#overlay-btn-login'), '登录');
    assert.equal(await page.isVisible('#overlay-btn-setup'), true);
    await page.click('#overlay-btn-setup');
    await page.fill('#overlay-sa-username', 'founder');
    await page.fill('#overlay-sa-password', 'pass1');
    await page.click('#overlay-btn-login');
    await signedIn(page);
    await until(page, () => document.getElementById('user-display-name').textContent === 'founder', null, { what: 'profile', timeout: 20000 });
    assert.equal((await state(page)).overlay, false);
  });

  const setupRefusals = [
    ['System Already Initialized', '系统已初始化，请直接登录', 'login'],
    ['租户已初始化', '系统已初始化，请直接登录', 'login'],
    ['密码太短', '密码太短', 'setup'],
    ['', 'Setup failed', 'setup'],
  ];
  for (const [answer, shown, mode] of setupRefusals) {
    await t.test(`setup refused with "${answer}" shows "${shown}"`, async () => {
      await control(backend, 'reset');
      await control(backend, 'auth/accounts', { initialized: false });
      await control(backend, 'fault', { path: '/auth/setup', status: 409, body: { error: answer } });
      await openApp(page, backend);
      await page.waitForSelector('#overlay-btn-setup', { state: 'visible' });
      await page.click('#overlay-btn-setup');
      await page.fill('#overlay-sa-username', 'x');
      await page.fill('#overlay-sa-password', 'y');
      await page.click('#overlay-btn-login');
      // The empty-field message is still shown until the refusal arrives.
    await until(page, () => !['', '请输入用户名和密码'].includes(document.getElementById('overlay-error').textContent), null);
      assert.equal(await error(), shown);
      assert.equal(await page.isVisible(mode === 'login' ? '#login-fields' : '#setup-fields'), true);
      assert.equal(await page.isEnabled('#overlay-btn-login'), true);
    });
  }

  await t.test('an initialised or unreachable backend keeps the setup button hidden', async () => {
    for (const fault of [null, { path: '/health', status: 503 }]) {
      await control(backend, 'reset');
      if (fault) await control(backend, 'fault', fault);
      const checked = requestSettled(page, 'GET', '/health');
      await openApp(page, backend);
      await signedOut(page);
      await checked;
      assert.equal((await requests(backend, '/health')).length, 1);
      assert.equal(await page.isVisible('#overlay-btn-setup'), false);
    }
  });
});

test('boot failures, logout clean-up and the error log', async (t) => {
  // An index.html without the logout button makes the account window's wiring throw: a
  // boot step that fails after the sign-in itself went well.
  const brokenPage = async (page, backend) =>
    page.route(backend.url + '/', async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, body: (await res.text()).replace('id="btn-logout"', 'id="btn-logout-gone"') });
    });

  for (const path of ['start-up validation', 'login']) {
    await t.test(`a boot failure after ${path} shows the alert and leaves no loading screen`, async (t) => {
      const { backend, page } = await setup(t);
      await brokenPage(page, backend);
      const dialogs = [];
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        d.dismiss();
      });
      let storage = {};
      if (path === 'start-up validation') {
        const s = await login(backend, 'alice', 'alice1234');
        storage = { orvel_access_token: s.accessToken, orvel_refresh_token: s.refreshToken };
      }
      const logs = await openApp(page, backend, { storage });
      if (path === 'login') {
        await signedOut(page);
        await page.fill('#overlay-username', 'alice');
        await page.fill('#overlay-password', 'alice1234');
        await page.click('#overlay-btn-login');
      }
      await until(null, async () => dialogs.length > 0, undefined, { what: 'alert' });
      assert.match(dialogs[0], /^初始化失败: .+/);
      assert.ok(logs.some((l) => l.startsWith('[Main] boot failed:')));
      await until(page, () => !document.getElementById('app-loading-screen'), null);
      assert.equal((await state(page)).overlay, false);
    });
  }

  await t.test('logout cleans up for the next member; a second sign-in does not double the lamp', async (t) => {
    const { backend, page } = await setup(t);
    await openApp(page, backend);
    await signedOut(page);
    const loginAs = async (u, p) => {
      // The release notes count as read, or they would cover the page after each sign-in.
      await page.evaluate(async () => localStorage.setItem('orvel_changelog_seen', (await import('/js/changelog.js')).CHANGELOG[0].version));
      await page.fill('#overlay-username', u);
      await page.fill('#overlay-password', p);
      await page.click('#overlay-btn-login');
      await until(page, (u) => document.getElementById('user-display-name').textContent === u, u, { what: 'booted', timeout: 20000 });
    };
    await loginAs('alice', 'alice1234');
    await page.evaluate(async () => {
      const { AppState } = await import('/js/app-state.js');
      AppState.for('conversation-sidebar').workspace.set('openedSessionId', 'ses_alice');
      const lamp = await import('/js/status-indicator.js');
      lamp.setSseStatus(false);
      lamp.handleSystemAlertForStatus({ id: 'imap:t-alpha:alice@example.com', message: 'down' });
      const wall = document.createElement('div');
      wall.className = 'wallpaper-layer';
      document.body.appendChild(wall);
    });
    assert.equal(await page.getAttribute('.desktop-menubar-status > .status-dot', 'class'), 'status-dot critical');
    const refresh = await page.evaluate(() => localStorage.getItem('orvel_refresh_token'));
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await signedOut(page);
    const after = await page.evaluate(() => ({
      keys: Object.keys(localStorage).filter((k) => k.startsWith('orvel:appstate:')),
      walls: document.querySelectorAll('.wallpaper-layer').length,
      tokens: [localStorage.getItem('orvel_access_token'), localStorage.getItem('orvel_refresh_token')],
      enabled: !document.getElementById('overlay-btn-login').disabled,
    }));
    assert.deepEqual(after, { keys: [], walls: 0, tokens: [null, null], enabled: true });
    assert.equal((await requests(backend, '/auth/logout')).length, 1);
    const { status } = await (await fetch(backend.url + '/auth/refresh', { method: 'POST', body: JSON.stringify({ refreshToken: refresh }) }));
    assert.equal(status, 401);

    await loginAs('carol', 'carol1234');
    const st = await state(page);
    assert.equal(st.user, 'carol');
    assert.equal(await page.locator('#navibar .navibar-status').count(), 1);
    assert.equal(await page.locator('.desktop-menubar-status > .status-dot').count(), 1);
    // Clean lamp for carol: only her stream entry, healthy.
    assert.equal(await page.getAttribute('.desktop-menubar-status > .status-dot', 'class'), 'status-dot ok');
    // Alice's open conversation is gone; what is stored now is the conversation opened for carol.
    const opened = await page.evaluate(async () => (await import('/js/app-state.js')).AppState.for('conversation-sidebar').workspace.get('openedSessionId'));
    assert.notEqual(opened, 'ses_alice');
    assert.ok(opened === null || opened.startsWith('ses_page_u-carol'), `opened for carol: ${opened}`);
    // The function-panel layout (the default) shows the navibar's lamp; the menubar is hidden.
    await page.click('#navibar .navibar-status');
    assert.equal(await page.locator('.status-panel.open').count(), 1);
    assert.deepEqual(await page.locator('.status-panel .status-item-name').allTextContents(), ['SSE 连接']);
  });

  await t.test('a logout while the conversations load starts nothing more for that member', async (t) => {
    const { backend, page } = await setup(t);
    let release;
    const held = new Promise((res) => (release = res));
    let answered = 0;
    await page.route(/\/conversations\?grouped=1/, async (r) => {
      await held;
      await r.continue();
      answered += 1;
    });
    await openApp(page, backend);
    await signedOut(page);
    await page.evaluate(async () => localStorage.setItem('orvel_changelog_seen', (await import('/js/changelog.js')).CHANGELOG[0].version));
    await page.fill('#overlay-username', 'alice');
    await page.fill('#overlay-password', 'alice1234');
    await page.click('#overlay-btn-login');
    await until(page, () => document.getElementById('user-display-name').textContent === 'alice', null, { what: 'account shown' });
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await signedOut(page);
    const late = requestSettled(page, 'GET', '/conversations');
    release();
    await until(null, async () => answered > 0, undefined, { what: 'list answered' });
    await late;
    // What the rest of the boot would have done: lay out the windows and light the lamp.
    await frames(page, 4);
    const after = await page.evaluate(() => ({
      layout: document.getElementById('app').classList.contains('fp-mode'),
      lamp: document.querySelectorAll('.navibar-status').length,
      overlay: !document.getElementById('login-overlay').classList.contains('hidden'),
    }));
    assert.deepEqual(after, { layout: false, lamp: 0, overlay: true });
  });

  await t.test('a lost stream: the sticky alert after the grace period, the notice on its return; none carried to the next member', async (t) => {
    const { backend, page } = await setup(t);
    await openApp(page, backend);
    await signedOut(page);
    const banners = () => page.evaluate(() => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].map((b) => b.querySelector('.ui-banner__title').textContent));
    const loginAs = async (u, p) => {
      // The release notes count as read, or they would cover the page after each sign-in.
      await page.evaluate(async () => localStorage.setItem('orvel_changelog_seen', (await import('/js/changelog.js')).CHANGELOG[0].version));
      await page.fill('#overlay-username', u);
      await page.fill('#overlay-password', p);
      await page.click('#overlay-btn-login');
      await until(page, () => ['connected', 'catching-up'].includes(document.documentElement.dataset.chatConnection), null, { what: `${u} connected`, timeout: 20000 });
    };
    const loseStream = async () => {
      await control(backend, 'events/refuse', { count: 1000 });
      await control(backend, 'events/drop', { kind: 'session' });
      await until(page, () => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].some((b) => b.textContent.includes('连接已断开')), null, { what: 'loss alert', timeout: 30000 });
    };
    await loginAs('alice', 'alice1234');
    await loseStream();
    assert.deepEqual(await banners(), ['连接已断开']);
    await control(backend, 'events/refuse', { count: 0 });
    await until(page, () => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].some((b) => b.textContent.includes('连接已恢复')), null, { what: 'resolved notice', timeout: 30000 });
    assert.deepEqual(await banners(), ['连接已恢复']);

    // A second outage still on screen at the logout: carol sees neither it nor its end.
    await loseStream();
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await signedOut(page);
    await control(backend, 'events/refuse', { count: 0 });
    await until(page, () => document.querySelectorAll('.ui-banner:not(.is-dismiss)').length === 0, null, { what: 'alert gone at logout' });
    await loginAs('carol', 'carol1234');
    assert.deepEqual(await banners(), []);
  });

  await t.test('uncaught errors and unhandled rejections are logged with the page prefix', async (t) => {
    const { backend, page } = await setup(t);
    const logs = await openApp(page, backend);
    await signedOut(page);
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('late failure');
      }, 0);
      Promise.reject(new Error('nobody waits'));
    });
    await until(null, async () => logs.some((l) => l.startsWith('[Orvel] 未处理的 Promise 拒绝:')) && logs.some((l) => l.startsWith('[Orvel] 全局错误:')), undefined, { what: 'error logs' });
    assert.ok(!logs.some((l) => l.includes('Uncaught (in promise)')));
  });
});
