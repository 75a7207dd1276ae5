import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openSignedIn } from './lib/real-page.js';
import { animationsDone, until, control, openBlank } from './lib/client-page.js';

const PHONE = { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true } };
// A phone as the browser takes it for one: its sideways overscroll steps through the history.
const MOBILE = { viewport: PHONE.viewport, contextOptions: { hasTouch: true, isMobile: true } };

// A finger from (x, y) moved by (dx, dy) in a few steps, through the browser's touch input.
async function swipe(page, x, y, dx, dy, { steps = 6 } = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  for (let i = 1; i <= steps; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + (dx * i) / steps, y: y + (dy * i) / steps }] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

function shell(page) {
  return page.evaluate(() => ({
    chat: document.getElementById('app').classList.contains('mobile-show-chat'),
    sheetOpen: document.getElementById('mobile-app-panel').classList.contains('open'),
    active: [...document.querySelectorAll('.desktop-window.mobile-active')].map((w) => w.id),
    srcWin: document.getElementById('app-panel-content').dataset.srcWin || null,
    sidebarOpen: document.getElementById('conversation-sidebar').classList.contains('open'),
  }));
}

const desktopStorage = (page) =>
  page.evaluate(() => Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('orvel_desktop')).map((k) => [k, localStorage.getItem(k)])));

async function toDesktop(page) {
  if ((await shell(page)).chat) await page.tap('#mobile-tabbar-to-desktop');
  await until(page, () => !document.getElementById('app').classList.contains('mobile-show-chat'));
  await animationsDone(page);
}

// Taps an app's icon and waits until the app is on show: its pane in the sheet, which slides up
// from the frame after the tap, or its whole window.
async function openIcon(page, key) {
  await page.tap(`#mobile-icon-grid .mobile-icon-item[data-app="${key}"]`);
  await until(page, () => document.getElementById('mobile-app-panel').classList.contains('open') || document.querySelector('.desktop-window.mobile-active'), null, { what: `${key} on show` });
  await animationsDone(page);
}

