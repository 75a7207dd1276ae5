import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank, api, control, login, requests, until } from './lib/client-page.js';
import { fakeHostScript, hostFiles } from './lib/fake-host.js';

const CRED = 'saved_credentials';

async function hostPage(browser, backend, opts = {}) {
  const page = await browser.newPage();
  await page.addInitScript(fakeHostScript(opts));
  await openBlank(page, backend);
  await page.evaluate(async () => {
    window.__auth = (await import('/js/auth.js')).auth;
  });
  return page;
}

test('remembered sign-in inside the host', async (t) => {
  const { backend, browser, page: webPage } = await setup(t);

  await t.test('the password is stored only in its protected form and read back', async () => {
    const page = await hostPage(browser, backend);
    const loaded = await page.evaluate(async () => {
      await window.__auth.saveCredentials('alice', 'pa$$ 密码');
      return window.__auth.loadCredentials();
    });
    assert.deepEqual(loaded, { username: 'alice', password: 'pa$$ 密码' });
    const files = await hostFiles(page);
    const entry = files['credentials.json'][CRED];
    assert.deepEqual(Object.keys(entry).sort(), ['protectedPassword', 'username']);
    assert.equal(entry.username, 'alice');
    assert.ok(!JSON.stringify(files).includes('pa$$'), 'no clear text in the store file');
    const log = await page.evaluate(() => window.__hostLog.map((e) => e[0] + (e[1] ? ':' + (typeof e[1] === 'string' ? e[1] : '') : '')));
    assert.ok(log.includes('invoke:secret_protect') && log.includes('invoke:secret_unprotect') && log.includes('store.save:credentials.json'));
  });

  await t.test('a clear-text entry from an older build is used once and rewritten protected', async () => {
    const page = await hostPage(browser, backend, { store: { 'credentials.json': { [CRED]: { username: 'bob', password: 'old-clear' } } } });
    const loaded = await page.evaluate(() => window.__auth.loadCredentials());
    assert.deepEqual(loaded, { username: 'bob', password: 'old-clear' });
    const entry = (await hostFiles(page))['credentials.json'][CRED];
    assert.equal(entry.password, undefined);
    assert.equal(typeof entry.protectedPassword, 'string');
    assert.ok(!JSON.stringify(entry).includes('old-clear'));
    assert.deepEqual(await page.evaluate(() => window.__auth.loadCredentials()), { username: 'bob', password: 'old-clear' });
  });

  await t.test('without the protected form the password is not remembered (and a clear one is dropped)', async () => {
    const page = await hostPage(browser, backend, { secrets: false, store: { 'credentials.json': { [CRED]: { username: 'bob', password: 'old-clear' } } } });
    const first = await page.evaluate(() => window.__auth.loadCredentials());
    assert.deepEqual(first, { username: 'bob', password: 'old-clear' });
    assert.deepEqual((await hostFiles(page))['credentials.json'][CRED], { username: 'bob' });
    await page.evaluate(() => window.__auth.saveCredentials('carol', 'secret-1'));
    const files = await hostFiles(page);
    assert.deepEqual(files['credentials.json'][CRED], { username: 'carol' });
    assert.deepEqual(await page.evaluate(() => window.__auth.loadCredentials()), { username: 'carol', password: '' });
  });

  await t.test('read failures give null; clearing deletes the entry', async () => {
    const page = await hostPage(browser, backend, { store: { 'credentials.json': { [CRED]: { username: 'x', protectedPassword: 'sealed:not-base64!' } } } });
    assert.equal(await page.evaluate(() => window.__auth.loadCredentials()), null);
    await page.evaluate(async () => {
      window.__HOST__.store.load = () => Promise.reject(new Error('disk gone'));
    });
    assert.equal(await page.evaluate(() => window.__auth.loadCredentials()), null);
    const p2 = await hostPage(browser, backend);
    await p2.evaluate(async () => {
      await window.__auth.saveCredentials('alice', 'alice1234');
      await window.__auth.clearCredentials();
    });
    assert.deepEqual((await hostFiles(p2))['credentials.json'], {});
  });

  await t.test('a browser page has no remembered sign-in and makes no host call', async () => {
    await openBlank(webPage, backend);
    const r = await webPage.evaluate(async () => {
      const { auth } = await import('/js/auth.js');
      await auth.saveCredentials('alice', 'x');
      return [await auth.loadCredentials(), typeof window.__HOST__];
    });
    assert.deepEqual(r, [null, 'undefined']);
  });

  await t.test('overlay pre-fill; the explicit logout forgets, a forced logout keeps', async () => {
    const page = await browser.newPage();
    await page.addInitScript(fakeHostScript());
    await page.goto(backend.url + '/', { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#login-overlay:not(.hidden)');
    await page.fill('#overlay-username', 'alice');
    await page.fill('#overlay-password', 'alice1234');
    await page.click('#overlay-btn-login');
    await until(null, async () => (await hostFiles(page))['credentials.json']?.[CRED], undefined, { what: 'credentials saved' });
    // A forced logout keeps them. The session ends on the backend (signed out elsewhere), so
    // the next request and its refresh are both refused; the next start is pre-filled.
    const refreshToken = await page.evaluate(() => localStorage.getItem('orvel_refresh_token'));
    await api(backend, '/auth/logout', { method: 'POST', body: { refreshToken } });
    const status = await page.evaluate(async () => {
      const { fetchWithAuth, API_URL } = await import('/js/auth.js');
      return (await fetchWithAuth(API_URL + '/auth/me')).status;
    });
    assert.equal(status, 401);
    await page.waitForSelector('#login-overlay:not(.hidden)');
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('orvel_access_token'), localStorage.getItem('orvel_refresh_token')]), [null, null]);
    assert.equal((await hostFiles(page))['credentials.json'][CRED].username, 'alice');
    await page.reload({ waitUntil: 'domcontentloaded' });
    await until(page, () => document.getElementById('overlay-password').value === 'alice1234', null, { what: 'pre-fill' });
    assert.equal(await page.inputValue('#overlay-username'), 'alice');
    // Sign in from the pre-fill, then log out explicitly: forgotten.
    await page.click('#overlay-btn-login');
    await until(page, () => document.getElementById('user-display-name').textContent === 'alice', null, { what: 'profile shown', timeout: 20000 });
    // This sign-in has stored the remembered sign-in again (the log starts afresh at each load).
    await until(page, () => window.__hostLog.some((e) => e[0] === 'store.save'), null, { what: 'credentials stored again' });
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await until(null, async () => !(await hostFiles(page))['credentials.json']?.[CRED], undefined, { what: 'credentials forgotten' });
    // The overlay shown by that logout holds nothing of the member who left.
    await page.waitForSelector('#login-overlay:not(.hidden)');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('overlay-username').value, document.getElementById('overlay-password').value]), ['', '']);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#login-overlay:not(.hidden)');
    // The overlay has asked the store (and found nothing) once the read is logged.
    await until(page, () => window.__hostLog.some((e) => e[0] === 'store.get' && e[1] === 'saved_credentials'), null, { what: 'store read' });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('overlay-username').value, document.getElementById('overlay-password').value]), ['', '']);
  });
});

