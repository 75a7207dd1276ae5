// Live messages and turns on the real page against the stand-in: what the stream showed comes
// back from the controller's cache as the history renders it, a stopped turn stays closed,
// assistant messages of member chats are shown, and a member's own message opens its time
// slot.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, streams, until } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

const CID = 'ses_turns';
const GROUP = 'grp_release_team';

async function agentConversation(backend, script) {
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: '轮次', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(backend, 'agent/script', { conversationID: CID, delayMs: 5, reasoning: false, tools: [], answer: '好的。', deltas: 1, ...script });
}

const opened = (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null;
// Open, with the stream following it and caught up: events sent from now on are shown.
const live = (cid) => {
  const sse = window.app.chat.getSseClient();
  return window.app.view.conversationID === cid && window.app.view._batchRafId === null && sse.connected && sse.params.sessionID === cid && !window.app.view._catchingUp;
};
const rowHtml = (id) => document.getElementById(`msg-${id}`)?.outerHTML || null;

// Waits until the page shows `cid` with the backend's stream for it open and caught up.
async function liveOn(page, backend, cid) {
  await until(null, async () => (await streams(backend)).open.some((x) => x.kind === 'session' && x.sessionID === cid), null, { what: `stream of ${cid}` });
  await until(page, live, cid, { what: `${cid} open` });
}

async function reopenFromCache(page, cid) {
  await page.evaluate(() => window.app.chat.switchConversation('ses_demo_quick_start'));
  await page.evaluate((id) => window.app.chat.switchConversation(id), cid);
  await until(page, opened, cid, { what: 'reopened from the cache' });
}

// A message as a member of the group sends it with a shared card: stored as the history keeps
// it, published as the stream carries it (the text and the card beside the message).
async function cardMessage(backend) {
  const id = 'msg_zzzz_card';
  const card = { id: 'prt_zzzz_card', messageID: id, cardType: 'note', sourceApp: 'notes', sourceAppDisplayName: '笔记', title: '上线清单', subtitle: '共 3 项', payload: { noteId: 'n-7' }, actions: [{ label: '导入' }] };
  const head = { id, sessionID: GROUP, conversationID: GROUP, role: 'user', senderID: 'u-bob', source: { channel: 'web', externalUserID: 'u-bob', displayName: 'bob' }, time: { created: Date.now() }, text: '看看这个清单' };
  await control(backend, `conversations/${GROUP}/items`, { items: [{ ...head, parts: [{ id: 'prt_zzzz_text', messageID: id, sessionID: GROUP, type: 'text', text: head.text }, { ...card, type: 'card' }] }] });
  await control(backend, 'events/emit', { event: 'message-created', data: { message: head, text: head.text, card }, username: 'alice' });
  return id;
}

const LIVE = [
  {
    name: 'the member\'s own prompt in an agent conversation',
    cid: CID,
    async send(backend, page) {
      await page.fill('.im-input', '整理一下周报');
      await page.click('.im-send-btn');
      await until(page, () => window.app.view.listEl.querySelector('.message-actions'), null, { timeout: 10000, what: 'answer' });
      return page.evaluate(() => [...window.app.view.listEl.querySelectorAll('.im-message-row.mine')].pop().dataset.messageId);
    },
  },
  {
    name: 'a group message with a shared card',
    cid: GROUP,
    async send(backend, page) {
      const id = await cardMessage(backend);
      await until(page, (m) => document.getElementById(`msg-${m}`), id, { what: 'live row' });
      return id;
    },
  },
];

for (const c of LIVE) {
  test(`a live message reopened from the cache reads as the history renders it: ${c.name}`, async (t) => {
    const { backend, browser, page } = await setup(t);
    await agentConversation(backend, {});
    await signedIn(page, backend, 'alice');
    if (c.cid !== CID) await page.evaluate((id) => window.app.chat.switchConversation(id), c.cid);
    await liveOn(page, backend, c.cid);
    const id = await c.send(backend, page);
    await reopenFromCache(page, c.cid);
    const cached = await page.evaluate(rowHtml, id);

    const fresh = await browser.newPage();
    await signedIn(fresh, backend, 'alice');
    await fresh.evaluate((cid) => window.app.chat.switchConversation(cid), c.cid);
    await until(fresh, opened, c.cid, { what: 'history open' });
    const history = await fresh.evaluate(rowHtml, id);
    assert.ok(history, 'the history shows the message');
    assert.equal(cached, history);
  });
}

test('after a stop the next prompt starts a turn of its own', async (t) => {
  const { backend, page } = await setup(t);
  await agentConversation(backend, { delayMs: 400, reasoning: '先看看。', tools: [{ tool: 'bash', input: { cmd: 'sleep 9' }, output: 'ok' }], deltas: 4 });
  await signedIn(page, backend, 'alice');
  await until(page, live, CID, { what: 'open' });
  page.on('dialog', (d) => d.accept());
  await page.fill('.im-input', '跑一个很慢的任务');
  await page.click('.im-send-btn');
  await until(page, () => window.app.view.listEl.querySelector('.turn-step') && window.app.view.refs.stopBtn.style.display !== 'none', null, { timeout: 10000, what: 'running step' });
  await page.click('.im-stop-btn');
  await until(page, () => window.app.view.refs.stopBtn.style.display === 'none', null, { timeout: 10000, what: 'stopped' });
  await control(backend, 'agent/script', { conversationID: CID, delayMs: 5, reasoning: false, tools: [], answer: '第二个回答。', deltas: 2 });
  await page.fill('.im-input', '换个简单的');
  await page.click('.im-send-btn');
  await until(page, () => [...document.querySelectorAll('.message-actions')].some((a) => a.parentElement.textContent.includes('第二个回答')), null, { timeout: 10000, what: 'second answer' });
  const s = await page.evaluate(() => {
    const rows = [...window.app.view.listEl.children].filter((n) => n.matches('.im-message-row'));
    const texts = rows.map((r) => (r.matches('.mine') ? 'prompt:' : 'agent:') + (r.querySelector('.markdown-body:not(.steps-group *)')?.textContent.trim() || ''));
    const stopped = rows.find((r) => r.querySelector('.steps-group'));
    return {
      texts: texts.slice(-4),
      stoppedDots: stopped.querySelectorAll('.steps-group-summary .blinking-dot').length,
      stoppedStatus: stopped.querySelector('.steps-group-status').textContent,
      running: window.app.view.listEl.querySelectorAll('.is-running').length,
    };
  });
  assert.deepEqual(s.texts, ['prompt:跑一个很慢的任务', 'agent:', 'prompt:换个简单的', 'agent:第二个回答。']);
  assert.equal(s.stoppedDots, 0, 'the stopped steps group is still');
  assert.match(s.stoppedStatus, /^1 step completed$/);
  assert.equal(s.running, 0);
});

test('a live assistant message in a group chat is shown', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  await page.evaluate((id) => window.app.chat.switchConversation(id), GROUP);
  await liveOn(page, backend, GROUP);
  const msg = { id: 'msg_zzzz_bot', sessionID: GROUP, conversationID: GROUP, role: 'assistant', time: { created: Date.now() }, source: { channel: 'web', displayName: 'Orvel' } };
  await control(backend, 'events/emit', { event: 'message-created', data: { message: msg, text: '构建已完成，可以发布。' }, username: 'alice' });
  const text = await until(page, () => document.getElementById('msg-msg_zzzz_bot')?.textContent, null, { what: 'assistant row' });
  assert.match(text, /构建已完成，可以发布。/);
});

