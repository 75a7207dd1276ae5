// The conversation list: four groups with counts, the older groups loaded when opened and
// paged by keyset cursors, activity moving a conversation to the top, live status dots and
// titles written as text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, requests } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';
import fs from 'node:fs';

const groupState = (key) => {
  const g = document.querySelector(`.conversation-group[data-group="${key}"]`);
  return {
    count: g.querySelector('.conversation-group-count').textContent,
    collapsed: g.querySelector('.conversation-group-header').classList.contains('collapsed'),
    items: [...g.querySelectorAll('.conversation-item')].map((i) => i.dataset.conversationId),
    more: g.querySelector('.conversation-load-more')?.textContent || null,
  };
};

// A window tall enough for every row loaded here: the list draws only the rows around the
// view, and these counts and element checks are over all of them.
const TALL = { browser: { viewport: { width: 1280, height: 4000 } } };

const groupRequests = async (backend, group) => (await requests(backend, '/conversations')).filter((r) => r.query.group === group);

test('older groups load when opened, page by cursor, and keep their button through a re-render', async (t) => {
  const { backend, page } = await setup(t, TALL);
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
  assert.equal(earlier.more, '加载更多');
  // A collapsed group draws no rows; opened, it shows the records it kept, without a reload.
  await page.click('.conversation-group[data-group="earlier"] .conversation-group-header');
  earlier = await page.evaluate(groupState, 'earlier');
  assert.equal(earlier.items.length, 40);
  assert.equal(new Set(earlier.items).size, 40);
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

test('group counts: 100 or more shows "99+", a null count shows nothing, and activity moves a count across the boundary', async (t) => {
  const { backend, page } = await setup(t);
  const record = (id, title) => ({ id, kind: 'ai', title, ownerID: 'u-alice', status: 'idle', hasUnread: false, time: { updated: Date.now() - 86400000 } });
  await control(backend, 'fault', {
    method: 'GET',
    path: '/conversations',
    status: 200,
    times: 1,
    body: {
      groups: { today: [], yesterday: [record('ses_demo_quick_start', 'A'), record('ses_demo_wecom_sync', 'B')], week: [], earlier: [] },
      counts: { today: 99, yesterday: 100, week: 0, earlier: null },
      cursors: { today: null, yesterday: null },
    },
  });
  await signedIn(page, backend, 'alice');
  const counts = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.conversation-group')].map((g) => [g.dataset.group, g.querySelector('.conversation-group-count').textContent])));
  assert.deepEqual(await counts(), { today: '99', yesterday: '99+', week: '0', earlier: '' });

  await control(backend, 'events/emit', { event: 'message-created', data: { message: { id: 'msg_zzzz_count', sessionID: 'ses_demo_wecom_sync', role: 'user', source: { channel: 'web' } }, text: 'hi' }, username: 'alice' });
  await until(page, () => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === 'ses_demo_wecom_sync', null, { what: 'moved to today' });
  assert.deepEqual(await counts(), { today: '99+', yesterday: '99', week: '0', earlier: '' });
});

test('the super-administrator\'s feedback filter bar', async (t) => {
  const { backend, page } = await setup(t);
  const withFeedback = (id, value) => control(backend, 'conversations', {
    record: { id, kind: 'ai', title: `反馈 ${value}`, ownerID: 'u-root', participants: [{ userID: 'u-root', displayName: 'Root' }], time: { updated: Date.now() - 1000 } },
    items: [
      { id: `msg_${id}_1`, sessionID: id, role: 'user', parts: [{ type: 'text', text: 'q' }], time: { created: Date.now() - 2000 } },
      { id: `msg_${id}_2`, sessionID: id, role: 'assistant', finish: 'stop', feedback: { value }, parts: [{ type: 'text', text: 'a' }], time: { created: Date.now() - 1000 } },
    ],
  });
  await withFeedback('ses_fb_like', 'like');
  await withFeedback('ses_fb_dislike', 'dislike');
  await signedIn(page, backend, 'root');

  const view = () => page.evaluate(() => {
    const bar = document.getElementById('sa-feedback-tabs');
    return {
      beforeList: bar ? bar.nextElementSibling === document.getElementById('conversation-list') : null,
      tabs: bar ? [...bar.children].map((b) => [b.className, b.textContent]) : null,
      grouped: document.querySelectorAll('#conversation-list .conversation-group').length > 0,
      items: [...document.querySelectorAll('#conversation-list .conversation-item')].map((i) => i.dataset.conversationId),
    };
  });
  const tab = (i) => page.evaluate((n) => document.querySelectorAll('#sa-feedback-tabs .sa-feedback-tab')[n].click(), i);
  const feedbackRequests = async () => (await requests(backend, '/conversations')).map((r) => r.query.feedback).filter(Boolean);

  let v = await view();
  assert.equal(v.beforeList, true, 'the bar stands before the list');
  assert.deepEqual(v.tabs, [['sa-feedback-tab active', 'All'], ['sa-feedback-tab like', ''], ['sa-feedback-tab dislike', '']]);
  assert.equal(v.grouped, true);

  await tab(1);
  await until(page, () => document.querySelector('#conversation-list .conversation-item') && !document.querySelector('#conversation-list .conversation-group'), null, { what: 'flat like view' });
  v = await view();
  assert.deepEqual(v.items, ['ses_fb_like']);
  assert.deepEqual(v.tabs.map(([c]) => c.includes('active')), [false, true, false]);

  await tab(0);
  await until(page, () => document.querySelector('#conversation-list .conversation-group'), null, { what: 'grouped view again' });

  // A click while a load runs is kept and loaded once that load ends.
  await control(backend, 'fault', { method: 'GET', path: '/conversations', delayMs: 600, times: 1 });
  await tab(1);
  await tab(2);
  await until(page, () => {
    const ids = [...document.querySelectorAll('#conversation-list .conversation-item')].map((i) => i.dataset.conversationId);
    return ids.join() === 'ses_fb_dislike' && !document.querySelector('#conversation-list .conversation-group');
  }, null, { timeout: 10000, what: 'the queued dislike filter loaded' });
  assert.deepEqual(await feedbackRequests(), ['like', 'like', 'dislike']);
  assert.deepEqual((await view()).tabs.map(([c]) => c.includes('active')), [false, false, true]);

  // The bar goes when another member signs in.
  await page.evaluate(() => window.app.signOut());
  await page.evaluate(() => window.app.signIn('alice', 'alice1234'));
  assert.equal(await page.evaluate(() => document.getElementById('sa-feedback-tabs')), null);
});

test('a feedback filter set before a logout does not filter the next member\'s list', async (t) => {
  const { page, backend } = await setup(t);
  await signedIn(page, backend, 'root');
  await page.evaluate(() => document.querySelector('#sa-feedback-tabs .sa-feedback-tab.like').click());
  await until(page, () => !document.querySelector('#conversation-list .conversation-group'), null, { what: 'flat like view' });
  const list = () => page.evaluate(() => ({
    grouped: document.querySelectorAll('#conversation-list .conversation-group').length === 4,
    items: [...document.querySelectorAll('#conversation-list .conversation-item')].map((i) => i.dataset.conversationId),
  }));
  await page.evaluate(() => window.app.signOut());
  await page.evaluate(() => window.app.signIn('alice', 'alice1234'));
  const alice = await list();
  assert.equal(alice.grouped, true, 'the grouped view');
  assert.ok(alice.items.includes('ses_demo_quick_start'), `alice's own list: ${alice.items}`);
});

test('the sidebar divider drags the sidebar width within 180..480 px', async (t) => {
  const html = fs.readFileSync(new URL('../../frontend/src/index.html', import.meta.url), 'utf8');
  assert.match(html, /id="conversation-divider"/, 'the page carries the divider the list binds');
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  const width = () => page.evaluate(() => document.getElementById('conversation-sidebar').getBoundingClientRect().width);
  const drag = async (dx) => {
    const box = await page.locator('#conversation-divider').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + 50;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y, { steps: 4 });
    const dragging = await page.evaluate(() => document.getElementById('conversation-divider').classList.contains('dragging'));
    await page.mouse.up();
    return dragging;
  };
  const start = await width();
  assert.equal(await drag(60), true, 'dragging while the pointer is down');
  assert.equal(Math.round(await width()), Math.round(start + 60));
  assert.equal(await page.evaluate(() => document.getElementById('conversation-divider').classList.contains('dragging')), false);
  await drag(2000);
  assert.equal(Math.round(await width()), 480);
  await drag(-2000);
  assert.equal(Math.round(await width()), 180);
});

test('a direct chat without a title reads as its peer, other conversations without one as 新会话', async (t) => {
  const { backend, page } = await setup(t);
  const people = [{ userID: 'u-carol', displayName: 'Carol' }, { userID: 'u-bob', displayName: '<b>Bob</b>' }];
  const records = [
    { id: 'ses_untitled_direct', kind: 'direct', title: '', participants: people },
    { id: 'ses_untitled_nameless', kind: 'direct', title: '', participants: [people[0], { userID: 'u-bob', displayName: '  ' }] },
    { id: 'ses_untitled_group', kind: 'group', title: '', participants: [...people, { userID: 'u-dave', displayName: 'Dave' }] },
    { id: 'ses_untitled_agent', kind: 'ai', title: '' },
    { id: 'ses_titled_direct', kind: 'direct', title: '周会', participants: people },
  ];
  for (const r of records) await control(backend, 'conversations', { record: { ...r, ownerID: 'u-carol', time: { updated: Date.now() } } });
  await signedIn(page, backend, 'carol');
  const titles = await page.evaluate((ids) => ids.map((id) => document.querySelector(`.conversation-item[data-conversation-id="${id}"] .conversation-item-title`)?.textContent), records.map((r) => r.id));
  assert.deepEqual(titles, ['<b>Bob</b>', '新会话', '新会话', '新会话', '周会']);
});
