// A list of thousands of conversations draws only the rows around the view: rows anywhere are
// reached by scrolling, changes made to a conversation while its row is not drawn show once it
// is, activity and deletes work on the records, and the rows in the DOM stay few.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

const COUNT = 3000;
const idOf = (i) => `ses_page_u-dave_${String(i).padStart(4, '0')}`;
// At most the rows of the view and its margins (an 800 px view, 800 px above and below).
const MAX_ROWS = 80;

// The drawn rows of today, in order, with their index in the records and their state.
const drawn = () =>
  [...document.querySelectorAll('.conversation-group[data-group="today"] .conversation-item')].map((n) => ({
    id: n.dataset.conversationId,
    title: n.querySelector('.conversation-item-title').textContent,
    active: n.classList.contains('active'),
    unread: Boolean(n.querySelector('.conversation-unread-dot')),
    busy: Boolean(n.querySelector('.conversation-status-dot.busy')),
  }));

// Scrolls the list so that the row of `id` would be in view, and waits for it to be drawn and
// inside the list's box.
async function scrollTo(page, id) {
  await page.evaluate(async (cid) => {
    const { knownConversations } = await import('/js/conversation-list.js');
    const i = knownConversations().findIndex((c) => c.id === cid);
    const list = document.getElementById('conversation-list');
    const head = document.querySelector('.conversation-group[data-group="today"] .conversation-window-spacer');
    const row = document.querySelector('.conversation-item');
    const top = head.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    list.scrollTop = top + i * row.getBoundingClientRect().height - 100;
  }, id);
  await until(
    page,
    (cid) => {
      const row = document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`);
      if (!row) return false;
      const r = row.getBoundingClientRect();
      const box = document.getElementById('conversation-list').getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom;
    },
    id,
    { what: `${id} drawn in view` },
  );
}

const rowCount = (page) => page.evaluate(() => document.querySelectorAll('.conversation-item').length);
const todayCount = (page) => page.evaluate(() => document.querySelector('.conversation-group[data-group="today"] .conversation-group-count').textContent);

test('a list of thousands draws a window of rows that follows the scroll and the records', async (t) => {
  const { backend, page } = await setup(t);
  page.on('dialog', (d) => d.accept());
  await control(backend, 'agent/seed', { username: 'dave', count: COUNT });
  const now = Date.now();
  const records = Array.from({ length: COUNT }, (_, i) => ({
    id: idOf(i),
    kind: 'ai',
    title: `会话 ${i}`,
    ownerID: 'u-dave',
    participants: [{ userID: 'u-dave', displayName: 'dave' }],
    status: 'idle',
    hasUnread: i === 1500,
    time: { updated: now - i * 1000 },
  }));
  await control(backend, 'fault', {
    method: 'GET',
    path: '/conversations',
    status: 200,
    times: 1,
    body: { groups: { today: records, yesterday: [], week: [], earlier: [] }, counts: { today: COUNT, yesterday: 0, week: 0, earlier: 0 }, cursors: { today: null, yesterday: null } },
  });
  await signedIn(page, backend, 'dave', 'dave1234');
  const opened = await page.evaluate(() => document.querySelector('.conversation-item.active')?.dataset.conversationId);
  assert.equal(opened, idOf(0), 'the first conversation opens');

  await t.test('rows at the top, the middle and the end are reached by scrolling, in order', async () => {
    let rows = await page.evaluate(drawn);
    assert.equal(rows[0].id, idOf(0));
    assert.ok(rows.length <= MAX_ROWS, `${rows.length} rows drawn`);
    for (const i of [1400, COUNT - 1, 0]) {
      await scrollTo(page, idOf(i));
      rows = await page.evaluate(drawn);
      assert.ok(rows.length > 10 && rows.length <= MAX_ROWS, `${rows.length} rows drawn around ${i}`);
      const first = Number(rows[0].id.slice(-4));
      assert.deepEqual(
        rows.map((r) => r.id),
        rows.map((_, k) => idOf(first + k)),
        `the rows around ${i} follow the records`,
      );
    }
    // The list is as tall as its rows would be, so the scroll bar spans all of them.
    const { height, row } = await page.evaluate(() => ({ height: document.getElementById('conversation-list').scrollHeight, row: document.querySelector('.conversation-item').getBoundingClientRect().height }));
    assert.ok(Math.abs(height - COUNT * row) < 200, `scroll height ${height} for ${COUNT} rows of ${row} px`);
  });

  await t.test('changes to a row not drawn show once it is scrolled to', async () => {
    const far = idOf(2000);
    const unread = idOf(1500);
    assert.equal(await page.$(`.conversation-item[data-conversation-id="${far}"]`), null, 'not drawn at the top');
    await control(backend, 'events/emit', { event: 'session.title-updated', data: { sessionID: far, title: '<b>改名</b>' }, username: 'dave' });
    await control(backend, 'events/emit', { event: 'session-status', data: { sessionID: far, status: { type: 'busy' } }, username: 'dave' });
    await until(page, async (id) => (await import('/js/conversation-list.js')).findConversation(id).title === '<b>改名</b>', far, { what: 'title received' });
    await page.evaluate(async (id) => (await import('/js/conversation-list.js')).clearSessionUnread(id), unread);
    await scrollTo(page, far);
    const row = (await page.evaluate(drawn)).find((r) => r.id === far);
    assert.deepEqual(row, { id: far, title: '<b>改名</b>', active: false, unread: false, busy: true });
    await scrollTo(page, unread);
    assert.equal((await page.evaluate(drawn)).find((r) => r.id === unread).unread, false, 'read while not drawn');

    // Opening a conversation not drawn scrolls it into view, marked; the one left is unmarked
    // when it is drawn again.
    const target = idOf(2600);
    await page.evaluate((id) => window.app.chat.switchConversation(id), target);
    await until(page, (id) => document.querySelector('.conversation-item.active')?.dataset.conversationId === id, target, { what: 'switched' });
    const inView = await page.evaluate((id) => {
      const r = document.querySelector(`.conversation-item[data-conversation-id="${id}"]`).getBoundingClientRect();
      const box = document.getElementById('conversation-list').getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom;
    }, target);
    assert.equal(inView, true, 'scrolled into view');
    await scrollTo(page, idOf(0));
    let rows = await page.evaluate(drawn);
    assert.deepEqual(rows.filter((r) => r.active).map((r) => r.id), [], 'no other row marked');
    await page.evaluate((id) => window.app.chat.switchConversation(id), idOf(1));
    await until(page, (id) => document.querySelector('.conversation-item.active')?.dataset.conversationId === id, idOf(1), { what: 'switched back' });
    await scrollTo(page, target);
    rows = await page.evaluate(drawn);
    assert.equal(rows.find((r) => r.id === target).active, false, 'the row left is unmarked');
    assert.ok((await rowCount(page)) <= MAX_ROWS);
  });

  await t.test('activity of a conversation not drawn brings it to the top of the list', async () => {
    await scrollTo(page, idOf(0));
    const moved = idOf(2900);
    const count = await todayCount(page);
    await control(backend, 'events/emit', { event: 'message-created', data: { message: { id: 'msg_zzzz_window', sessionID: moved, role: 'user', source: { channel: 'web' } }, text: 'hi' }, username: 'dave' });
    await until(page, (id) => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === id, moved, { what: 'moved to the top' });
    const rows = await page.evaluate(drawn);
    assert.equal(rows[0].unread, true);
    assert.deepEqual(rows.slice(1, 4).map((r) => r.id), [idOf(0), idOf(1), idOf(2)], 'the others follow');
    assert.equal(await todayCount(page), count, 'a move within today keeps its count');
    const order = await page.evaluate(async () => (await import('/js/conversation-list.js')).knownConversations().map((c) => c.id));
    assert.equal(order.length, COUNT);
    assert.equal(order.indexOf(moved), 0);
    assert.equal(order[COUNT - 1], idOf(COUNT - 1));
    assert.ok((await rowCount(page)) <= MAX_ROWS);
  });

  await t.test('deleting the last row drawn draws the next record in its place', async () => {
    const before = (await page.evaluate(drawn)).map((r) => r.id);
    const last = before[before.length - 1];
    const order = await page.evaluate(async () => (await import('/js/conversation-list.js')).knownConversations().map((c) => c.id));
    const next = order[order.indexOf(last) + 1];
    assert.equal(await page.$(`.conversation-item[data-conversation-id="${next}"]`), null, 'the next one is not drawn');
    await page.evaluate((id) => window.app.chat.deleteSessionById(id), last);
    await until(page, (id) => !document.querySelector(`.conversation-item[data-conversation-id="${id}"]`), last, { what: 'row gone' });
    const rows = (await page.evaluate(drawn)).map((r) => r.id);
    assert.deepEqual(rows, [...before.slice(0, -1), next], 'the window keeps its rows and draws the next record');
    const ids = await page.evaluate(async () => (await import('/js/conversation-list.js')).knownConversations().map((c) => c.id));
    assert.deepEqual(ids, order.filter((id) => id !== last));
    assert.ok((await rowCount(page)) <= MAX_ROWS);
  });
});
