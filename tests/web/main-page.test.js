// The real page as a new member first sees it: the chat column beside the sidebar at the two
// window sizes the program supports, the function panel's empty state, Markdown lists, times
// in the page's language, and clicks on attachments that must never take the page away.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, seedSignIn, until } from './lib/client-page.js';

const BOOT = { timeout: 30000 };

// Opens the page signed in as alice (tokens seeded before the first script); resolves once
// the first conversation is shown.
async function openSignedIn(page, backend) {
  const alice = await seedSignIn(page, backend, 'alice');
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode') && document.querySelector('.im-chat-view .im-message-row'), null, { ...BOOT, what: 'chat shown' });
  return alice;
}

// Clicks the sidebar entry of `id` and waits until `ready` (a selector) is in the chat view.
async function openConversation(page, id, ready) {
  await page.click(`.conversation-item[data-conversation-id="${id}"]`);
  await until(page, ([cid, sel]) => document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`).classList.contains('active')
    && document.querySelector(`.im-chat-view ${sel}`), [id, ready], { ...BOOT, what: `${id} open` });
}

test('the chat column fills the width beside the sidebar; the send button stays on the input row', async (t) => {
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await t.test(`${width} x ${height}`, async (t) => {
      const { backend, page } = await setup(t, { browser: { viewport: { width, height } } });
      await openSignedIn(page, backend);
      const box = (sel) => page.evaluate((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
      }, sel);
      const sidebar = await box('#conversation-sidebar');
      const chat = await box('#chat-panel');
      assert.ok(Math.abs(chat.right - width) < 1, `the column reaches the right edge (${chat.right})`);
      assert.ok(chat.left >= sidebar.right && chat.left - sidebar.right < 8, 'it starts at the sidebar');
      assert.ok(chat.width >= 280, `at least 280 px (${chat.width})`);
      const view = await box('.im-chat-view');
      assert.ok(Math.abs(view.right - chat.right) < 1 && Math.abs(view.left - chat.left) < 1, 'the view fills the column');
      const input = await box('.im-input');
      const send = await box('.im-send-btn');
      assert.ok(send.top < input.bottom && send.bottom > input.top, 'the send button shares the input row');
      // The function panel without a docked window tells the member what it is for.
      const empty = await page.evaluate(() => {
        const el = document.getElementById('fp-empty');
        return [getComputedStyle(el).display, el.textContent];
      });
      assert.equal(empty[0], 'flex');
      assert.match(empty[1], /从左侧选择一个应用/);
      if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/main-${width}x${height}.png` });
      // Attachment names stay on one line, cut if need be.
      await openConversation(page, 'ses_demo_quick_start', '.im-attach-name');
      const names = await page.evaluate(() =>
        [...document.querySelectorAll('.im-chat-view .im-attach-name')].map((n) => n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)),
      );
      assert.ok(names.length > 0 && names.every((lines) => lines < 1.5), `lines per name: ${names}`);
      // Docking a window hides it.
      await page.click('.navibar-item[data-win="win-user"]');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('fp-empty')).display), 'none');
    });
  }
});

