// The plan panel and the release notes on the real page: which plan item is current and when
// the panel hides, a plan answer that arrives after a switch, live plan updates, and the
// release notes shown once per new version (every time when nothing can be stored).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, frames, VERSION } from './lib/client-page.js';
import { openSignedIn, requestSettled, openId } from './lib/real-page.js';

const RELEASES = [
  ['0.0.55', '2026-06-22', 10], ['0.0.54', '2026-06-19', 10], ['0.0.53', '2026-06-18', 6], ['0.0.52', '2026-06-16', 7],
  ['0.0.51', '2026-06-14', 7], ['0.0.50', '2026-06-12', 8], ['0.0.49', '2026-06-02', 5], ['0.0.45', '2026-05-30', 4],
  ['0.0.44', '2026-05-28', 5], ['0.0.39', '2026-05-22', 5], ['0.0.38', '2026-05-21', 8], ['0.0.37', '2026-05-19', 5],
  ['0.0.36', '2026-05-18', 4], ['0.0.35', '2026-05-18', 4], ['0.0.34', '2026-05-17', 2], ['0.0.33', '2026-05-17', 5],
  ['0.0.32', '2026-05-17', 4], ['0.0.31', '2026-05-15', 3], ['0.0.29', '2025-05-14', 3], ['0.0.28', '2025-05-14', 1],
  ['0.0.27', '2025-05-12', 2], ['0.0.26', '2025-05-10', 3],
];

const panel = (page) => page.evaluate(() => {
  const box = document.querySelector('.im-todo-container');
  return {
    shown: box.style.display !== 'none' && Boolean(box.querySelector('.todo-panel-compact')),
    current: box.querySelector('.todo-current')?.textContent ?? null,
  };
});

test('plan panel rules', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const render = (todos, open = false) => page.evaluate(async ([items, expand]) => {
    const { TodoUI } = await import('/js/todo.js');
    const box = document.createElement('div');
    const ui = new TodoUI(box);
    ui.updateTodos(items);
    if (expand) ui.toggleCollapse();
    return {
      display: box.style.display,
      current: box.querySelector('.todo-current')?.textContent ?? null,
      dots: [...box.querySelectorAll('.todo-dot')].map((d) => d.className),
      list: [...box.querySelectorAll('.todo-item-compact')].map((r) => [r.className, r.querySelector('.todo-status-symbol').textContent, r.querySelector('.todo-text').textContent]),
      markup: box.querySelectorAll('b, img').length,
    };
  }, [todos, open]);
  const cases = [
    { name: 'all completed or cancelled: hidden', todos: [{ content: 'a', status: 'completed' }, { content: 'b', status: 'cancelled' }], display: 'none', current: null },
    { name: 'nothing at all: hidden', todos: [], display: 'none', current: null },
    { name: 'pending, pending: the first pending one, two grey dots', todos: [{ content: '第一', status: 'pending' }, { content: '第二', status: 'pending' }], display: 'block', current: '第一', dots: ['todo-dot dot-pending', 'todo-dot dot-pending'] },
    { name: 'in progress after pending: the one in progress', todos: [{ content: '等待', status: 'pending' }, { content: '进行', status: 'in_progress' }], display: 'block', current: '进行' },
    { name: 'markup stays text', todos: [{ content: '<b>粗</b><img src=x>', status: 'pending' }], display: 'block', current: '<b>粗</b><img src=x>' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await render(c.todos);
      assert.equal(r.display, c.display);
      assert.equal(r.current, c.current);
      if (c.dots) assert.deepEqual(r.dots, c.dots);
      assert.equal(r.markup, 0);
    });
  }
  await t.test('opened: one row per item with its symbol, status and priority', async () => {
    const r = await render([
      { content: 'a', status: 'completed', priority: 'high' },
      { content: 'b', status: 'in_progress', priority: 'medium' },
      { content: 'c', status: 'pending', priority: 'low' },
      { content: 'd', status: 'cancelled', priority: 'low' },
      { content: 'e', status: 'odd" onclick="x', priority: 'high' },
    ], true);
    assert.deepEqual(r.list.map((x) => x[1]), ['✓', '▶', '○', '✕', '○']);
    assert.deepEqual(r.list[1][0], 'todo-item-compact status-in_progress priority-medium');
    assert.deepEqual(r.list[4][0], 'todo-item-compact status-unknown priority-high');
  });
});

