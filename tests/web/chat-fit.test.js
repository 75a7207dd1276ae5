// The chat column on the real page, signed in as alice with the release group open: every
// message, share card and attachment fits the column at any divider position of the desktop
// display mode (no horizontal scroll bar, nothing cut off), and the chat keeps its place when
// the display mode changes or the window is resized.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, seedSignIn, until, animationsDone, frames } from './lib/client-page.js';
import { booted } from './lib/real-page.js';

const GROUP = 'grp_release_team';
const LONG = '这是一条很长的消息，用来看换行是否正常。'.repeat(6) + ' averyveryveryverylongwordwithoutanyspaces_https://example.com/a/b/c/d/e/f/g/h';
const CODE = '```js\nconst somethingVeryLong = await fetchEverythingFromTheServer({ withOptions: true, andMore: [1, 2, 3, 4, 5, 6, 7, 8, 9] });\n```';
const TABLE = '| 项目 | 状态 | 负责人 | 截止日期 | 备注 |\n| --- | --- | --- | --- | --- |\n| 初稿完成并提交评审 | 进行中 | Bob | 2025-03-01 | 需要补充数据来源说明 |';

// The newest message: long text, a code block and a table, from Bob.
async function seedLongMessage(backend) {
  const id = 'msg_zzzz_long';
  const text = `${LONG}\n\n${CODE}\n\n${TABLE}`;
  await control(backend, `conversations/${GROUP}/items`, {
    items: [{ id, sessionID: GROUP, conversationID: GROUP, role: 'user', senderID: 'u-bob', text, time: { created: Date.now() - 1000 }, parts: [{ id: 'prt_zzzz_long', messageID: id, sessionID: GROUP, type: 'text', text }] }],
  });
}

async function openGroup(page, backend, mode) {
  await seedSignIn(page, backend, 'alice', undefined, mode === 'desktop' ? { 'orvel_display_mode_u-alice': 'desktop' } : {});
  await seedLongMessage(backend);
  await page.goto(backend.url + '/');
  await booted(page);
  await page.click(`.conversation-item[data-conversation-id="${GROUP}"]`);
  await until(page, () => document.querySelector('.im-message-row[data-message-id="msg_zzzz_long"]') && document.querySelector('.im-share-card'), null, { timeout: 30000, what: 'the group shown' });
  await animationsDone(page);
}

