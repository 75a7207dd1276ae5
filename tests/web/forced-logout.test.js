// A sign-in the server ends says why on the login screen: the server's own text when it gave
// one a member can read, else a fallback; the member's own logout says nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until } from './lib/client-page.js';
import { openSignedIn, booted } from './lib/real-page.js';

const FALLBACK = '登录已失效，请重新登录';

const loginError = (page) =>
  until(page, () => !document.getElementById('login-overlay').classList.contains('hidden') && document.getElementById('overlay-error').textContent, null, { what: 'the login screen with its reason' });

test('the login screen after a forced logout says why', async (t) => {
  const cases = [
    ['the server ends the sign-in with a text for the member', { message: '您的账号已在另一台设备登录' }, '您的账号已在另一台设备登录'],
    ['the server ends it with a code only', { reason: 'session-ended' }, FALLBACK],
  ];
  for (const [name, data, expected] of cases) {
    await t.test(name, async (t) => {
      const { backend, page } = await setup(t);
      await openSignedIn(page, backend, 'alice');
      await control(backend, 'events/emit', { event: 'auth:disconnect', data, username: 'alice', kind: 'session' });
      assert.equal(await loginError(page), expected);
    });
  }

  await t.test('the sign-in revoked on the server (its logout from elsewhere)', async (t) => {
    const { backend, page } = await setup(t);
    const tokens = await openSignedIn(page, backend, 'alice');
    await api(backend, '/auth/logout', { method: 'POST', body: { refreshToken: tokens.refreshToken } });
    assert.equal(await loginError(page), FALLBACK);
    // Said once: the next login screen (after signing in and out again) has no old reason.
    await page.fill('#overlay-username', 'alice');
    await page.fill('#overlay-password', 'alice1234');
    await page.click('#overlay-btn-login');
    await until(page, () => document.getElementById('login-overlay').classList.contains('hidden'), null, { timeout: 30000, what: 'signed in again' });
    await booted(page);
    await page.evaluate(async () => (await import('/js/chat.js')).auth.logout());
    await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'), null, { what: 'the login screen' });
    assert.equal(await page.evaluate(() => document.getElementById('overlay-error').textContent), '');
  });
});
