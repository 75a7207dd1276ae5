// The controller's contexts and its life across sign-ins: at most 20 contexts (the oldest
// other than the open one dropped), one handler per managed type however often a member
// signs in, the stream closed at logout, the reopen of a member without conversations.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, streams } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

test('the 21st context drops the oldest one that is not open', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  const opened = await until(page, () => window.app.view.conversationID, null, { what: 'a conversation opened' });
  const s = await page.evaluate((open) => {
    const { chat } = window.app;
    // The open conversation's context is the only one so far and the oldest: 20 more make 21.
    const made = Array.from({ length: 20 }, (_, i) => `c${String(i).padStart(2, '0')}`);
    for (const id of made) chat.getOrCreateContext(id);
    const alive = made.filter((x) => chat.getOrCreateContext(x, false));
    return { open: Boolean(chat.getOrCreateContext(open, false)), made, alive, total: alive.length + 1 };
  }, opened);
  assert.equal(s.open, true, 'the open conversation keeps its context');
  assert.equal(s.total, 20);
  assert.deepEqual(s.alive, s.made.slice(1), 'the oldest created other than the open one went first');
});

test('after a logout and a second sign-in each managed event is handled once', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'connected' });
  await page.evaluate(() => window.app.bus('handover.created'));
  await page.evaluate(() => window.app.signOut());
  assert.equal(await page.evaluate(() => window.app.chat.getSseClient().connected), false);
  await until(null, async () => (await streams(backend)).open.filter((s) => s.kind === 'session').length === 0, null, { what: 'stream closed at logout' });
  // Nothing of the previous member is handled once the sign-in is over.
  await control(backend, 'events/emit', { event: 'handover.created', data: { id: 'h0' } });
  assert.equal(await page.evaluate(() => localStorage.getItem('orvel:cursor:__order__')), null, 'cursors cleared');

  await page.evaluate(() => window.app.signIn('alice', 'alice1234'));
  await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'connected again' });
  await control(backend, 'events/emit', { event: 'handover.created', data: { id: 'h1' }, username: 'alice' });
  await until(page, () => window.app.bus('handover.created') >= 1, null, { what: 'delivered' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => window.app.bus('handover.created')), 1);
  // The live view of the second sign-in holds exactly one handler per type as well.
  assert.equal(await page.evaluate(() => window.app.chat.getSseClient().handlers.get('part-updated').length), 2, 'the controller and the one view');
});

test('a member without conversations gets a blank agent conversation', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'dave');
  const s = await page.evaluate(() => ({
    open: window.app.view.conversationID,
    shown: window.app.view.container.style.display,
    title: window.app.view.refs.title.textContent,
    empty: document.getElementById('conversation-list').textContent,
  }));
  assert.deepEqual(s, { open: null, shown: 'flex', title: '新建会话', empty: '暂无会话' });
  await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'stream for member events' });
});

test('relay orders and the relay id on the session stream do not reach the bus', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  await until(page, () => window.app.chat.getSseClient().connected, null);
  await page.evaluate(() => {
    window.app.bus('connId');
    window.app.bus('mcp.bridge.request');
    window.app.bus('workspace.changed');
  });
  for (const event of ['connId', 'mcp.bridge.request', 'workspace.changed']) {
    await control(backend, 'events/emit', { event, data: { id: 'x' }, username: 'alice', kind: 'session' });
  }
  await until(page, () => window.app.bus('workspace.changed') === 1, null, { what: 'ordinary type republished' });
  assert.deepEqual(await page.evaluate(() => [window.app.bus('connId'), window.app.bus('mcp.bridge.request')]), [0, 0]);
});

test('a blank agent conversation reads "新建会话", has the agent look and takes the focus', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  // From a member chat, whose look the blank conversation must not keep.
  await page.evaluate(() => window.app.chat.switchConversation('grp_release_team'));
  await until(page, () => window.app.view.conversationID === 'grp_release_team', null, { what: 'group open' });
  await page.evaluate(() => window.app.chat.createSession());
  const s = await page.evaluate(() => ({
    title: window.app.view.container.querySelector('.im-chat-title').textContent,
    kind: window.app.view.container.getAttribute('data-kind'),
    focused: document.activeElement === window.app.view.refs.input,
  }));
  assert.deepEqual(s, { title: '新建会话', kind: 'ai', focused: true });
});

// The backend names a new conversation with its title event, which may come while the answer
// that names the conversation to the page is still on its way, or after it.
for (const order of ['before', 'after']) {
  test(`a conversation created by its first message shows its title in the header, the title ${order} the answer`, async (t) => {
    const { backend, page } = await setup(t);
    await control(backend, 'agent/script', { delayMs: 2, reasoning: false, tools: [], deltas: 2, answer: '好的', todos: [], suggestions: [] });
    const first = '请把这周的工作进展整理成一份周报，列出完成的事项、遇到的问题和下周的计划';
    const title = '周报整理';
    const header = () => ({ title: window.app.view.refs.title.textContent, subtitle: window.app.view.refs.subtitle.textContent });
    const titleEvent = (sessionID, filter) => control(backend, 'events/emit', { event: 'session.title-updated', data: { sessionID, title }, ...filter });
    // Dave has no conversation: he signs in to a blank one.
    await signedIn(page, backend, 'dave');
    assert.equal(await page.evaluate(() => window.app.view.refs.title.textContent), '新建会话');
    let created = null;
    await page.route('**/conversations/web-chat', async (route) => {
      const response = await route.fetch();
      created = (await response.json()).sessionID;
      if (order === 'before') {
        assert.ok((await titleEvent(created, { username: 'dave' })).body.delivered >= 1, 'the blank page hears the title');
        // A later event on the same stream tells that the page has taken the title in.
        const seen = await page.evaluate(() => window.app.bus('workspace.changed'));
        await control(backend, 'events/emit', { event: 'workspace.changed', data: {}, username: 'dave' });
        await until(page, (n) => window.app.bus('workspace.changed') > n, seen, { what: 'title event handled' });
      }
      await route.fulfill({ response });
    });
    await page.click('.im-input');
    await page.keyboard.type(first);
    await page.keyboard.press('Enter');
    const id = await until(page, () => window.app.view.conversationID, null, { what: 'conversation adopted' });
    assert.equal(id, created);
    const short = `${id.slice(0, 4)}...${id.slice(-4)}`;
    if (order === 'after') {
      // Until the backend names it, the header reads the first message's opening words.
      assert.deepEqual(await page.evaluate(header), { title: first.slice(0, 30), subtitle: short });
      await until(null, async () => (await streams(backend)).open.some((s) => s.sessionID === id), null, { what: 'stream of the new conversation' });
      assert.equal((await titleEvent(id, { sessionID: id })).body.delivered, 1);
    }
    await until(page, (want) => window.app.view.refs.title.textContent === want, title, { what: 'title in the header' });
    // The catch-up of the new conversation does not bring the blank look back.
    await until(page, (cid) => !window.app.chat.getOrCreateContext(cid, false)?.isCatchingUp && window.app.view.pendingByClientId.size === 0, id, { what: 'caught up' });
    assert.deepEqual(await page.evaluate(header), { title, subtitle: short });
  });
}
