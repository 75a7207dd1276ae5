// A prompt sent while the agent still answers the one before: both turns end as a fresh
// history open of the conversation renders them, whether the stream stays up or is cut, and
// whether the second prompt's send is answered at once or held.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_overlap';
const SCRIPT = {
  delayMs: 8,
  reasoning: '先读取部署脚本。',
  tools: [{ tool: 'bash', input: { cmd: 'bash deploy.sh --dry-run' }, output: 'ok' }],
  answer: '## 部署检查结果\n\n- 脚本可以运行\n- 缺少回滚步骤\n\n| 检查项 | 结果 |\n| --- | --- |\n| 语法 | 通过 |\n\n需要我补上回滚吗？',
  deltas: 80,
  finish: 'stop',
  todos: [],
  suggestions: ['补上回滚'],
  tokens: 4000,
};

async function conversation(backend, script) {
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: CID, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(backend, 'agent/script', { conversationID: CID, ...script });
}

// Every row of the list, with what differs between a live and a history render left out.
function listDom() {
  const list = window.app.view.listEl;
  const rows = [...list.querySelectorAll('.im-message-row, .im-time-separator')].filter((n) => !n.parentElement.closest('.im-message-row'));
  return rows.map((n) => {
    const c = n.cloneNode(true);
    for (const g of c.querySelectorAll('.steps-group')) g.removeAttribute('id');
    for (const t of c.querySelectorAll('.im-time')) t.textContent = '';
    for (const s of c.querySelectorAll('.suggestion-list')) s.remove();
    return c.outerHTML;
  });
}

const runs = async (backend) => (await api(backend, '/__test/agent/runs')).body;

function send(page, text) {
  return page.evaluate((t) => {
    window.app.view.refs.input.value = t;
    window.app.view.refs.sendBtn.click();
  }, text);
}

// Run events, counted from 1: the run status, the step (created, four reasoning and three
// tool updates, completed), the answer created, its 80 parts, the suggestions, its completion.
const HELD = 25; // the first run is held here, inside its answer, while the second prompt is sent
const ANSWER_PART = (n) => 11 + n;
const COMPLETED = 93;

// `first` and `second` are added to the script of each run; `hold` delays requests of the page.
const CASES = [
  { name: 'no cut' },
  { name: 'two quick sends', quick: true },
  { name: 'two quick sends, the first send answered late', quick: true, hold: [{ method: 'POST', path: `/conversations/${CID}/chat`, delayMs: 300 }] },
  { name: 'the second send answered late', hold: [{ method: 'POST', path: `/conversations/${CID}/chat`, delayMs: 400 }] },
  { name: 'a cut in the first answer after the second prompt', first: { cutAfter: HELD + 5 } },
  { name: 'a cut at the first answer\'s completion', first: { cutAfter: COMPLETED } },
  { name: 'a cut in the first answer with a slow catch-up', first: { cutAfter: HELD + 5 }, hold: [{ method: 'GET', path: `/conversations/${CID}/messages`, delayMs: 300 }] },
  { name: 'a cut at the second run\'s first part', second: { cutAfter: 3 } },
  { name: 'a cut in the second answer', second: { cutAfter: ANSWER_PART(40) } },
  { name: 'cuts in both answers', first: { cutAfter: ANSWER_PART(60) }, second: { cutAfter: ANSWER_PART(20) } },
];

function turnState() {
  const view = window.app.view;
  const list = view.listEl;
  return {
    prompts: [...list.querySelectorAll('.im-message-row.mine .im-bubble')].map((r) => r.textContent.trim()),
    streaming: list.querySelectorAll('[id^="msg-streaming"]').length,
    actions: list.querySelectorAll('.message-actions').length,
    suggestions: list.querySelectorAll('.suggestion-list').length,
    dots: list.querySelectorAll('.blinking-dot').length,
    running: list.querySelectorAll('.is-running').length,
    pending: view.pendingByClientId.size,
    stop: view.refs.stopBtn.style.display !== 'none',
  };
}

const settled = () => {
  const { chat, view } = window.app;
  const ctx = chat.getOrCreateContext(view.conversationID, false);
  return chat.getSseClient().connected && ctx && !ctx.isCatchingUp && !view._catchingUp && !view.streamingWrapper
    && view.listEl.querySelectorAll('.message-actions').length >= 1 && view.refs.stopBtn.style.display === 'none';
};

test('a prompt sent during an answer: both turns end as the history renders them', async (t) => {
  const { backend, browser } = await setup(t);
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await control(backend, 'reset');
      // Quick sends reach the agent before its first message; the other prompt comes in the
      // middle of the first answer.
      await conversation(backend, { ...SCRIPT, pauseAfter: c.quick ? 1 : HELD, ...(c.first || {}) });
      const page = await browser.newPage();
      await signedIn(page, backend, 'alice');
      await until(page, (cid) => window.app.view.conversationID === cid && !window.app.view._catchingUp && window.app.chat.getSseClient().connected, CID, { what: 'open' });
      for (const f of c.hold || []) await control(backend, 'fault', { ...f, times: 1 });
      const token = await pageToken(page);
      const storedPrompts = async () => (await api(backend, `/conversations/${CID}/messages?after=`, { token })).body.filter((m) => m.role === 'user').length;
      if (c.quick) {
        await page.evaluate(() => {
          for (const text of ['先发 1', '紧接着 2']) {
            window.app.view.refs.input.value = text;
            window.app.view.refs.sendBtn.click();
          }
        });
      } else {
        await send(page, '先发 1');
        await until(null, async () => (await runs(backend))[0]?.state === 'paused', null, { what: 'first run held' });
        await send(page, '流中再发 1');
      }
      await until(null, async () => (await storedPrompts()) === 2, null, { what: 'both prompts stored' });
      // The second run takes its script when it starts, after the first one.
      await control(backend, 'agent/script', { conversationID: CID, ...SCRIPT, ...(c.second || {}) });
      await control(backend, 'agent/resume', { conversationID: CID });
      await until(null, async () => {
        const r = await runs(backend);
        return r.length === 2 && r.every((x) => x.state === 'done');
      }, null, { timeout: 30000, what: 'both runs done' });
      await until(page, settled, null, { timeout: 15000, what: 'turns closed' });
      // The answer's last text may still be drawn in a slice after its turn has closed.
      await page.evaluate(() => window.app.view.render.whenIdle());
      const live = await page.evaluate(listDom);
      const state = await page.evaluate(turnState);

      const fresh = await browser.newPage();
      await signedIn(fresh, backend, 'alice');
      await until(fresh, (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null && window.app.view.listEl.querySelectorAll('.message-actions').length === 2, CID, { what: 'history open' });
      const history = await fresh.evaluate(listDom);
      await fresh.close();
      await page.close();

      assert.deepEqual(live, history);
      const prompts = c.quick ? ['先发 1', '紧接着 2'] : ['先发 1', '流中再发 1'];
      assert.deepEqual(state, { prompts, streaming: 0, actions: 2, suggestions: 2, dots: 0, running: 0, pending: 0, stop: false });
    });
  }
});
