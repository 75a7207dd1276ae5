// The question card in place of the input bar: a run that pauses for a question resumes on
// the answer; queues ordered by id; single and multiple choice with an own answer; a reject
// the backend refuses keeps the question and says so.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_question';

async function open(t, script) {
  const ctx = await setup(t);
  await control(ctx.backend, 'conversations', { record: { id: CID, kind: 'ai', title: '提问', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(ctx.backend, 'agent/script', { conversationID: CID, delayMs: 5, ...script });
  await signedIn(ctx.page, ctx.backend, 'alice');
  await until(ctx.page, (id) => window.app.view.conversationID === id && window.app.chat.getSseClient().connected && !window.app.view._catchingUp, CID);
  ctx.alerts = [];
  ctx.page.on('dialog', (d) => {
    ctx.alerts.push(d.message());
    d.accept();
  });
  return ctx;
}

function raise(page, requests) {
  return page.evaluate(async (list) => {
    const { QuestionHandler } = await import('/js/question-handler.js');
    for (const r of list) QuestionHandler.handleQuestionAsked(r);
  }, requests);
}

const cardState = () => {
  const c = document.getElementById('question-input-ui');
  return c && {
    id: c.dataset.requestId,
    text: c.querySelector('.question-text').textContent,
    next: c.querySelector('.btn-question-next') ? { shown: c.querySelector('.btn-question-next').style.display !== 'none', text: c.querySelector('.btn-question-next').textContent, disabled: c.querySelector('.btn-question-next').disabled } : null,
    tabs: [...c.querySelectorAll('.question-tab')].map((t) => t.className.includes('answered')),
    inputShown: document.querySelector('.im-input-wrapper').style.display !== 'none',
  };
};

test('a run pauses for a single-choice question and resumes with the picked answer', async (t) => {
  const { backend, page } = await open(t, {
    reasoning: false,
    tools: [],
    question: { questions: [{ question: '部署到哪个环境？', options: [{ label: '预发布' }, { label: '生产' }] }] },
    answer: '已部署。',
    deltas: 2,
  });
  const token = await pageToken(page);
  await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token, body: { text: '部署' } });
  await until(page, () => document.getElementById('question-input-ui'), null, { timeout: 10000, what: 'card shown' });
  const s = await page.evaluate(cardState);
  assert.equal(s.text, '部署到哪个环境？');
  assert.equal(s.next, null, 'a single card has no advance button');
  assert.equal(s.inputShown, false);
  await page.click('.question-option[data-option-value="生产"]');
  await until(page, () => !document.getElementById('question-input-ui') && document.querySelector('.im-input-wrapper').style.display === 'flex', null, { timeout: 10000, what: 'card removed by question.replied' });
  await until(page, () => [...document.querySelectorAll('.text-part')].some((p) => p.textContent.includes('你选择了：生产')), null, { timeout: 10000, what: 'run resumed' });
  const req = (await api(backend, '/__test/requests')).body.find((r) => r.path.endsWith('/reply'));
  assert.ok(req, 'reply posted');
});

test('queued requests show in id order, one at a time, and each only once', async (t) => {
  const { page } = await open(t, {});
  const q = (id, text) => ({ id, sessionID: CID, questions: [{ question: text, options: [{ label: 'A' }] }] });
  await raise(page, [q('que_5', 'five'), q('que_3', 'three'), q('que_9', 'nine'), q('que_3', 'three again')]);
  assert.equal((await page.evaluate(cardState)).text, 'five', 'the first raised is shown; later ones wait');
  const queued = await page.evaluate(async (cid) => (await import('/js/question-handler.js')).QuestionHandler.queued(cid), CID);
  assert.deepEqual(queued, ['que_3', 'que_5', 'que_9']);
  await page.evaluate(async (cid) => (await import('/js/question-handler.js')).QuestionHandler.handleQuestionReplied({ sessionID: cid, requestID: 'que_5' }), CID);
  assert.equal((await page.evaluate(cardState)).text, 'three');
  // A question of a conversation that is not open is not shown by the stream.
  await page.evaluate(async () => window.app.chat.getSseClient().emit('question.asked', { id: 'que_0', sessionID: 'other', questions: [{ question: 'x', options: [] }] }));
  assert.equal((await page.evaluate(cardState)).text, 'three');
});

test('three questions: single choice moves on, multiple choice with an own answer, submit posts three lists', async (t) => {
  const { backend, page } = await open(t, {});
  await page.route('**/session/*/question/*/reply', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
  const posted = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/reply')) posted.push(JSON.parse(r.postData()));
  });
  await raise(page, [{
    id: 'que_m', sessionID: CID, questions: [
      { header: '环境', question: '环境？', options: [{ label: '预发布' }, { label: '生产' }] },
      { header: '检查', question: '检查哪些？', multiple: true, options: [{ label: '语法' }, { label: '权限' }, { label: '回滚' }] },
      { header: '时间', question: '何时？', custom: false, options: [{ label: '现在' }, { label: '晚上', preview: { type: 'table', headers: ['时段', '负载'], rows: [[20, 0.5], [22, 0.25]] } }] },
    ],
  }]);
  await page.click('.question-option[data-option-value="生产"]');
  let s = await page.evaluate(cardState);
  assert.equal(s.text, '检查哪些？');
  assert.deepEqual(s.tabs, [true, false, false]);
  assert.deepEqual(s.next, { shown: true, text: '下一个', disabled: true });
  await page.click('.question-block[data-question-index="1"] .question-option[data-option-value="语法"]');
  await page.click('.question-block[data-question-index="1"] .question-option[data-option-value="回滚"]');
  await page.click('.question-block[data-question-index="1"] .question-option-custom');
  await page.fill('.question-block[data-question-index="1"] .custom-input', '  性能  ');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.querySelector('.question-block[data-question-index="1"] .question-option-custom').classList.contains('selected')), true);
  await page.click('.btn-question-next');
  s = await page.evaluate(cardState);
  assert.equal(s.text, '何时？');
  assert.equal(s.next.text, '提交');
  assert.equal(await page.$('.question-block[data-question-index="2"] .question-option-custom'), null, 'custom false: no own answer');
  await page.click('.question-block[data-question-index="2"] .question-option[data-option-value="晚上"] .option-label');
  const cells = await page.evaluate(() => [...document.querySelectorAll('.acc-preview-body.open .preview-table td')].map((c) => c.textContent));
  assert.deepEqual(cells, ['20', '0.5', '22', '0.25']);
  await page.click('.btn-question-next');
  await until(null, () => posted.length === 1, null, { what: 'reply posted' });
  assert.deepEqual(posted[0], { answers: [[{ label: '生产' }], [{ label: '语法' }, { label: '回滚' }, { label: '性能' }], [{ label: '晚上' }]] });
  assert.ok(backend);
});

