// One sign-in never reaches the next, on the real page: for each window or overlay a first
// member opens it and leaves a request in flight (the stand-in holds its answer), logs out, a
// second member signs in; nothing of the first is then on screen, and the held answer, once
// released, changes nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until } from './lib/client-page.js';
import { openSignedIn, booted, banners, dialogs } from './lib/real-page.js';

async function hold(backend, method, path) {
  await control(backend, 'fault', { method, path, hold: true });
}

async function held(backend) {
  return (await fetch(`${backend.url}/__test/held`)).json();
}

async function waitHeld(backend, path) {
  await until(null, async () => (await held(backend)).some((h) => (path.endsWith('*') ? h.path.startsWith(path.slice(0, -1)) : h.path === path)), null, { timeout: 15000, what: `request to ${path} in flight` });
}

async function release(backend) {
  return control(backend, 'fault/release', {});
}

async function openWindow(page, id) {
  await until(page, async (id) => {
    const { Desktop } = await import('/js/desktop.js');
    if (!Desktop.isWindowOpen(id)) Desktop.openWindow(id);
    return Desktop.isWindowOpen(id);
  }, id, { timeout: 15000, what: `window ${id}` });
}

async function switchMember(page, username) {
  await page.evaluate(async () => (await import('/js/chat.js')).auth.logout());
  await page.waitForSelector('#overlay-username', { state: 'visible' });
  await page.fill('#overlay-username', username);
  await page.fill('#overlay-password', `${username}1234`);
  await page.click('#overlay-btn-login');
  await booted(page);
}

// What the page shows that could be the first member's: the open conversation and the listed
// ones, the banners, the open overlays, the handover cards and the plug-in windows.
function screen(page) {
  return page.evaluate(async () => {
    const core = await import('/js/os-core.js');
    return {
      open: core.getCurrentSessionId(),
      listed: [...document.querySelectorAll('#conversation-list .conversation-item')].map((e) => e.dataset.conversationId).sort(),
      banners: [...document.querySelectorAll('.ui-banner:not(.is-dismiss) .ui-banner__title')].map((b) => b.textContent),
      deleteDialogs: document.querySelectorAll('.file-delete-overlay').length,
      changelogs: document.querySelectorAll('.changelog-overlay').length,
      handover: [...document.querySelectorAll('#handover-list .handover-request')].map((c) => c.dataset.requestId),
      pluginWindows: [...document.querySelectorAll('[id^="win-plugin-"]')].map((w) => w.id).sort(),
      tenants: document.querySelectorAll('#admin-tenant-list .admin-tenant-card, #admin-tenant-list > *:not(.admin-loading)').length,
    };
  });
}

const rows = [
  {
    name: 'direct chat',
    hold: ['POST', '/conversations'],
    start: (page) => page.evaluate(async () => void (await import('/js/chat.js')).startDirectChat('u-carol')),
  },
  {
    name: 'new chat from the new-conversation dialog',
    hold: ['POST', '/conversations'],
    start: async (page) => {
      await page.click('#btn-new-session');
      await page.waitForSelector('.new-conv-dialog');
      await page.fill('.new-conv-search', 'bob');
      await page.click('.new-conv-user-item[data-user-id="u-bob"]');
      await page.click('#btn-create-conv');
    },
  },
  {
    name: 'friends: an accepted request',
    hold: ['PATCH', '/im/links/*'],
    start: (page) => page.evaluate(async () => {
      const f = await import('/js/friends.js');
      void f.handleFriendAction('u-ext-1', 'accept');
    }),
  },
  {
    name: 'share-card import',
    hold: ['GET', '/im/share/receivers'],
    start: (page) => page.evaluate(() => {
      document.getElementById('chat-panel').dispatchEvent(new CustomEvent('im-card-import', { detail: { cardType: 'note', title: 'A 的卡片', payload: {} } }));
    }),
  },
  {
    name: 'handover window',
    hold: ['GET', '/handover'],
    start: (page) => openWindow(page, 'win-handover'),
  },
  {
    name: 'release notes',
    hold: ['GET', '/conversations/*'],
    start: async (page) => {
      await page.evaluate(async () => (await import('/js/changelog.js')).showChangelog());
      await page.evaluate(async () => void (await import('/js/os-core.js')).switchSession('ses_demo_weekly_report'));
    },
  },
];

for (const row of rows) {
  test(`sign-in boundary: ${row.name}`, async (t) => {
    const { backend, page } = await setup(t);
    dialogs(page, false);
    await openSignedIn(page, backend, 'alice');
    const [method, path] = row.hold;
    await hold(backend, method, path);
    await row.start(page);
    await waitHeld(backend, path);
    await control(backend, 'fault', { path, off: true });
    await switchMember(page, 'bob');
    const before = await screen(page);
    assert.equal(before.deleteDialogs, 0, 'no delete dialog of the first member');
    assert.equal(before.changelogs, 0, 'no release notes of the first member');
    assert.deepEqual(before.handover, [], 'no handover card of the first member');
    await release(backend);
    // Whatever the released answer could do has been done once the page has handled one
    // further request of its own after it.
    await page.evaluate(async () => {
      const core = await import('/js/os-core.js');
      await (await core.fetchWithAuth(`${core.getApiUrl()}/auth/me`)).json();
      await new Promise((r) => requestAnimationFrame(() => r()));
    });
    assert.deepEqual(await screen(page), before);
    assert.deepEqual((await banners(page)).map((b) => b.title), before.banners);
  });
}
