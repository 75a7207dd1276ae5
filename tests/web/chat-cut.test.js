// A session stream cut right after any event of a run: the reconnect's catch-up ends the turn
// exactly as a fresh history open of the conversation renders it (no part lost or doubled,
// the steps group closed, no running dot, the stop button gone), with the actions row and the
// suggestions under the answer. The run goes on while the catch-up fetch is still under way,
// so live events race the caught-up snapshot.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, streams, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_cut';
const SCRIPT = {
  delayMs: 15,
  reasoning: '先读取部署脚本，再做一次演练。',
  tools: [{ tool: 'bash', input: { cmd: 'bash deploy.sh --dry-run' }, output: 'dry run finished' }],
  answer: '## 结果\n\n- 脚本可以运行\n- 缺少回滚步骤\n\n| 项 | 结果 |\n| --- | --- |\n| 语法 | 通过 |\n\n需要我补上回滚吗？',
  deltas: 8,
  finish: 'stop',
  todos: [{ id: 't1', content: '检查部署脚本', status: 'completed' }],
  suggestions: ['补上回滚', '生成清单'],
  tokens: 5000,
};

async function conversation(backend, id, script) {
  await control(backend, 'conversations', { record: { id, kind: 'ai', title: id, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(backend, 'agent/script', { conversationID: id, ...script });
}

// The event names of one uncut run of the script, in order.
async function eventsOfOneRun(backend, script = {}) {
  const probe = 'ses_cut_probe';
  await conversation(backend, probe, { ...SCRIPT, ...script, delayMs: 0 });
  const { accessToken } = await login(backend, 'alice', 'alice1234');
  await api(backend, `/conversations/${probe}/messages`, { method: 'POST', token: accessToken, body: { text: '探测' } });
  const runs = await until(null, async () => {
    const list = (await api(backend, '/__test/agent/runs')).body;
    return list.length && list[0].state === 'done' && list;
  }, null, { what: 'probe run' });
  await control(backend, 'reset');
  return runs[0].events;
}

const lastIndex = (events, name) => events.lastIndexOf(name) + 1;
const answerParts = (events) => {
  const start = events.indexOf('message-created', events.indexOf('message-created') + 1);
  return events.map((e, i) => (i > start && e === 'part-updated' ? i + 1 : 0)).filter(Boolean);
};

// Where the stream is cut (the number of run events delivered before it), and how many
// events of the run are published while the stream is away.
const CUTS = [
  { name: 'the run status', at: (ev) => ev.indexOf('session-status') + 1, lost: 2 },
  { name: 'the first message created', at: (ev) => ev.indexOf('message-created') + 1, lost: 2 },
  { name: 'the first part', at: (ev) => ev.indexOf('part-updated') + 1, lost: 2 },
  { name: 'the step completion', at: (ev) => ev.indexOf('message-completed') + 1, lost: 2 },
  { name: 'the answer message created', at: (ev) => ev.indexOf('message-created', ev.indexOf('message-created') + 1) + 1, lost: 1 },
  { name: 'a middle part of the answer', at: (ev) => answerParts(ev)[Math.floor(answerParts(ev).length / 2)], lost: 2 },
  { name: 'the last part of the answer', at: (ev) => answerParts(ev).at(-1), lost: 1 },
  { name: 'the answer completion', at: (ev) => lastIndex(ev, 'message-completed'), lost: 1 },
];

// The turn from the member's prompt to the end of the list, with what legitimately differs
// between a live and a history render left out: clock-made group ids, the shown clock time,
// and the suggestions (which only the stream carries).
function turnDom() {
  const list = window.app.view.listEl;
  const prompts = [...list.children].filter((n) => n.matches('.im-message-row.mine'));
  const start = prompts.at(-1);
  const nodes = [];
  for (let n = start; n; n = n.nextElementSibling) nodes.push(n.cloneNode(true));
  return nodes.map((n) => {
    for (const g of n.querySelectorAll('.steps-group')) g.removeAttribute('id');
    for (const t of n.querySelectorAll('.im-time')) t.textContent = '';
    for (const s of n.querySelectorAll('.suggestion-list')) s.remove();
    return n.outerHTML;
  });
}

function turnState() {
  const view = window.app.view;
  const list = view.listEl;
  return {
    suggestions: [...list.querySelectorAll('.suggestion-list .suggestion-item')].map((b) => b.textContent),
    actions: list.querySelectorAll('.message-actions').length,
    dots: list.querySelectorAll('.blinking-dot').length,
    running: list.querySelectorAll('.is-running').length,
    stop: view.refs.stopBtn.style.display !== 'none',
    group: list.querySelector('.steps-group-status')?.textContent,
  };
}

const settled = (cid) => {
  const { chat, view } = window.app;
  const ctx = chat.getOrCreateContext(cid, false);
  return chat.getSseClient().connected && ctx && !ctx.isCatchingUp && !view._catchingUp && !view.streamingWrapper && view.listEl.querySelector('.message-actions');
};

test('a stream cut after any event of a run ends the turn as the history renders it', async (t) => {
  const { backend, browser } = await setup(t);
  const events = await eventsOfOneRun(backend);
  for (const cut of CUTS) {
    await t.test(`cut after ${cut.name}`, async () => {
      await control(backend, 'reset');
      const at = cut.at(events);
      assert.ok(at > 0, `the run has ${cut.name}`);
      await conversation(backend, CID, { ...SCRIPT, cutAfter: at, pauseAfter: Math.min(at + cut.lost, events.length) });
      const page = await browser.newPage();
      await signedIn(page, backend, 'alice');
      await until(page, (cid) => window.app.view.conversationID === cid && !window.app.view._catchingUp, CID, { what: 'open' });
      // The catch-up after the reconnect is slow, so the rest of the run arrives meanwhile.
      await control(backend, 'fault', { method: 'GET', path: `/conversations/${CID}/messages`, delayMs: 300, times: 1 });
      await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token: await pageToken(page), body: { text: '检查部署脚本' } });
      await until(page, () => !window.app.chat.getSseClient().connected, null, { timeout: 10000, what: 'stream cut' });
      await until(page, () => window.app.chat.getSseClient().connected, null, { timeout: 15000, what: 'reconnected' });
      await control(backend, 'agent/resume', { conversationID: CID });
      await until(null, async () => (await api(backend, '/__test/agent/runs')).body[0].state === 'done', null, { timeout: 15000, what: 'run done' });
      await until(page, settled, CID, { timeout: 15000, what: 'turn closed' });
      // The last events of the run may still be on their way.
      await until(page, () => window.app.view.refs.stopBtn.style.display === 'none', null, { what: 'stop button gone' });
      // The answer's last text may still be drawn in a slice after its turn has closed.
      await page.evaluate(() => window.app.view.render.whenIdle());
      const live = await page.evaluate(turnDom);
      const state = await page.evaluate(turnState);

      const fresh = await browser.newPage();
      await signedIn(fresh, backend, 'alice');
      await until(fresh, (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null && window.app.view.listEl.querySelector('.message-actions'), CID, { what: 'history open' });
      const history = await fresh.evaluate(turnDom);
      await fresh.close();
      await page.close();

      assert.deepEqual(live, history);
      assert.deepEqual(state, { suggestions: SCRIPT.suggestions, actions: 1, dots: 0, running: 0, stop: false, group: '1 step completed' });
    });
  }
});

test('several cuts during a long answer neither lose nor double a part', async (t) => {
  const { backend, browser } = await setup(t);
  const deltas = 100;
  const events = await eventsOfOneRun(backend, { deltas });
  const parts = answerParts(events);
  await conversation(backend, CID, { ...SCRIPT, delayMs: 100, deltas, cutAfter: [parts[5], parts[35], parts[65], parts[95]] });
  const page = await browser.newPage();
  await signedIn(page, backend, 'alice');
  await until(page, (cid) => window.app.view.conversationID === cid && !window.app.view._catchingUp, CID, { what: 'open' });
  await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token: await pageToken(page), body: { text: '写一份长报告' } });
  await until(null, async () => (await api(backend, '/__test/agent/runs')).body[0]?.state === 'done', null, { timeout: 40000, what: 'run done' });
  await until(page, settled, CID, { timeout: 15000, what: 'turn closed' });
  await until(page, () => window.app.view.refs.stopBtn.style.display === 'none', null, { timeout: 15000, what: 'stop button gone' });
  await page.evaluate(() => window.app.view.render.whenIdle());
  const live = await page.evaluate(turnDom);
  const fresh = await browser.newPage();
  await signedIn(fresh, backend, 'alice');
  await until(fresh, (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null && window.app.view.listEl.querySelector('.message-actions'), CID, { what: 'history open' });
  assert.deepEqual(live, await fresh.evaluate(turnDom));
  assert.ok((await streams(backend)).opened.filter((s) => s.kind === 'session').length >= 4, 'the stream came back after the cuts');
});

// The member stops the agent in the middle of its answer (mid-table) or while a tool runs: the
// turn ends as it stands, marked as stopped, with its steps group closed, and it looks the same
// when the conversation is opened again, from the controller's memory or from a fresh history
// load.
test('a stopped answer ends as the history renders it', async (t) => {
  const { backend, browser } = await setup(t);
  const cid = 'ses_demo_quick_start';
  const answer = '## 部署检查结果\n\n- 脚本可以运行\n\n| 检查项 | 结果 |\n| --- | --- |\n| 语法 | 通过 |\n\n需要补上回滚吗？';
  const cut = answer.indexOf('| 检查项') + '| 检查项'.length;
  // One character an event; before the answer's parts come the run status, the step's message,
  // its four reasoning and three tool events (pending, running, done), its completion and the
  // answer's message.
  const STOPS = [
    { name: 'in the middle of a table of the answer', pauseAfter: 11 + cut, shows: '| 检查项' },
    { name: 'while a tool runs', pauseAfter: 8, shows: '执行命令' },
  ];
  for (const stop of STOPS) {
    await t.test(stop.name, async () => {
      await control(backend, 'reset');
      await control(backend, 'agent/script', {
        conversationID: cid, ...SCRIPT, delayMs: 2, answer, deltas: answer.length, suggestions: [], todos: [], pauseAfter: stop.pauseAfter,
      });
      const page = await browser.newPage();
      page.on('dialog', (d) => d.accept());
      await signedIn(page, backend, 'alice');
      const shown = (id) => {
        const { chat, view } = window.app;
        const ctx = chat.getOrCreateContext(id, false);
        return view.conversationID === id && view._batchRafId === null && chat.getSseClient().connected && !(ctx && ctx.isCatchingUp) && !view.refs.input.disabled;
      };
      await page.evaluate((id) => window.app.chat.switchConversation(id), cid);
      await until(page, shown, cid, { what: 'open' });
      await page.fill('.im-input', '再来一次，这次请详细一点');
      await page.press('.im-input', 'Enter');
      await until(null, async () => (await api(backend, '/__test/agent/runs')).body.at(-1)?.state === 'paused', null, { what: 'run held' });
      await until(page, (text) => window.app.view.listEl.lastElementChild.textContent.includes(text), stop.shows, { what: 'the run shown so far' });
      await page.click('.im-stop-btn');
      await until(page, () => window.app.view.refs.stopBtn.style.display === 'none' && !window.app.view.streamingWrapper
        && window.app.view.listEl.lastElementChild.querySelector('.message-actions'), null, { what: 'turn closed' });
      const live = await page.evaluate(turnDom);
      // The answer's row: its mark, its actions, its steps group, and nothing still running.
      const answerRow = () => {
        const { view } = window.app;
        const row = view.listEl.lastElementChild;
        return {
          mark: [...row.querySelectorAll('.error-message')].map((e) => e.textContent),
          actions: row.querySelectorAll('.message-actions').length,
          group: row.querySelector('.steps-group-status')?.textContent,
          running: row.querySelectorAll('.blinking-dot, .is-running').length,
          stop: view.refs.stopBtn.style.display !== 'none',
        };
      };
      const state = await page.evaluate(answerRow);

      await page.evaluate(() => window.app.chat.switchConversation('ses_demo_weekly_report'));
      await until(page, shown, 'ses_demo_weekly_report', { what: 'away' });
      await page.evaluate((id) => window.app.chat.switchConversation(id), cid);
      const reopened = (id) => window.app.view.conversationID === id && window.app.view._batchRafId === null && window.app.view.listEl.querySelector('.message-actions');
      await until(page, reopened, cid, { what: 'back' });
      const back = await page.evaluate(turnDom);

      const fresh = await browser.newPage();
      await signedIn(fresh, backend, 'alice');
      await fresh.evaluate((id) => window.app.chat.switchConversation(id), cid);
      await until(fresh, reopened, cid, { what: 'history open' });
      const history = await fresh.evaluate(turnDom);
      assert.deepEqual(await fresh.evaluate(answerRow), state);
      await fresh.close();
      await page.close();

      assert.deepEqual(state, { mark: ['已停止'], actions: 1, group: '1 step completed', running: 0, stop: false });
      assert.deepEqual(back, live);
      assert.deepEqual(history, live);
    });
  }
});
