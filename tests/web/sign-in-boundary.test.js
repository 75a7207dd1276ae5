// One sign-in never reaches the next, on the real page: for each window or overlay a first
// member opens it and leaves a request in flight (the stand-in holds its answer), logs out, a
// second member signs in; nothing of the first is then on screen, and the held answer, once
// released, changes nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, controlFetch, until, api, login } from './lib/client-page.js';
import { openSignedIn, booted, banners, dialogs } from './lib/real-page.js';
import { heldTexts } from './lib/heap-strings.js';

async function hold(backend, method, path) {
  await control(backend, 'fault', { method, path, hold: true });
}

async function held(backend) {
  return (await controlFetch(backend, `/__test/held`)).json();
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

// Opens a window through the function panel, as a member does, once `ready` shows in it.
async function openFromPanel(page, id, ready) {
  await page.click(`.navibar-item[data-win="${id}"]`);
  await until(page, ([id, sel]) => document.querySelector(`#${id} ${sel}`), [id, ready], { timeout: 15000, what: `${id} shows ${ready}` });
}

// What a window holds, shown or hidden: its text and the values of its fields.
function windowHolds(page, id) {
  return page.evaluate((id) => {
    const w = document.getElementById(id);
    if (!w) return null;
    return { text: w.textContent, values: [...w.querySelectorAll('input, textarea, select')].map((f) => (f.type === 'checkbox' ? f.checked : f.value)), shown: !w.classList.contains('hidden') && w.offsetParent !== null };
  }, id);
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
      preview: document.querySelector('.fp-overlay') && document.querySelector('.fp-overlay').style.display !== 'none' ? [document.getElementById('fp-filename-txt')?.textContent, document.getElementById('fp-body')?.textContent] : null,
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
  {
    name: 'file preview',
    hold: ['GET', '/workspace/serve'],
    start: (page) => page.evaluate(async () => {
      const core = await import('/js/os-core.js');
      window.FilePreview.open(`${core.getApiUrl()}/workspace/serve?path=a-notes.txt`, 'a-notes.txt');
    }),
    marks: ['a-notes.txt'],
  },
  {
    // A change announced while the delete dialog is up reloads the listing behind it.
    name: 'the explorer\'s delete dialog',
    setup: (backend) => control(backend, 'workspace/fixtures', { username: 'alice' }),
    open: async (page) => {
      await page.click('.navibar-item[data-win="win-workspace"]');
      await page.waitForSelector('#file-explorer [data-path="README"]');
      await page.click('#file-explorer [data-path="README"]', { button: 'right' });
      await page.click('.file-ctx-menu .file-ctx-item--danger');
      await page.waitForSelector('.file-delete-overlay');
    },
    hold: ['GET', '/workspace/files'],
    start: async (page, backend) => {
      await control(backend, 'events/emit', { event: 'workspace.changed', data: { path: 'README' }, username: 'alice', kind: 'session' });
    },
    marks: ['README'],
    view: (page) => page.evaluate(() => document.querySelector('.file-delete-overlay')?.textContent ?? null),
    after: (view) => assert.equal(view, null, 'no delete dialog of the first member'),
  },
  {
    name: 'administration: the tenant list',
    as: 'root',
    hold: ['GET', '/admin/tenants'],
    start: (page) => page.click('.navibar-item[data-win="win-user-mgmt"]'),
    view: (page) => windowHolds(page, 'win-user-mgmt'),
    marks: ['Beta 实验室'],
  },
  {
    name: 'administration: the tenant panel',
    as: 'root',
    hold: ['GET', '/admin/tenants/t-beta*'],
    start: async (page) => {
      await openFromPanel(page, 'win-user-mgmt', '.admin-tenant-card[data-tenant="t-beta"]');
      await page.click('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-actions button:first-child');
    },
    view: (page) => windowHolds(page, 'win-user-mgmt'),
    marks: ['Beta 实验室', 't-beta'],
  },
  {
    name: 'member management and its organisation mode',
    as: 'bob',
    next: 'dave',
    hold: ['GET', '/plugin/contact/api/organizations'],
    start: async (page) => {
      await openFromPanel(page, 'win-user-mgmt', '.admin-member-row');
      await page.click('#win-users-org-btn');
    },
    view: (page) => page.evaluate(async () => ({ orgMode: !document.getElementById('win-users-org-area')?.hidden, text: document.getElementById('win-user-mgmt')?.textContent ?? '' })),
    marks: ['alice', '"orgMode":true'],
  },
  {
    name: 'settings',
    as: 'bob',
    next: 'dave',
    setup: async (backend) => {
      const bob = await login(backend, 'bob', 'bob1234');
      await api(backend, '/setup', { method: 'PATCH', token: bob.accessToken, body: { maxIterations: 77, instructions: ['A 的指令'] } });
    },
    hold: ['GET', '/setup'],
    start: (page) => page.click('.navibar-item[data-win="win-setup"]'),
    view: (page) => windowHolds(page, 'win-setup'),
    marks: ['A 的指令', '"77"'],
  },
  {
    name: 'mail',
    next: 'carol',
    setup: (backend) => control(backend, 'settings/mailbox', { messages: [{ uid: 'a1', from: 'a@alpha.example', subject: 'A 的邮件', date: '2024-05-01T08:00:00Z', text: 'A' }] }),
    hold: ['GET', '/user/mailbox'],
    start: (page) => page.click('.navibar-item[data-win="win-mail"]'),
    view: (page) => page.evaluate(() => document.getElementById('fp-pane-mail')?.textContent ?? document.getElementById('win-mail')?.textContent ?? ''),
    marks: ['A 的邮件', 'a@alpha.example'],
  },
  {
    name: 'app center',
    next: 'carol',
    hold: ['GET', '/marketplace'],
    start: (page) => page.click('.navibar-item[data-win="win-appstore"]'),
    view: (page) => windowHolds(page, 'win-appstore'),
    marks: ['翻译助手'],
  },
  {
    name: 'plug-in windows',
    hold: ['GET', '/plugin'],
    // The next member's own list fails: any plug-in window on show then is the first's.
    beforeSwitch: (backend) => control(backend, 'fault', { method: 'GET', path: '/plugin', status: 500 }),
    start: (page) => page.evaluate(() => window.dispatchEvent(new CustomEvent('plugin:panels-changed'))),
    view: (page) => page.evaluate(() => [...document.querySelectorAll('[id^="win-plugin-"], .navibar-item[data-win^="win-plugin-"]')].map((w) => w.id || w.dataset.win)),
    after: (view) => assert.deepEqual(view, [], 'no plug-in window of the first member'),
  },
];

for (const row of rows) {
  test(`sign-in boundary: ${row.name}`, async (t) => {
    const { backend, page } = await setup(t);
    dialogs(page, false);
    // Identical requests would wait in the browser behind the held one.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    if (row.setup) await row.setup(backend);
    await openSignedIn(page, backend, row.as || 'alice');
    if (row.open) await row.open(page);
    const [method, path] = row.hold;
    await hold(backend, method, path);
    await row.start(page, backend);
    await waitHeld(backend, path);
    await control(backend, 'fault', { path, off: true });
    if (row.beforeSwitch) await row.beforeSwitch(backend);
    await switchMember(page, row.next || 'bob');
    const before = await screen(page);
    assert.equal(before.deleteDialogs, 0, 'no delete dialog of the first member');
    assert.equal(before.changelogs, 0, 'no release notes of the first member');
    assert.deepEqual(before.handover, [], 'no handover card of the first member');
    assert.equal(before.preview, null, 'no preview of the first member');
    const viewBefore = row.view ? await row.view(page) : null;
    for (const mark of row.marks || []) assert.ok(!JSON.stringify(viewBefore ?? before).includes(mark), `nothing of the first member: ${mark}`);
    if (row.after) row.after(viewBefore);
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
    if (row.view) assert.deepEqual(await row.view(page), viewBefore);
  });
}

// Past the screen: once the next member has signed in, the page's own memory holds nothing of
// the first one's use of it (both display modes, a previewed file, a sent message).
test('sign-in boundary: nothing of the first member stays in the page memory', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'workspace/fixtures', { username: 'alice' });
  await openSignedIn(page, backend, 'alice');
  for (const mode of ['desktop', 'fp']) {
    await page.evaluate(async (m) => (await import('/js/desktop.js')).Desktop.switchMode(m), mode);
    await until(page, (m) => document.getElementById('app').classList.contains('desktop-mode') === (m === 'desktop'), mode, { what: `the ${mode} mode` });
  }
  const file = 'docs/report.docx';
  await page.evaluate(async (path) => {
    const core = await import('/js/os-core.js');
    window.FilePreview.open(`${core.getApiUrl()}/workspace/serve?path=${encodeURIComponent(path)}`, path);
  }, file);
  await until(page, () => document.querySelector('#fp-body iframe.fp-iframe:not(.fp-pending)'), null, { timeout: 30000, what: 'the document shown' });
  await page.evaluate(() => window.FilePreview.close());
  await until(page, () => document.querySelector('.fp-overlay').style.display === 'none', null, { what: 'the preview closed' });
  const text = '只属于第一位成员的消息';
  await until(page, () => !document.querySelector('.im-input').disabled, null, { what: 'the input' });
  await page.fill('.im-input', text);
  await page.press('.im-input', 'Enter');
  await until(page, (text) => [...document.querySelectorAll('.im-message-row.mine')].some((r) => r.textContent.includes(text)), text, { what: 'the sent message' });
  await switchMember(page, 'carol');
  assert.deepEqual(await heldTexts(page, ['u-alice', file, text]), []);
});
