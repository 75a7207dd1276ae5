// Activity in the conversation list reaches one row: the conversation's own row moves to the
// top of today (or one new row is added for a conversation the list did not hold), the two
// counts that changed are rewritten, and every other row keeps its element and its place.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

// Tags every row element and records, from now on, which elements are added to or removed
// from the list and which other nodes change.
const watchList = () => {
  const list = document.getElementById('conversation-list');
  window.__rowTags = new Map();
  let n = 0;
  for (const row of list.querySelectorAll('.conversation-item')) window.__rowTags.set(row, `tag-${n++}`);
  window.__order = () => [...list.querySelectorAll('.conversation-item')].map((r) => ({ id: r.dataset.conversationId, tag: window.__rowTags.get(r) || null }));
  window.__before = window.__order();
  window.__moved = [];
  window.__note = (records) => {
    for (const r of records) {
      for (const node of [...r.addedNodes, ...r.removedNodes]) {
        if (node.nodeType !== 1) continue;
        window.__moved.push(node.classList.contains('conversation-item') ? 'row:' + node.dataset.conversationId : 'other:' + node.className);
      }
    }
  };
  window.__observer = new MutationObserver(window.__note);
  window.__observer.observe(list, { childList: true, subtree: true });
};

// A window tall enough for every row loaded here: the list draws only the rows around the
// view, and these counts and element checks are over all of them.
const TALL = { browser: { viewport: { width: 1280, height: 4000 } } };

const changes = (page) =>
  page.evaluate(() => {
    window.__note(window.__observer.takeRecords());
    window.__observer.disconnect();
    return { before: window.__before, after: window.__order(), moved: [...new Set(window.__moved)] };
  });

const groupCount = (key) => document.querySelector(`.conversation-group[data-group="${key}"] .conversation-group-count`).textContent;
// Each a message of its own: a row that moved once may move again.
let sent = 0;
const activity = (backend, id, username) =>
  control(backend, 'events/emit', { event: 'message-created', data: { message: { id: `msg_zzzz_${id}_${sent++}`, sessionID: id, role: 'user', source: { channel: 'web' } }, text: 'hi' }, username });

test('activity moves exactly one row of the list and keeps every other row element', async (t) => {
  const { backend, page } = await setup(t, TALL);
  await signedIn(page, backend, 'carol');
  // An opened older group stays open: the list is not rebuilt under the member.
  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  await until(page, () => document.querySelectorAll('.conversation-group[data-group="earlier"] .conversation-item').length === 20, null, { what: 'earlier loaded' });

  const cases = [
    { name: 'from earlier', group: 'earlier', pick: (ids) => ids[ids.length - 1] },
    { name: 'from yesterday', group: 'yesterday', pick: (ids) => ids[0] },
    { name: 'within today', group: 'today', pick: (ids) => ids[ids.length - 1] },
  ];
  for (const c of cases) {
    // Not the open conversation, whose activity is read as it comes: just after midnight it is
    // the only row of today's own seed, the others having moved there in the cases before.
    const ids = await page.evaluate((g) => [...document.querySelectorAll(`.conversation-group[data-group="${g}"] .conversation-item:not(.active)`)].map((i) => i.dataset.conversationId), c.group);
    const moved = c.pick(ids);
    assert.ok(moved, `${c.name}: the group holds conversations`);
    const counts = { today: await page.evaluate(groupCount, 'today'), from: await page.evaluate(groupCount, c.group) };
    await page.evaluate(watchList);
    await activity(backend, moved, 'carol');
    await until(page, (id) => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === id, moved, { what: `${c.name}: moved to the top` });
    const { before, after, moved: touched } = await changes(page);

    // The moved row is the same element, now first; the others keep their elements and order.
    const movedTag = before.find((r) => r.id === moved).tag;
    assert.deepEqual(after[0], { id: moved, tag: movedTag }, c.name);
    assert.deepEqual(after.slice(1), before.filter((r) => r.id !== moved), c.name);
    // Nothing but that row (and the unread dot it gains) entered or left the list.
    assert.deepEqual(touched.filter((x) => x !== 'other:conversation-unread-dot'), [`row:${moved}`], c.name);
    assert.ok(await page.$(`.conversation-group[data-group="today"] .conversation-item[data-conversation-id="${moved}"] .conversation-unread-dot`), `${c.name}: unread`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.conversation-unread-dot').length), await page.evaluate(() => [...document.querySelectorAll('.conversation-item')].filter((i) => i.querySelector('.conversation-unread-dot')).length), 'one dot per row at most');

    const now = { today: await page.evaluate(groupCount, 'today'), from: await page.evaluate(groupCount, c.group) };
    if (c.group === 'today') {
      assert.equal(now.today, counts.today, `${c.name}: today's count stays`);
    } else {
      assert.equal(Number(now.today), Number(counts.today) + 1, `${c.name}: today's count`);
      // "99+" stays "99+" when a count of more than 100 goes down by one.
      if (counts.from !== '99+') assert.equal(Number(now.from), Number(counts.from) - 1, `${c.name}: the count of the group it left`);
    }
  }
  assert.equal(await page.evaluate(() => document.querySelector('.conversation-group[data-group="earlier"] .conversation-group-header').classList.contains('collapsed')), false);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.conversation-group[data-group="earlier"] .conversation-load-more').length), 1, 'the group keeps its one button');

  // A conversation the list does not hold yet comes as one new row at the top.
  const fresh = await page.evaluate(async () => {
    const res = await window.app.chat.getFetchWithAuth()(window.app.chat.getApiUrl() + '/conversations?group=earlier&limit=100&tzOffset=' + new Date().getTimezoneOffset());
    const shown = new Set([...document.querySelectorAll('.conversation-item')].map((i) => i.dataset.conversationId));
    return (await res.json()).items.map((i) => i.id).find((id) => !shown.has(id));
  });
  assert.ok(fresh, 'a conversation beyond the loaded pages');
  const today = Number(await page.evaluate(groupCount, 'today'));
  await page.evaluate(watchList);
  await activity(backend, fresh, 'carol');
  await until(page, (id) => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === id, fresh, { what: 'the fetched conversation at the top' });
  const { before, after, moved } = await changes(page);
  assert.equal(after[0].tag, null, 'a new row');
  assert.deepEqual(after.slice(1), before);
  assert.deepEqual(moved, [`row:${fresh}`]);
  assert.equal(Number(await page.evaluate(groupCount, 'today')), today + 1);
});
