// The main road of a conversation: sign in, the list, the last conversation opened, a prompt
// posted, the answer streaming in part by part; the finished turn looks as it does when the
// same conversation is rendered from its history.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_live_main';

async function freshConversation(backend, id = CID, script = {}) {
  await control(backend, 'conversations', { record: { id, kind: 'ai', title: '直播测试', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(backend, 'agent/script', { conversationID: id, delayMs: 5, ...script });
}

// What the finished last turn shows, without times or generated ids.
function lastTurnShape() {
  const list = window.app.view.listEl;
  const rows = [...list.children].filter((n) => n.classList.contains('im-message-row'));
  const row = rows[rows.length - 1];
  const group = row.querySelector('.steps-group');
  return {
    user: rows[rows.length - 2].querySelector('.im-bubble').textContent.trim(),
    groupStatus: group ? group.querySelector('.steps-group-status').textContent : null,
    steps: group ? [...group.querySelectorAll('.turn-step')].map((s) => s.querySelector('.step-label').textContent) : [],
    stepParts: group ? [...group.querySelectorAll('.turn-step [data-part-id]')].map((p) => p.className) : [],
    answer: [...row.querySelectorAll(':scope .message-body > .text-part')].map((p) => p.innerHTML),
    actions: Boolean(row.querySelector('.message-actions')),
    running: list.querySelectorAll('.is-running').length,
  };
}

test('a prompt streams its answer live, and the closed turn matches its history rendering', async (t) => {
  const { backend, page } = await setup(t);
  await freshConversation(backend, CID, { delayMs: 40 });
  await signedIn(page, backend, 'alice');
  // The newest conversation of the list is opened.
  await until(page, (id) => window.app.view.conversationID === id, CID, { what: 'conversation opened' });
  assert.ok(await page.$(`.conversation-item.active[data-conversation-id="${CID}"]`));
  await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'stream connected' });

  // Watch the answer grow: record the answer text length at every change.
  await page.evaluate(() => {
    window.__lengths = [];
    new MutationObserver(() => {
      const parts = window.app.view.listEl.querySelectorAll('.text-part');
      const last = parts[parts.length - 1];
      if (last) window.__lengths.push(last.textContent.length);
    }).observe(window.app.view.listEl, { childList: true, subtree: true });
  });
  const token = await pageToken(page);
  const sent = await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token, body: { text: '检查部署脚本' } });
  assert.equal(sent.status, 200);

  await until(page, () => window.app.view.listEl.querySelector('.message-actions') && !window.app.view.streamingWrapper, null, { timeout: 15000, what: 'turn closed' });
  // The answer is shown again at most once per frame, so how many steps the member sees
  // depends on the frame rate; it must grow before the turn closes, not appear at once.
  const lengths = await page.evaluate(() => window.__lengths);
  // The answer's last text may still be drawn in a slice after its turn has closed.
  await page.evaluate(() => window.app.view.render.whenIdle());
  assert.ok(new Set(lengths).size >= 3, `the answer grew in parts: ${[...new Set(lengths)].join(', ')}`);

  const live = await page.evaluate(lastTurnShape);
  assert.equal(live.user, '检查部署脚本');
  assert.equal(live.groupStatus, '1 step completed');
  assert.deepEqual(live.steps, ['Step 1']);
  assert.equal(live.stepParts.length, 2, 'reasoning and the tool in the step');
  assert.equal(live.answer.length, 1);
  assert.match(live.answer[0], /<table>/);
  assert.match(live.answer[0], /<h2[^>]*>部署检查结果/);
  assert.ok(live.actions);
  assert.equal(live.running, 0);
  // The suggestions of the run sit under the answer, before the actions row.
  const order = await page.evaluate(() => {
    const rows = [...window.app.view.listEl.querySelectorAll('.im-message-row')];
    return [...rows[rows.length - 1].querySelector('.message-body').children].map((c) => c.className.split(' ')[0]);
  });
  assert.deepEqual(order.slice(-2), ['suggestion-list', 'message-actions']);

  // The same conversation rendered from its history in a new page.
  await page.reload();
  await page.waitForFunction(() => window.__fixtureReady === true);
  await page.evaluate(() => window.app.signIn('alice', 'alice1234'));
  await until(page, () => window.app.view.listEl.querySelector('.message-actions'), null, { what: 'history rendered' });
  const history = await page.evaluate(lastTurnShape);
  assert.deepEqual(live, history);
});

test('a conversation of the list opens on click; parts of another conversation are not rendered', async (t) => {
  const { backend, page } = await setup(t);
  await freshConversation(backend);
  await signedIn(page, backend, 'alice');
  await until(page, (id) => window.app.view.conversationID === id, CID);
  await page.click('.conversation-item[data-conversation-id="ses_demo_quick_start"]');
  await until(page, () => window.app.view.conversationID === 'ses_demo_quick_start', null, { what: 'switched' });
  // The history is fully rendered and the stream points at the opened conversation before the
  // other conversation gets a message: an event sent while the stream is re-pointed is not
  // delivered to this page.
  await until(page, () => {
    const view = window.app.view;
    const sse = window.app.chat.getSseClient();
    return view.listEl.children.length > 0 && view._batchRafId === null && view._historyDoneRafId === null
      && sse.params.sessionID === 'ses_demo_quick_start' && sse.eventSource && sse.eventSource.readyState === EventSource.OPEN;
  }, null, { what: 'history rendered and stream re-pointed' });
  const before = await page.evaluate(() => window.app.view.listEl.innerHTML);
  const token = await pageToken(page);
  await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token, body: { text: '你好' } });
  // The other conversation moves to the top of today, unread.
  await until(page, (id) => {
    const items = [...document.querySelectorAll('.conversation-group[data-group="today"] .conversation-item')];
    return items[0] && items[0].dataset.conversationId === id && items[0].querySelector('.conversation-unread-dot');
  }, CID, { timeout: 10000, what: 'activity moved the conversation' });
  await until(page, () => window.app.chat.getOrCreateContext('ses_live_main', false)?.messageMap.size >= 2, null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => window.app.view.listEl.innerHTML), before);
});