// What sticks out of the message list: the list's own horizontal overflow, and every bubble,
// card, attachment or button whose box is not inside the list's.
function overflow(page) {
  return page.evaluate(() => {
    const list = document.querySelector('.im-message-list');
    const box = list.getBoundingClientRect();
    const out = [];
    if (list.scrollWidth > list.clientWidth) out.push(`list scrolls ${list.scrollWidth} > ${list.clientWidth}`);
    for (const el of list.querySelectorAll('.im-bubble, .im-share-card, .im-attachment, .im-attachment > *, .im-share-card__import-btn')) {
      const r = el.getBoundingClientRect();
      if (!r.width) continue;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${el.className} at ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`);
    }
    // A button or a card's source line broken a character a line does not fit either.
    for (const el of list.querySelectorAll('.im-share-card__import-btn, .im-share-card__source')) {
      const lh = parseFloat(getComputedStyle(el).lineHeight) || 16;
      if (el.getBoundingClientRect().height > lh * 1.6 + 8) out.push(`${el.className} broken over lines`);
    }
    return out;
  });
}

test('every message, card and attachment fits the chat column at every divider position', async (t) => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 600 }]) {
    await t.test(`${viewport.width} × ${viewport.height}`, async (t) => {
      const { backend, page } = await setup(t, { browser: { viewport } });
      await openGroup(page, backend, 'desktop');
      const divider = await page.locator('#desktop-divider').boundingBox();
      const y = divider.y + divider.height / 2;
      // From the default ratio to the narrowest chat the divider allows, and back to the
      // narrowest desktop zone.
      for (const x of [null, viewport.width - 1, viewport.width / 2, 300]) {
        if (x !== null) {
          const from = await page.locator('#desktop-divider').boundingBox();
          await page.mouse.move(from.x + from.width / 2, y);
          await page.mouse.down();
          await page.mouse.move(x, y, { steps: 8 });
          await page.mouse.up();
          await animationsDone(page);
        }
        // Rows further up too: the card and the attachments sit above the newest message.
        for (const sel of ['.im-share-card', '.im-attachment', '.im-message-row[data-message-id="msg_zzzz_long"]']) {
          await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), sel);
          await frames(page);
          assert.deepEqual(await overflow(page), [], `divider at ${x ?? 'default'}, ${sel}`);
        }
      }
    });
  }

  await t.test('the phone', async (t) => {
    const { backend, page } = await setup(t, { browser: { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } } });
    await openGroup(page, backend, 'fp');
    for (const sel of ['.im-share-card', '.im-attachment', '.im-message-row[data-message-id="msg_zzzz_long"]']) {
      await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), sel);
      await frames(page);
      assert.deepEqual(await overflow(page), [], sel);
    }
  });
});

// How far the list is from its bottom, and which rows are on screen.
function place(page) {
  return page.evaluate(() => {
    const list = document.querySelector('.im-message-list');
    const box = list.getBoundingClientRect();
    const seen = [...list.querySelectorAll('.im-message-row[data-message-id]')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.height && b.bottom > box.top && b.top < box.bottom;
    });
    return { fromBottom: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight), seen: seen.map((r) => r.dataset.messageId) };
  });
}

async function switchMode(page, mode) {
  if (!(await page.evaluate(() => !document.getElementById('win-setup').classList.contains('hidden')))) {
    // The function panel's rail, or the desktop's icon: whichever the mode shows.
    await page.locator('.navibar-item[data-win="win-setup"]:visible, .desktop-icon[data-win="win-setup"]:visible').first().click();
    await until(page, () => !document.getElementById('win-setup').classList.contains('hidden'), null, { what: 'the settings window' });
  }
  await page.click('#setup-secondary-nav [data-tab="appearance"]');
  await page.click(`#display-mode-switch [data-mode="${mode}"]`);
  await until(page, (m) => document.getElementById('app').classList.contains(m === 'desktop' ? 'desktop-mode' : 'fp-mode'), mode, { what: `mode ${mode}` });
  await animationsDone(page);
  await frames(page, 3);
}

test('the chat keeps its place across a display mode switch and a resize', async (t) => {
  await t.test('at the newest message it stays there', async (t) => {
    const { backend, page } = await setup(t);
    await openGroup(page, backend, 'fp');
    assert.ok((await place(page)).fromBottom <= 2, 'opened at the newest message');
    await switchMode(page, 'desktop');
    let p = await place(page);
    assert.ok(p.fromBottom <= 2 && p.seen.includes('msg_zzzz_long'), `after the switch to the desktop mode: ${JSON.stringify(p)}`);
    await page.setViewportSize({ width: 900, height: 600 });
    await animationsDone(page);
    await frames(page, 3);
    p = await place(page);
    assert.ok(p.fromBottom <= 2 && p.seen.includes('msg_zzzz_long'), `after the resize: ${JSON.stringify(p)}`);
    await switchMode(page, 'fp');
    p = await place(page);
    assert.ok(p.fromBottom <= 2 && p.seen.includes('msg_zzzz_long'), `after the switch back: ${JSON.stringify(p)}`);
  });

  await t.test('scrolled up it keeps the message it showed', async (t) => {
    const { backend, page } = await setup(t);
    await openGroup(page, backend, 'fp');
    const list = await page.locator('.im-message-list').boundingBox();
    await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
    await page.mouse.wheel(0, -1500);
    await until(page, () => {
      const l = document.querySelector('.im-message-list');
      return l.scrollHeight - l.scrollTop - l.clientHeight > 1000;
    }, null, { what: 'scrolled up' });
    await frames(page, 3);
    const before = (await place(page)).seen;
    assert.ok(before.length > 0 && !before.includes('msg_zzzz_long'));
    for (const step of [() => switchMode(page, 'desktop'), async () => {
      await page.setViewportSize({ width: 900, height: 600 });
      await animationsDone(page);
      await frames(page, 3);
    }]) {
      await step();
      const seen = (await place(page)).seen;
      // The row at the top stays at the top (the one under it may take its place when the
      // rows above rewrap by a line).
      assert.ok(seen[0] === before[0] || seen[0] === before[1], `showed ${before.join(',')}, now ${seen.join(',')}`);
    }
  });
});