test('phone shell', async (t) => {
  const { backend, browser } = await setup(t, { browser: PHONE });
  // A fresh tab per case: the seeded sign-in is made once per browsing session.
  let page = null;
  t.beforeEach(async () => {
    await page?.close();
    page = await browser.newPage();
  });

  await t.test('it starts on the chat screen with the sidebar open; the tab bars switch screens', async () => {
    await openSignedIn(page, backend, 'alice');
    let s = await shell(page);
    assert.equal(s.chat, true);
    assert.equal(s.sidebarOpen, true);
    // The sessions toggle sits in the chat view's own header.
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.im-chat-header #mobile-toggle-sessions'))), true);
    await toDesktop(page);
    s = await shell(page);
    assert.equal(s.chat, false);
    assert.equal(await page.locator('#mobile-icon-grid .mobile-icon-item[data-app="workspace"]').isVisible(), true);
    await page.tap('#mobile-tabbar-to-chat');
    assert.equal((await shell(page)).chat, true);
  });

  await t.test('screen swipes: 60/30 switches, 60/50 does not, none while the sheet is open', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    const CASES = [
      ['left 60, 30 down', -60, 30, true],
      ['left 60, 50 down', -60, 50, false],
      ['left 40', -40, 0, false],
    ];
    for (const [name, dx, dy, chat] of CASES) {
      await swipe(page, 300, 400, dx, dy);
      assert.equal((await shell(page)).chat, chat, name);
      if (chat) {
        await swipe(page, 60, 400, 70, 10);
        assert.equal((await shell(page)).chat, false, `${name}: back right`);
      }
    }
    await openIcon(page, 'mail');
    await swipe(page, 300, 400, -80, 0);
    assert.equal((await shell(page)).chat, false, 'sheet open');
  });

  await t.test('a live pane moves into the sheet and back; the desktop storage is untouched', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'pane-probe';
      window.__probe = 0;
      input.addEventListener('input', () => window.__probe++);
      document.getElementById('fp-pane-mail').append(input);
    });
    const before = await desktopStorage(page);
    await openIcon(page, 'mail');
    let s = await shell(page);
    assert.equal(s.sheetOpen, true);
    assert.equal(s.srcWin, 'win-mail');
    assert.equal(await page.locator('#app-panel-title').textContent(), '邮件');
    assert.equal(await page.evaluate(() => document.getElementById('fp-pane-mail').parentElement.id), 'app-panel-content');
    await page.tap('#pane-probe');
    await page.keyboard.type('abc');
    await page.tap('#app-panel-close');
    await animationsDone(page);
    s = await shell(page);
    assert.equal(s.sheetOpen, false);
    const back = await page.evaluate(() => ({
      parent: document.getElementById('fp-pane-mail').parentElement.closest('.desktop-window').id,
      value: document.getElementById('pane-probe').value,
      count: window.__probe,
      copies: document.querySelectorAll('#fp-pane-mail').length,
    }));
    assert.deepEqual(back, { parent: 'win-mail', value: 'abc', count: 3, copies: 1 });
    assert.deepEqual(await desktopStorage(page), before);
  });

  await t.test('pulling the handle 80 px snaps back, 100 px closes', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    await openIcon(page, 'handover');
    const box = await page.locator('#app-panel-handle').boundingBox();
    await swipe(page, box.x + 100, box.y + 20, 0, 80);
    await animationsDone(page);
    assert.equal((await shell(page)).sheetOpen, true);
    await swipe(page, box.x + 100, box.y + 20, 0, 100);
    await animationsDone(page);
    const s = await shell(page);
    assert.equal(s.sheetOpen, false);
    assert.equal(await page.evaluate(() => document.getElementById('fp-pane-handover').closest('.desktop-window').id), 'win-handover');
  });

  await t.test('the account window opens whole, so "修改密码" is reachable', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    await openIcon(page, 'user');
    assert.deepEqual((await shell(page)).active, ['win-user']);
    await page.tap('#btn-change-password');
    await until(page, () => document.getElementById('win-user-pwd-view').classList.contains('active'));
    assert.equal(await page.locator('#pwd-old').isVisible(), true);
    await page.tap('#win-user .mobile-plugin-close');
    assert.deepEqual((await shell(page)).active, []);
  });

  await t.test('a plug-in opens whole; its back button keeps the frame loaded', async () => {
    await page.addInitScript(() => {
      window.__frameLoads = 0;
      document.addEventListener('load', (e) => {
        if (e.target.tagName === 'IFRAME') window.__frameLoads += 1;
      }, true);
    });
    // Two plug-ins with desktop icons; the stand-in has no icon image for the second.
    await control(backend, 'plugins', [
      { name: 'notes', displayName: '笔记', enabled: true, window: { entry: 'index.html', label: '笔记', desktopIcon: true } },
      { name: 'probe', displayName: '探针', enabled: true, window: { entry: 'index.html', label: '探针', desktopIcon: true } },
    ]);
    await openSignedIn(page, backend, 'alice');
    await until(page, () => document.querySelector('#mobile-icon-grid [data-app="plugin-notes"]'));
    await toDesktop(page);
    await openIcon(page, 'plugin-notes');
    await until(page, () => window.__frameLoads >= 1);
    const loads = await page.evaluate(() => window.__frameLoads);
    assert.deepEqual((await shell(page)).active, ['win-plugin-notes']);
    await page.tap('#win-plugin-notes .mobile-plugin-close');
    assert.deepEqual((await shell(page)).active, []);
    await openIcon(page, 'plugin-notes');
    await animationsDone(page);
    assert.equal(await page.evaluate(() => window.__frameLoads), loads);
    // The icon with no image shows the glyph instead.
    await until(page, () => document.querySelector('#mobile-icon-grid [data-app="plugin-probe"] .mobile-icon-img i.ri-apps-2-line'));
    assert.equal(await page.evaluate(() => document.querySelector('#mobile-icon-grid [data-app="plugin-notes"] img').naturalWidth), 32);
    await control(backend, 'reset');
  });

  await t.test('one icon for two registrations, none after a logout', async () => {
    await openSignedIn(page, backend, 'alice');
    await until(page, () => document.querySelector('#mobile-icon-grid [data-app="plugin-notes"]'));
    await page.evaluate(() => {
      const detail = { name: 'notes', label: '笔记 again', iconImg: '', winId: 'win-plugin-notes' };
      window.dispatchEvent(new CustomEvent('plugin:panel-registered', { detail }));
    });
    assert.equal(await page.locator('#mobile-icon-grid [data-app="plugin-notes"]').count(), 1);
    await page.evaluate(async () => {
      const { auth } = await import('/js/auth.js');
      await auth.logout();
    });
    await until(page, () => !document.querySelector('#mobile-icon-grid [data-app^="plugin-"]'));
  });

  await t.test('the admin icon shows for an administrator only', async () => {
    await openSignedIn(page, backend, 'alice');
    assert.equal(await page.evaluate(() => document.querySelector('[data-app="admin"]').style.display), 'none');
    await page.close();
    page = await browser.newPage();
    await openSignedIn(page, backend, 'bob');
    assert.equal(await page.evaluate(() => document.querySelector('[data-app="admin"]').style.display), '');
    await toDesktop(page);
    await openIcon(page, 'admin');
    assert.deepEqual((await shell(page)).active, ['win-user-mgmt']);
  });

  await t.test('choosing a conversation shows the chat screen', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    await page.evaluate(() => document.getElementById('conversation-sidebar').classList.add('open'));
    await page.evaluate(() => {
      document.getElementById('conversation-sidebar').style.left = '0px';
    });
    await animationsDone(page);
    await page.tap('#conversation-list .conversation-item');
    await until(page, () => document.getElementById('app').classList.contains('mobile-show-chat'), null, { timeout: 2000 });
    assert.equal((await shell(page)).sidebarOpen, false);
  });

  await t.test('with a desktop wallpaper a whole window still lies above the tab bar', async () => {
    await openSignedIn(page, backend, 'alice');
    await page.evaluate(async () => {
      const m = await import('/js/wallpaper.js');
      await m.setWallpaper('desktop', 'preset', 'preset-1');
    });
    await toDesktop(page);
    assert.equal(await page.locator('#desktop-panel > .wallpaper-layer').count(), 1);
    await openIcon(page, 'appstore');
    const hits = await page.evaluate(() => {
      const win = document.getElementById('win-appstore');
      const bar = document.getElementById('mobile-tabbar').getBoundingClientRect();
      return [
        win.contains(document.elementFromPoint(195, 400)),
        win.contains(document.elementFromPoint(bar.left + bar.width / 2, bar.top + bar.height / 2)),
      ];
    });
    assert.deepEqual(hits, [true, true]);
  });

  await t.test('widening past 768 px puts the pane back and leaves the phone layout', async () => {
    await openSignedIn(page, backend, 'alice');
    await toDesktop(page);
    await openIcon(page, 'mail');
    await page.setViewportSize({ width: 1280, height: 800 });
    await until(page, () => !document.getElementById('mobile-app-panel').classList.contains('open'));
    const s = await shell(page);
    assert.equal(s.srcWin, null);
    assert.equal(s.chat, false);
    assert.equal(await page.evaluate(() => document.getElementById('fp-pane-mail').closest('.desktop-window').id), 'win-mail');
    assert.equal(await page.locator('#mobile-app-panel').isVisible(), false);
    await page.setViewportSize(PHONE.viewport);
  });
});