test('dismissing restores the input at once; a refused reject brings the question back and says so', async (t) => {
  const { backend, page, alerts } = await open(t, {});
  await raise(page, [{ id: 'que_r', sessionID: CID, questions: [{ question: '继续吗？', options: [{ label: '是' }] }] }]);
  await control(backend, 'fault', { method: 'POST', path: '/question/que_r/reject', status: 500, delayMs: 400 });
  // Read in the same task as the click: the reject cannot have answered yet.
  const atClick = await page.evaluate(() => {
    document.querySelector('.btn-question-dismiss').click();
    return { card: Boolean(document.getElementById('question-input-ui')), input: document.querySelector('.im-input-wrapper').style.display };
  });
  assert.deepEqual(atClick, { card: false, input: 'flex' }, 'card gone and the input back before the reject answers');
  await until(page, () => document.getElementById('question-input-ui'), null, { what: 'question back' });
  assert.equal((await page.evaluate(cardState)).id, 'que_r');
  await until(null, () => alerts.length === 1, null, { what: 'alert' });
  assert.match(alerts[0], /^取消问题失败/);
});

const listAtBottom = () => {
  const l = window.app.view.listEl;
  return l.scrollHeight - l.scrollTop - l.clientHeight < 2;
};

test('an answered question that the history put in the context is not raised again by a cached reopen', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: '提问', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await control(backend, 'agent/script', {
    conversationID: CID,
    delayMs: 5,
    reasoning: false,
    tools: [],
    question: { questions: [{ question: '部署到哪个环境？', options: [{ label: '预发布' }, { label: '生产' }] }] },
    answer: '已部署。',
    deltas: 2,
  });
  // The run is waiting for the answer when the member opens the conversation.
  const { accessToken } = await login(backend, 'alice', 'alice1234');
  await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token: accessToken, body: { text: '部署' } });
  await until(null, async () => (await api(backend, '/__test/agent/runs')).body[0]?.events.includes('question.asked'), null, { what: 'question asked' });
  await signedIn(page, backend, 'alice');
  await until(page, () => document.getElementById('question-input-ui'), null, { timeout: 10000, what: 'card from the history' });
  await page.click('.question-option[data-option-value="生产"]');
  await until(page, () => [...document.querySelectorAll('.text-part')].some((p) => p.textContent.includes('已部署')), null, { timeout: 10000, what: 'answer' });
  await page.evaluate(() => window.app.chat.switchConversation('ses_demo_quick_start'));
  await page.evaluate((cid) => window.app.chat.switchConversation(cid), CID);
  await until(page, (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null, CID, { what: 'reopened' });
  const s = await page.evaluate(() => ({ card: Boolean(document.getElementById('question-input-ui')), input: document.querySelector('.im-input-wrapper').style.display }));
  assert.deepEqual(s, { card: false, input: 'flex' });
});

