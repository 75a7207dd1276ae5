import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, seedSignIn, until } from './lib/client-page.js';
import { addPluginWindow, fpState } from './lib/shell-page.js';

// A page boot on a busy machine can take far longer than one step of a page.
const BOOT = { timeout: 30000 };

// The window shell inside the real page boot: layout at sign-in, the connection dot from the
// session stream, plug-in badges from the stream, and the next member's layout after logout.
test('the window shell in the page boot', async (t) => {
  const { backend, page } = await setup(t);
  // No demo plug-in windows: the test registers its own.
  await control(backend, 'plugins', []);
  const alice = await seedSignIn(page, backend, 'alice', 'alice1234', { 'orvel_fp_active_u-alice': 'win-user' });
  await page.addInitScript(() => {
    window.__modes = [];
    addEventListener('desktop:mode-changed', (e) => window.__modes.push(e.detail.mode));
  });
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode'), null, { ...BOOT, what: 'function panel' });

  let s = await fpState(page);
  assert.deepEqual(s.order, ['win-workspace', 'win-mail', 'win-handover', 'win-setup', 'win-user', 'win-appstore']);
  assert.deepEqual(s.docked, ['win-user'], "alice's stored window is back in the panel");
  assert.deepEqual(await page.evaluate(() => window.__modes), ['fp']);

  // The session stream's state reaches the dot and the label beside it.
  await until(page, () => document.querySelector('.desktop-conn-dot').classList.contains('connected'), null, { ...BOOT, what: 'connected dot' });
  assert.equal(await page.textContent('.desktop-menubar-status .desktop-conn-label'), '已连接');

  await addPluginWindow(page, 'notes', { label: 'Notes' });
  const badge = () =>
    page.evaluate(() => {
      const b = document.querySelector('.navibar-item[data-win="win-plugin-notes"] .navibar-badge');
      return b ? [b.style.display, b.textContent] : null;
    });
  for (const [data, expected] of [
    [{ pluginName: 'notes', count: 7 }, ['flex', '7']],
    [{ data: { pluginName: 'notes', count: 150 } }, ['flex', '99+']],
    [{ pluginName: 'notes', count: 0 }, ['none', '99+']],
  ]) {
    // The page subscribes once its plug-in list has arrived, which on a busy machine can be
    // after the first event went out: an unseen event is sent again (a badge count is idempotent).
    const deadline = Date.now() + BOOT.timeout;
    for (;;) {
      const { body } = await control(backend, 'events/emit', { event: 'desktop.badge', data, username: 'alice', kind: 'session' });
      assert.ok(body.delivered >= 1, 'the event reached a session stream');
      try {
        await until(null, async () => JSON.stringify(await badge()) === JSON.stringify(expected), null, {
          timeout: 1000,
          what: `badge ${expected}`,
        });
        break;
      } catch (err) {
        if (Date.now() > deadline) throw err;
      }
    }
  }

  // Logout, then an administrator signs in on the same page: his own layout, his entries.
  await page.evaluate(() => document.getElementById('btn-logout').click());
  await until(page, () => !document.getElementById('login-overlay').classList.contains('hidden'), null, { ...BOOT, what: 'login overlay' });
  await page.fill('#overlay-username', 'bob');
  await page.fill('#overlay-password', 'bob1234');
  await page.click('#overlay-btn-login');
  await until(page, () => window.__modes.length === 2, null, { ...BOOT, what: 'second layout' });
  s = await fpState(page);
  assert.deepEqual(s.order.slice(5, 7), ['win-appstore', 'win-user-mgmt']);
  assert.deepEqual(s.docked, []);
  assert.equal(await page.evaluate(() => localStorage.getItem('orvel_fp_active_u-alice')), 'win-user', "alice's layout stays stored");
});