test('a long right swipe on a phone shows the desktop screen and stays in the app', async (t) => {
  const { backend, browser } = await setup(t, { browser: MOBILE });
  const CASES = [
    ['from the conversation list', async () => {}],
    ['from an open chat', async (page) => {
      await page.tap('#conversation-list .conversation-item');
      await until(page, () => !document.getElementById('conversation-sidebar').classList.contains('open'));
      await animationsDone(page);
    }],
  ];
  for (const [name, prepare] of CASES) {
    const page = await browser.newPage();
    // The page the member came from: a step back would land there.
    await openBlank(page, backend);
    await openSignedIn(page, backend, 'alice');
    await prepare(page);
    const before = await page.evaluate(() => ({ url: location.href, length: history.length }));
    const left = [];
    page.on('framenavigated', (f) => f === page.mainFrame() && left.push(f.url()));
    await swipe(page, 5, 400, 300, 0, { steps: 20 });
    // The page the member came from has no #app.
    await until(page, () => !document.getElementById('app')?.classList.contains('mobile-show-chat'), null, { what: `${name}: the desktop screen` });
    await animationsDone(page);
    assert.deepEqual(left, [], `${name}: left the app`);
    assert.deepEqual(await page.evaluate(() => ({ url: location.href, length: history.length })), before, name);
    assert.equal(await page.locator('#mobile-icon-grid .mobile-icon-item[data-app="workspace"]').isVisible(), true, name);
    await page.close();
  }
});