test('account window', async (t) => {
  const { backend, page } = await setup(t);
  const signIn = async (username, password, { before } = {}) => {
    await control(backend, 'reset');
    if (before) await before();
    const s = await login(backend, username, password);
    await page.addInitScript((s) => {
      if (!sessionStorage.getItem('seeded:' + s.accessToken)) {
        localStorage.setItem('orvel_access_token', s.accessToken);
        localStorage.setItem('orvel_refresh_token', s.refreshToken);
        sessionStorage.setItem('seeded:' + s.accessToken, '1');
      }
    }, s);
    await page.goto(backend.url + '/', { waitUntil: 'domcontentloaded' });
    if (before) return;
    await until(page, () => !document.getElementById('app-loading-screen') && document.getElementById('user-display-name').textContent, null, { what: 'profile' });
  };
  const profile = () =>
    page.evaluate(() => {
      const t = (id) => document.getElementById(id).textContent;
      return {
        avatar: t('user-avatar'),
        name: t('user-display-name'),
        badge: [t('user-role-badge'), document.getElementById('user-role-badge').className],
        id: t('user-id'),
        created: t('user-created').startsWith('加入于 '),
        balanceShown: getComputedStyle(document.querySelector('#user-info .user-balance')).display !== 'none',
        balance: t('user-balance-value'),
        usage: [t('user-usage-input'), t('user-usage-output')],
      };
    });

  const roles = [
    ['root', 'root1234', { avatar: 'R', name: 'root', badge: ['超级管理员', 'user-role-badge role-sa'], id: 'u-root', created: true, balanceShown: true, balance: '¥ 0.00', usage: ['0', '0'] }],
    ['bob', 'bob1234', { avatar: 'B', name: 'bob', badge: ['管理员', 'user-role-badge role-admin'], id: 'u-bob', created: true, balanceShown: true, balance: '¥ 128.50', usage: ['1.5M', '48.2k'] }],
    ['dave', 'dave1234', { avatar: 'D', name: 'dave', badge: ['管理员', 'user-role-badge role-admin'], id: 'u-dave', created: true, balanceShown: true, balance: '¥ 64.00', usage: ['2.0M', '12.0k'] }],
    ['alice', 'alice1234', { avatar: 'A', name: 'alice', badge: ['普通用户', 'user-role-badge role-user'], id: 'u-alice', created: true, balanceShown: false, balance: '', usage: ['', ''] }],
  ];
  for (const [user, pass, expected] of roles) {
    await t.test(`profile of ${user}`, async () => {
      await signIn(user, pass);
      assert.deepEqual(await profile(), expected);
    });
  }

  await t.test('token counts', async () => {
    const r = await page.evaluate(async () => {
      const { formatTokenCount } = await import('/js/account-window.js');
      return [0, 999, 1000, 1500, 999999, 2000000, undefined].map(formatTokenCount);
    });
    assert.deepEqual(r, ['0', '999', '1.0k', '1.5k', '1000.0k', '2.0M', '0']);
  });

  await t.test('password change: checks, the backend error, success and a clean view next time', async () => {
    await signIn('bob', 'bob1234');
    const open = async () => {
      await page.evaluate(() => document.getElementById('btn-change-password').click());
      return page.evaluate(() => ({
        view: document.querySelector('#win-user .win-view.active').dataset.view,
        fields: ['pwd-old', 'pwd-new', 'pwd-confirm'].map((id) => document.getElementById(id).value),
        error: document.getElementById('pwd-error').textContent,
        button: [document.getElementById('pwd-submit').textContent, document.getElementById('pwd-submit').disabled],
      }));
    };
    const submit = async (o, n, c) => {
      await page.evaluate(
        ([o, n, c]) => {
          document.getElementById('pwd-old').value = o;
          document.getElementById('pwd-new').value = n;
          document.getElementById('pwd-confirm').value = c;
          document.getElementById('pwd-submit').click();
        },
        [o, n, c],
      );
      await until(page, () => !document.getElementById('pwd-submit').disabled, null);
      return page.evaluate(() => [document.getElementById('pwd-error').textContent, document.querySelector('#win-user .win-view.active').dataset.view]);
    };
    assert.deepEqual(await open(), { view: 'change-password', fields: ['', '', ''], error: '', button: ['修改', false] });
    assert.deepEqual(await submit('', 'abcd', 'abcd'), ['请填写所有字段', 'change-password']);
    assert.deepEqual(await submit('bob1234', 'abcd', 'abce'), ['两次输入的新密码不一致', 'change-password']);
    assert.deepEqual(await submit('bob1234', 'abc', 'abc'), ['密码太短', 'change-password']);
    assert.deepEqual(await submit('wrong', 'abcd', 'abcd'), ['当前密码错误', 'change-password']);
    await control(backend, 'fault', { path: '/auth/password', status: 500, body: {} });
    assert.deepEqual(await submit('bob1234', 'abcd', 'abcd'), ['修改失败', 'change-password']);
    assert.deepEqual(await submit('bob1234', 'abcd', 'abcd'), ['', 'profile']);
    assert.equal((await requests(backend, '/auth/password')).length, 3);
    assert.equal((await login(backend, 'bob', 'abcd')).user.username, 'bob');
    await page.evaluate(() => {
      document.getElementById('pwd-old').value = 'left over';
    });
    assert.deepEqual(await open(), { view: 'change-password', fields: ['', '', ''], error: '', button: ['修改', false] });
    await page.evaluate(() => document.getElementById('pwd-cancel').click());
    assert.equal(await page.evaluate(() => document.querySelector('#win-user .win-view.active').dataset.view), 'profile');
  });

  await t.test('the logout button works while the conversations are still loading', async () => {
    await signIn('bob', 'bob1234', { before: () => control(backend, 'fault', { method: 'GET', path: '/conversations', delayMs: 4000, times: 3 }) });
    // The profile shows before the boot has finished (the loading screen is still up).
    await until(page, () => document.getElementById('user-display-name').textContent === 'bob' && document.getElementById('app-loading-screen'), null, { what: 'profile during the boot' });
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await until(page, () => !localStorage.getItem('orvel_refresh_token'), null, { what: 'signed out' });
    assert.equal((await requests(backend, '/auth/logout')).length, 1);
  });

  await t.test("the window's own login form after a logout", async () => {
    await signIn('alice', 'alice1234');
    await page.evaluate(() => document.getElementById('btn-logout').click());
    await until(page, () => getComputedStyle(document.getElementById('auth-form')).display !== 'none', null);
    const r = await page.evaluate(async () => {
      document.getElementById('btn-login').click();
      const empty = document.getElementById('auth-error').textContent;
      document.getElementById('auth-username').value = 'carol';
      document.getElementById('auth-password').value = 'carol1234';
      document.getElementById('auth-password').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      return empty;
    });
    assert.equal(r, '请输入用户名和密码');
    await until(page, () => document.getElementById('user-display-name').textContent === 'carol', null, { what: 'carol signed in' });
  });
});