test('in the desktop mode the chat column keeps its room beside the desktop, whatever ratio is stored', async (t) => {
  for (const [width, height, ratio] of [[1280, 800, null], [900, 600, null], [1280, 800, '0.95']]) {
    await t.test(`${width} x ${height}, ratio ${ratio ?? 'default'}`, async (t) => {
      const { backend, page } = await setup(t, { browser: { viewport: { width, height } } });
      if (ratio) await page.addInitScript((r) => localStorage.setItem('orvel_desktop_ratio', r), ratio);
      await openSignedIn(page, backend);
      await page.evaluate(async () => (await import('/js/desktop.js')).Desktop.switchMode('desktop'));
      await until(page, () => document.getElementById('app').classList.contains('desktop-mode'), null, { what: 'desktop mode' });
      const boxes = await page.evaluate(() =>
        Object.fromEntries(['#desktop-panel', '#conversation-sidebar', '#chat-panel', '.im-send-btn'].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return [s, { left: r.left, right: r.right, width: r.width }];
        })),
      );
      const chat = boxes['#chat-panel'];
      assert.ok(boxes['#desktop-panel'].width >= 260, `the desktop keeps its minimum (${boxes['#desktop-panel'].width})`);
      assert.ok(chat.width >= 280 && Math.abs(chat.right - width) < 1, `the chat fills the rest (${chat.left}..${chat.right})`);
      assert.ok(boxes['#conversation-sidebar'].left >= boxes['#desktop-panel'].right, 'the list stands beside the desktop');
      assert.ok(boxes['.im-send-btn'].right <= width, `the send button is in the window (${boxes['.im-send-btn'].right})`);
      if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/desktop-${width}x${height}.png` });
    });
  }
});

test('attachment clicks hand the file over and never take the page away', async (t) => {
  const { backend, page } = await setup(t);
  const alice = await openSignedIn(page, backend);
  const start = page.url();
  const bytesOf = async (href) => {
    const res = await fetch(backend.url + href, { headers: { Authorization: `Bearer ${alice.accessToken}` } });
    assert.equal(res.status, 200);
    return Buffer.from(await res.arrayBuffer());
  };
  const cases = [
    { name: 'a thumbnail in a member chat', conversation: 'dm_alice_bob', link: '.im-attachment a', file: /^图-\d+\.png$/ },
    { name: 'a file the member sent to the agent', conversation: 'ses_demo_quick_start', link: '.im-attachment a', file: /^截图-\d+\.png$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await openConversation(page, c.conversation, c.link);
      const href = await page.evaluate((sel) => document.querySelector(`.im-chat-view ${sel}`).getAttribute('href'), c.link);
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 15000 }),
        page.evaluate((sel) => document.querySelector(`.im-chat-view ${sel}`).click(), c.link),
      ]);
      assert.match(download.suggestedFilename(), c.file);
      const fs = await import('node:fs');
      assert.deepEqual(fs.readFileSync(await download.path()), await bytesOf(href));
      assert.equal(page.url(), start, 'the page stays where it was');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('app')).display), 'flex');
    });
  }

  await t.test('a missing file ends in the alert, the page stays', async () => {
    const alerts = [];
    page.on('dialog', (d) => {
      alerts.push(d.message());
      d.dismiss();
    });
    await page.evaluate(() => {
      const link = document.querySelector('.im-chat-view .im-attachment a');
      link.setAttribute('href', link.getAttribute('href').replace(/[^/]+$/, 'prt_missing'));
      link.click();
    });
    await until(null, async () => alerts.length > 0, null, { what: 'alert' });
    assert.deepEqual(alerts, ['下载失败：下载失败: 404']);
    assert.equal(page.url(), start);
  });
});

test('message text: Markdown lists keep their markers; times follow the page language', async (t) => {
  const { backend, page } = await setup(t, { browser: { contextOptions: { locale: 'en-US' } } });
  await openSignedIn(page, backend);
  await openConversation(page, 'ses_demo_quick_start', '.markdown-body li');
  const lists = await page.evaluate(() =>
    [...document.querySelectorAll('.im-chat-view .markdown-body ul > li, .im-chat-view .markdown-body ol > li')].slice(0, 6).map((li) => getComputedStyle(li).listStyleType),
  );
  assert.ok(lists.length > 0);
  assert.ok(lists.every((type) => type === 'disc' || type === 'decimal' || type === 'circle'), lists.join());
  await openConversation(page, 'dm_alice_bob', '.im-message-row');
  const times = await page.evaluate(() => [...document.querySelectorAll('.im-chat-view .im-time')].map((n) => n.textContent).join(' '));
  assert.ok(times.length > 0);
  assert.doesNotMatch(times, /AM|PM/, 'no English clock in a Chinese page');
});

// No frame the page makes for content may share the page's origin: one that did could reach
// everything the page can, the host's door included.
test('every frame the page creates is sandboxed without the same origin', async (t) => {
  const { backend, page } = await setup(t);
  await page.addInitScript(() => {
    window.__frames = [];
    const note = (f) => window.__frames.push({ sandbox: f.getAttribute('sandbox'), html: f.outerHTML.slice(0, 120) });
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && r.target.tagName === 'IFRAME') note(r.target);
        for (const n of r.addedNodes || []) {
          if (n.nodeType !== 1) continue;
          if (n.tagName === 'IFRAME') note(n);
          for (const f of n.querySelectorAll('iframe')) note(f);
        }
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['sandbox', 'src', 'srcdoc'] });
  });
  // Conversations whose messages carry every hostile text of the renderer's fixture, in an
  // agent answer and in a group chat, listed before the page loads.
  const hostile = JSON.parse((await import('node:fs')).readFileSync(new URL('./fixtures/hostile-messages.json', import.meta.url), 'utf8'));
  const now = Date.now();
  for (const [id, kind, role] of [['ses_hostile', 'ai', 'assistant'], ['grp_hostile', 'group', 'user']]) {
    const items = hostile.map((m, i) => ({
      id: `msg_hostile_${kind}_${String(i).padStart(3, '0')}`,
      sessionID: id,
      conversationID: id,
      role,
      senderID: 'u-bob',
      finish: role === 'assistant' ? 'stop' : undefined,
      time: { created: now - (hostile.length - i) * 1000 },
      parts: [{ id: `prt_hostile_${kind}_${i}`, type: 'text', text: m.text }],
    }));
    await control(backend, 'conversations', {
      record: { id, kind, title: id, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }, { userID: 'u-bob', displayName: 'Bob' }], time: { updated: now } },
      items,
    });
  }
  await openSignedIn(page, backend);
  const ids = await page.evaluate(() => [...document.querySelectorAll('.conversation-item')].map((n) => n.dataset.conversationId));
  assert.ok(ids.includes('ses_hostile') && ids.includes('grp_hostile'), ids.join());
  for (const id of ids) await openConversation(page, id, '.im-message-row');
  const bad = await page.evaluate(() => window.__frames.filter((f) => f.sandbox === null || f.sandbox.split(/\s+/).includes('allow-same-origin')));
  assert.deepEqual(bad, []);
});

// The host answers unknown paths of the app with the start page; served so, deep below the
// root, it must still find its sheets and scripts.
test('the start page boots wherever it is served', async (t) => {
  const { backend, page } = await setup(t);
  const html = await (await fetch(backend.url + '/index.html')).text();
  const deep = backend.url + '/conversations/dm_alice_bob/attachment/prt_x/';
  await page.route(deep, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(deep);
  await until(page, () => !document.getElementById('app-loading-screen') || getComputedStyle(document.getElementById('login-overlay')).display !== 'none', null, { ...BOOT, what: 'login overlay' });
  const r = await page.evaluate(() => ({
    overlay: getComputedStyle(document.getElementById('login-overlay')).display,
    tokens: getComputedStyle(document.documentElement).getPropertyValue('--color-primary').trim(),
    icons: [...document.styleSheets].some((sheet) => sheet.href && sheet.href.endsWith('/vendor/remixicon/fonts/remixicon.css')),
  }));
  assert.deepEqual(r, { overlay: 'flex', tokens: '#2b5ea7', icons: true });
});
