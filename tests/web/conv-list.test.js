// The conversation list: four groups with counts, the older groups loaded when opened and
// paged by keyset cursors, activity moving a conversation to the top, live status dots and
// titles written as text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, requests } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

const groupState = (key) => {
  const g = document.querySelector(`.conversation-group[data-group="${key}"]`);
  return {
    count: g.querySelector('.conversation-group-count').textContent,
    collapsed: g.querySelector('.conversation-group-header').classList.contains('collapsed'),
    items: [...g.querySelectorAll('.conversation-item')].map((i) => i.dataset.conversationId),
    more: g.querySelector('.conversation-load-more')?.textContent || null,
  };
};

const groupRequests = async (backend, group) => (await requests(backend, '/conversations')).filter((r) => r.query.group === group);

test('older groups load when opened, page by cursor, and keep their button through a re-render', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'carol');
  let earlier = await page.evaluate(groupState, 'earlier');
  assert.equal(earlier.count, '99+');
  assert.equal(earlier.collapsed, true);
  assert.deepEqual(earlier.items, []);
  assert.equal((await groupRequests(backend, 'earlier')).length, 0, 'not loaded before it is opened');

  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  await until(page, () => document.querySelectorAll('.conversation-group[data-group="earlier"] .conversation-item').length === 20, null, { what: 'first page' });
  assert.equal((await page.evaluate(groupState, 'earlier')).more, '加载更多');
  await page.click('.conversation-group[data-group="earlier"] .conversation-load-more');
  await until(page, () => document.querySelectorAll('.conversation-group[data-group="earlier"] .conversation-item').length === 40, null, { what: 'second page' });
  earlier = await page.evaluate(groupState, 'earlier');
  assert.equal(new Set(earlier.items).size, 40, 'no conversation twice across pages');
  const pages = await groupRequests(backend, 'earlier');
  assert.equal(pages.length, 2);
  assert.ok(pages[1].query.before && pages[1].query.beforeId, 'the second page asks after the cursor');

  // Collapsing and opening again does not reload; a full re-render collapses it again but
  // keeps its records and its button.
  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  await page.evaluate(() => window.app.chat.chatInstance.refreshConversationList());
  earlier = await page.evaluate(groupState, 'earlier');
  assert.equal(earlier.collapsed, true);
  assert.equal(earlier.items.length, 40);
  assert.equal(earlier.more, '加载更多');
  assert.equal((await groupRequests(backend, 'earlier')).length, 2);
});

test('an empty next page ends the paging; a failed one offers a retry', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'carol');
  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  await until(page, () => document.querySelector('.conversation-group[data-group="earlier"] .conversation-load-more'), null);
  await control(backend, 'fault', { method: 'GET', path: '/conversations', status: 500, times: 1 });
  await page.click('.conversation-group[data-group="earlier"] .conversation-load-more');
  await until(page, () => document.querySelector('.conversation-group[data-group="earlier"] .conversation-load-more')?.textContent === '加载失败，点击重试', null, { what: 'retry offered' });
  await control(backend, 'fault', { method: 'GET', path: '/conversations', status: 200, body: { items: [], nextCursor: null }, times: 1 });
  await page.click('.conversation-group[data-group="earlier"] .conversation-load-more');
  await until(page, () => !document.querySelector('.conversation-group[data-group="earlier"] .conversation-load-more'), null, { what: 'paging ended' });
  assert.equal((await page.evaluate(groupState, 'earlier')).items.length, 20);
});

test('activity moves a conversation to the top of today, unread, with the counts moved along', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'carol');
  const before = { today: await page.evaluate(groupState, 'today'), yesterday: await page.evaluate(groupState, 'yesterday') };
  const moved = before.yesterday.items[before.yesterday.items.length - 1];
  assert.ok(moved, 'yesterday holds conversations');
  await control(backend, 'events/emit', { event: 'message-created', data: { message: { id: 'msg_zzzz_act', sessionID: moved, role: 'user', source: { channel: 'web' } }, text: 'hi' }, username: 'carol' });
  await until(page, (id) => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === id, moved, { what: 'moved to the top' });
  const after = { today: await page.evaluate(groupState, 'today'), yesterday: await page.evaluate(groupState, 'yesterday') };
  assert.equal(Number(after.today.count), Number(before.today.count) + 1);
  assert.equal(Number(after.yesterday.count), Number(before.yesterday.count) - 1);
  assert.ok(!after.yesterday.items.includes(moved));
  assert.ok(await page.$(`.conversation-item[data-conversation-id="${moved}"] .conversation-unread-dot`));

  // A sub-agent child's message changes nothing.
  const html = await page.evaluate(() => document.getElementById('conversation-list').innerHTML);
  await control(backend, 'events/emit', { event: 'message-created', data: { message: { id: 'msg_zzzz_child', sessionID: before.today.items[1], parentID: 'p', role: 'user' }, text: 'x' }, username: 'carol' });
  await control(backend, 'events/emit', { event: 'handover.created', data: {}, username: 'carol' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => document.getElementById('conversation-list').innerHTML), html);
});

test('status dots follow session-status and titles arrive as text', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'carol');
  const id = (await page.evaluate(groupState, 'today')).items[1] || (await page.evaluate(groupState, 'yesterday')).items[0];
  const dots = () => page.evaluate((cid) => [...document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`).querySelectorAll('.conversation-status-dot')].map((d) => d.className), id);
  for (const type of ['busy', 'retry']) await control(backend, 'events/emit', { event: 'session-status', data: { sessionID: id, status: { type } }, username: 'carol' });
  await until(page, (cid) => document.querySelector(`.conversation-item[data-conversation-id="${cid}"] .conversation-status-dot.busy`), id);
  assert.deepEqual(await dots(), ['conversation-status-dot session-status-dot busy']);
  await control(backend, 'events/emit', { event: 'session-status', data: { sessionID: id, status: { type: 'idle' } }, username: 'carol' });
  await until(page, (cid) => !document.querySelector(`.conversation-item[data-conversation-id="${cid}"] .conversation-status-dot`), id, { what: 'dot removed' });

  await control(backend, 'events/emit', { event: 'session.title-updated', data: { sessionID: id, title: '<img src=x>新标题' }, username: 'carol' });
  await until(page, (cid) => document.querySelector(`.conversation-item[data-conversation-id="${cid}"] .conversation-item-title`).textContent.includes('新标题'), id);
  const title = await page.evaluate((cid) => {
    const n = document.querySelector(`.conversation-item[data-conversation-id="${cid}"] .conversation-item-title`);
    return { text: n.textContent, img: Boolean(n.querySelector('img')) };
  }, id);
  assert.equal(title.img, false);
  assert.equal(title.text, '<img src=x>新标题');
});