test('a question of the first turn of a new conversation is shown and answered', async (t) => {
  const { backend, page } = await open(t, {});
  await control(backend, 'agent/script', {
    delayMs: 5,
    reasoning: false,
    tools: [],
    question: { questions: [{ question: '用哪个模板？', options: [{ label: '周报' }, { label: '月报' }] }] },
    answer: '已按模板生成。',
    deltas: 2,
  });
  await page.evaluate(() => window.app.chat.createSession());
  await page.fill('.im-input', '写一份报告');
  await page.click('.im-send-btn');
  await until(page, () => document.getElementById('question-input-ui'), null, { timeout: 10000, what: 'card of the first turn' });
  assert.equal((await page.evaluate(cardState)).text, '用哪个模板？');
  await page.click('.question-option[data-option-value="月报"]');
  await until(page, () => [...document.querySelectorAll('.text-part')].some((p) => p.textContent.includes('你选择了：月报')), null, { timeout: 10000, what: 'run resumed' });
  assert.equal(await page.evaluate(() => document.querySelector('.im-input-wrapper').style.display), 'flex');
});

test('the demo data\'s pending question resumes its run when answered', async (t) => {
  const { backend, page } = await setup(t);
  await signedIn(page, backend, 'alice');
  await page.evaluate(() => window.app.chat.switchConversation('ses_demo_weekly_report'));
  await until(page, () => document.getElementById('question-input-ui'), null, { timeout: 10000, what: 'seeded card' });
  await page.click('.question-option[data-option-value="预发布"]');
  await until(page, () => !document.getElementById('question-input-ui'), null, { timeout: 10000, what: 'card gone' });
  await until(page, () => {
    const rows = [...window.app.view.listEl.querySelectorAll('.im-message-row')];
    const last = rows[rows.length - 1];
    return last && last.querySelector('.message-actions') && last.textContent.includes('你选择了：预发布');
  }, null, { timeout: 15000, what: 'the run streamed its answer' });
  const s = await page.evaluate(() => ({
    running: window.app.view.listEl.querySelectorAll('.is-running').length,
    dots: window.app.view.listEl.querySelectorAll('.blinking-dot').length,
    input: document.querySelector('.im-input-wrapper').style.display,
  }));
  assert.deepEqual(s, { running: 0, dots: 0, input: 'flex' });
});

test('a question card raised at the bottom keeps the list at its bottom', async (t) => {
  const { page } = await open(t, {});
  await page.evaluate(() => window.app.chat.switchConversation('ses_demo_quick_start'));
  await until(page, () => window.app.view.conversationID === 'ses_demo_quick_start' && window.app.view._batchRafId === null && window.app.view._bottomLock === null, null, { what: 'opened' });
  assert.equal(await page.evaluate(listAtBottom), true);
  await raise(page, [{ id: 'que_tall', sessionID: 'ses_demo_quick_start', questions: [{ question: '选哪些？', multiple: true, options: ['甲', '乙', '丙', '丁', '戊'].map((label) => ({ label })) }] }]);
  assert.equal(await page.evaluate(listAtBottom), true);
});