test('the time separator goes before the member\'s own message, not after it', async (t) => {
  const { backend, page } = await setup(t);
  const old = Date.now() - 3 * 3600000;
  const base = { sessionID: CID, conversationID: CID, time: { created: old } };
  await agentConversation(backend, { answer: '下午好，有什么要做的？' });
  await control(backend, `conversations/${CID}/items`, {
    items: [
      { ...base, id: 'msg_0000_prompt', role: 'user', senderID: 'u-alice', source: { channel: 'web' }, parts: [{ type: 'text', text: '早' }] },
      { ...base, id: 'msg_0001_answer', role: 'assistant', finish: 'stop', parts: [{ id: 'prt_0001', type: 'text', text: '早上好。', isFinishMessage: true }] },
    ],
  });
  await signedIn(page, backend, 'alice');
  await until(page, live, CID, { what: 'open' });
  await page.fill('.im-input', '下午好');
  await page.click('.im-send-btn');
  await until(page, () => window.app.view.listEl.lastElementChild?.querySelector('.message-actions'), null, { timeout: 10000, what: 'answer' });
  const kinds = await page.evaluate(() => [...window.app.view.listEl.children].map((n) => (n.matches('.time-separator') ? 'separator' : n.matches('.mine') ? 'mine' : 'agent')));
  assert.deepEqual(kinds, ['separator', 'mine', 'agent', 'separator', 'mine', 'agent']);
});