test('the plan follows the open conversation: a late answer after a switch is dropped; todo.updated updates it', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'todos', { conversationID: 'ses_demo_quick_start', todos: [{ content: '快速上手的计划', status: 'in_progress', priority: 'high' }] });
  await openSignedIn(page, backend, 'alice');
  await page.evaluate(async () => (await import('/js/chat.js')).switchConversation('ses_demo_weekly_report'));
  await until(page, () => document.querySelector('.im-todo-container .todo-current')?.textContent === '整理风险与阻塞项', null, { what: 'demo plan' });
  if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/plan.png` });
  await page.evaluate(async () => (await import('/js/chat.js')).switchConversation('grp_release_team'));
  await control(backend, 'fault', { method: 'GET', path: '/conversations/ses_demo_weekly_report/todos', delayMs: 900 });
  const late = requestSettled(page, 'GET', '/conversations/ses_demo_weekly_report/todos');
  await page.evaluate(async () => {
    const chat = await import('/js/chat.js');
    await chat.switchConversation('ses_demo_weekly_report');
    await chat.switchConversation('ses_demo_quick_start');
  });
  await until(page, () => document.querySelector('.im-todo-container .todo-current')?.textContent === '快速上手的计划', null, { what: 'plan of the open one' });
  await late;
  assert.deepEqual(await panel(page), { shown: true, current: '快速上手的计划' });

  const open = await openId(page);
  await control(backend, 'events/emit', { event: 'todo.updated', data: { sessionID: open, todos: [{ content: '新计划', status: 'pending' }] }, username: 'alice', kind: 'session' });
  await until(page, () => document.querySelector('.im-todo-container .todo-current')?.textContent === '新计划', null, { what: 'live update' });
  await control(backend, 'events/emit', { event: 'todo.updated', data: { sessionID: 'ses_demo_weekly_report', todos: [{ content: '别的会话', status: 'pending' }] }, username: 'alice', kind: 'session' });
  await control(backend, 'events/emit', { event: 'todo.updated', data: { sessionID: open, todos: [{ content: '新计划', status: 'completed' }] }, username: 'alice', kind: 'session' });
  await until(page, () => !document.querySelector('.im-todo-container .todo-panel-compact'), null, { what: 'finished plan hides' });
});

test('release notes: Escape closes them and acknowledges them, as the button does', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice', { orvel_changelog_seen: '0.0.53' });
  await until(page, () => document.querySelector('.changelog-overlay.changelog-visible'), null, { what: 'notes shown' });
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.changelog-overlay'), null, { what: 'closed by Escape' });
  assert.equal(await page.evaluate(() => localStorage.getItem('orvel_changelog_seen')), VERSION);
});

test('release notes: the built-in list is the program\'s', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const list = await page.evaluate(async () => (await import('/js/changelog.js')).CHANGELOG.map((e) => [e.version, e.date, e.items.length]));
  assert.deepEqual(list, RELEASES);
  assert.equal(list[0][0], VERSION, 'the newest entry is the program\'s version');
});

test('release notes: the unseen entries once; all when the stored version is unknown; every time when nothing can be stored', async (t) => {
  const shown = (page) => page.evaluate(() => [...document.querySelectorAll('.changelog-overlay .changelog-version')].map((v) => v.textContent));
  const close = async (page) => {
    await page.click('.changelog-overlay .changelog-btn');
    await until(page, () => !document.querySelector('.changelog-overlay'), null, { what: 'closed' });
  };
  await t.test('acknowledged 0.0.53: 0.0.55 and 0.0.54, then nothing after a reload', async (t) => {
    const { backend, page } = await setup(t);
    await openSignedIn(page, backend, 'alice', { orvel_changelog_seen: '0.0.53' });
    await until(page, () => document.querySelector('.changelog-overlay.changelog-visible'), null, { what: 'notes shown' });
    assert.deepEqual(await shown(page), ['v0.0.55', 'v0.0.54']);
    if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/changelog.png` });
    // Read in the click's own task: a slow test run must not let the dialog go first.
    const atClick = await page.evaluate(() => {
      document.querySelector('.changelog-overlay .changelog-btn').click();
      return localStorage.getItem('orvel_changelog_seen');
    });
    assert.equal(atClick, '0.0.53', 'not before the dialog has gone');
    await until(page, () => !document.querySelector('.changelog-overlay'), null, { what: 'closed' });
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_changelog_seen')), '0.0.55');
    await page.reload();
    await until(page, async () => (await import('/js/chat.js')).getSseClient().connected, null, { timeout: 30000, what: 'reloaded' });
    await frames(page, 4);
    assert.deepEqual(await shown(page), []);
    await page.click('#btn-changelog', { force: true }).catch(() => page.evaluate(() => document.getElementById('btn-changelog').click()));
    await until(page, () => document.querySelectorAll('.changelog-overlay .changelog-entry').length === 22, null, { what: 'all on request' });
  });
  await t.test('acknowledged 0.0.40 (not in the list): all 22', async (t) => {
    const { backend, page } = await setup(t);
    await openSignedIn(page, backend, 'alice', { orvel_changelog_seen: '0.0.40' });
    await until(page, () => document.querySelectorAll('.changelog-overlay .changelog-entry').length === 22, null, { what: 'all shown' });
    await close(page);
  });
  await t.test('storage that throws: shown at every sign-in', async (t) => {
    const { backend, page } = await setup(t);
    await page.addInitScript(() => {
      const get = Storage.prototype.getItem;
      const set = Storage.prototype.setItem;
      Storage.prototype.getItem = function (k) {
        if (k === 'orvel_changelog_seen') throw new Error('storage unavailable');
        return get.call(this, k);
      };
      Storage.prototype.setItem = function (k, v) {
        if (k === 'orvel_changelog_seen') throw new Error('storage unavailable');
        return set.call(this, k, v);
      };
    });
    await openSignedIn(page, backend, 'alice', { orvel_changelog_seen: null });
    await until(page, () => document.querySelectorAll('.changelog-overlay .changelog-entry').length === 22, null, { what: 'shown' });
    await close(page);
    await page.evaluate(async () => (await import('/js/chat.js')).auth.logout());
    await page.fill('#overlay-username', 'alice');
    await page.fill('#overlay-password', 'alice1234');
    await page.click('#overlay-btn-login');
    await until(page, () => document.querySelectorAll('.changelog-overlay .changelog-entry').length === 22, null, { timeout: 20000, what: 'shown again' });
  });
});
