// Catch-up of the open conversation when the stream opens again: what was missed is fetched
// and rendered once, events that arrive meanwhile are held and replayed in order, a switch
// during a catch-up drops only the old conversation's own message events, and five failed
// fetches back off and end with the input unlocked.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until, requests } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_catchup';
const LAST_LINE = '需要我把回滚步骤直接写进脚本吗？';

async function conversation(backend, id, script = {}, updated = Date.now() + 60000) {
  await control(backend, 'conversations', { record: { id, kind: 'ai', title: id, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated } } });
  await control(backend, 'agent/script', { conversationID: id, delayMs: 5, ...script });
}

async function openOn(t, id, script) {
  const ctx = await setup(t);
  await conversation(ctx.backend, id, script);
  await signedIn(ctx.page, ctx.backend, 'alice');
  await until(ctx.page, (cid) => window.app.view.conversationID === cid && window.app.chat.getSseClient().connected, id, { what: 'open and connected' });
  await until(ctx.page, () => !window.app.view._catchingUp, null, { what: 'first catch-up done' });
  return ctx;
}

function turnState(cid) {
  const list = window.app.view.listEl;
  const texts = [...list.querySelectorAll('.im-message-row .message-body > .text-part')].map((n) => n.textContent);
  return {
    rows: [...list.children].filter((n) => n.classList.contains('im-message-row')).length,
    actions: list.querySelectorAll('.message-actions').length,
    streaming: Boolean(window.app.view.streamingWrapper),
    running: list.querySelectorAll('.is-running').length,
    answer: texts[texts.length - 1] || '',
    buffered: window.app.chat.getOrCreateContext(cid, false).sseBuffer.length,
    catching: window.app.chat.getOrCreateContext(cid, false).isCatchingUp,
  };
}

// The stream is cut in the middle of the answer; the reconnect's catch-up closes the turn
// whether the run finished before the stream came back or was still streaming then.
const CUTS = [
  { name: 'run finished while the stream was away', delayMs: 5 },
  { name: 'run still streaming when the stream came back', delayMs: 200 },
];

for (const c of CUTS) {
  test(`a stream cut mid-answer loses nothing: ${c.name}`, async (t) => {
    const { backend, page } = await openOn(t, CID, { delayMs: c.delayMs, cutAfter: 16, deltas: 24 });
    const token = await pageToken(page);
    await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token, body: { text: '检查部署脚本' } });
    await until(page, () => !window.app.chat.getSseClient().connected, null, { timeout: 30000, what: 'stream cut' });
    await until(page, () => window.app.chat.getSseClient().connected, null, { timeout: 15000, what: 'reconnected' });
    await until(page, (cid) => {
      const s = window.app.view.listEl.querySelectorAll('.message-actions').length;
      return s >= 1 && !window.app.view.streamingWrapper && !window.app.chat.getOrCreateContext(cid, false).isCatchingUp;
    }, CID, { timeout: 20000, what: 'turn closed' });
    const runs = (await api(backend, '/__test/agent/runs')).body;
    await until(null, async () => (await api(backend, '/__test/agent/runs')).body[0].state === 'done', null, { timeout: 20000 });
    assert.equal(runs.length, 1);
    const s = await page.evaluate(turnState, CID);
    assert.equal(s.rows, 2, 'the prompt and one answer row');
    assert.equal(s.actions, 1);
    assert.equal(s.running, 0);
    assert.ok(s.answer.includes(LAST_LINE), `the whole answer is shown: ${s.answer.slice(-40)}`);
    assert.equal(await page.evaluate(() => window.app.view.listEl.querySelectorAll('.steps-group').length), 1);
  });
}

test('a message created during a catch-up is held, replayed after the caught-up items and rendered once', async (t) => {
  const { backend, page } = await openOn(t, CID);
  await control(backend, 'fault', { method: 'GET', path: `/conversations/${CID}/messages`, delayMs: 1500, times: 1 });
  await control(backend, 'events/drop', { username: 'alice' });
  await until(page, (cid) => window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 15000, what: 'catching up' });
  assert.equal(await page.evaluate(() => window.app.view.refs.input.disabled), true, 'input locked while catching up');
  const msg = { id: 'msg_zzzz_caught', sessionID: CID, conversationID: CID, role: 'user', time: { created: Date.now() }, source: { channel: 'web', externalUserID: 'u-alice' }, parts: [{ type: 'text', text: '补发的消息' }] };
  await control(backend, `conversations/${CID}/items`, { items: [msg] });
  await control(backend, 'events/emit', { event: 'message-created', data: { message: { ...msg, parts: [] }, text: '补发的消息' }, username: 'alice' });
  await until(page, (cid) => window.app.chat.getOrCreateContext(cid, false).sseBuffer.length === 1, CID, { what: 'event buffered' });
  await until(page, (cid) => !window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 10000, what: 'catch-up ended' });
  const s = await page.evaluate(() => ({
    rows: [...window.app.view.listEl.querySelectorAll('.im-message-row')].filter((r) => r.id === 'msg-msg_zzzz_caught').length,
    cursor: localStorage.getItem('orvel:cursor:ses_catchup'),
    locked: window.app.view.refs.input.disabled,
  }));
  assert.deepEqual(s, { rows: 1, cursor: 'msg_zzzz_caught', locked: false });
  assert.equal((await page.evaluate(turnState, CID)).buffered, 0);
});

test('a switch during a catch-up drops only the old conversation\'s message events', async (t) => {
  const { backend, page } = await openOn(t, CID);
  await conversation(backend, 'ses_other', {}, Date.now() - 3 * 86400000);
  await page.evaluate(() => window.app.bus('schedule.user-reminder'));
  await control(backend, 'fault', { method: 'GET', path: `/conversations/${CID}/messages`, delayMs: 2500, times: 1 });
  await control(backend, 'events/drop', { username: 'alice' });
  await until(page, (cid) => window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 15000 });
  const own = { id: 'msg_zzzz_own', sessionID: CID, role: 'user', parts: [] };
  const other = { id: 'msg_zzzz_other', sessionID: 'ses_other', role: 'user', parts: [], source: { channel: 'web', displayName: 'Alice' } };
  await control(backend, 'events/emit', { event: 'message-created', data: { message: own, text: 'x' }, username: 'alice' });
  await control(backend, 'events/emit', { event: 'schedule.user-reminder', data: { id: 'r1', title: '开会' }, username: 'alice' });
  await control(backend, 'events/emit', { event: 'message-created', data: { message: other, text: 'y' }, username: 'alice' });
  await until(page, (cid) => window.app.chat.getOrCreateContext(cid, false).sseBuffer.length === 3, CID, { what: 'three buffered' });
  assert.equal(await page.evaluate(() => window.app.bus('schedule.user-reminder')), 0, 'held while catching up');
  await page.evaluate(() => window.app.chat.switchConversation('ses_demo_quick_start'));
  await until(page, (cid) => !window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 10000, what: 'old catch-up ended' });
  await until(page, () => window.app.bus('schedule.user-reminder') === 1, null, { what: 'reminder dispatched' });
  await until(page, () => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === 'ses_other', null, { what: 'other conversation moved up' });
  const s = await page.evaluate((cid) => ({
    ownKept: window.app.chat.getOrCreateContext(cid, false).messageMap.has('msg_zzzz_own'),
    otherKept: window.app.chat.getOrCreateContext('ses_other', false)?.messageMap.has('msg_zzzz_other'),
    top: document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId,
  }), CID);
  assert.deepEqual(s, { ownKept: false, otherKept: true, top: 'ses_other' });
});

test('five failed catch-up fetches back off 0.5, 1, 2 and 4 s and unlock the input', async (t) => {
  const { backend, page } = await openOn(t, CID);
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await control(backend, 'fault', { method: 'GET', path: `/conversations/${CID}/messages`, status: 500, times: 5 });
  const before = (await requests(backend, `/conversations/${CID}/messages`)).length;
  await control(backend, 'events/drop', { username: 'alice' });
  await until(page, (cid) => window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 15000 });
  await until(page, (cid) => !window.app.chat.getOrCreateContext(cid, false).isCatchingUp, CID, { timeout: 20000, what: 'gave up' });
  const log = (await requests(backend, `/conversations/${CID}/messages`)).slice(before);
  assert.equal(log.length, 5);
  const gaps = log.slice(1).map((r, i) => r.time - log[i].time);
  for (const [i, want] of [500, 1000, 2000, 4000].entries()) {
    assert.ok(gaps[i] >= want - 50 && gaps[i] < want + 1500, `wait ${i + 1}: ${gaps[i]} ms, want about ${want}`);
  }
  assert.ok(warnings.some((w) => w.includes('[Catchup] All retries exhausted')));
  assert.equal(await page.evaluate(() => window.app.view.refs.input.disabled), false);
});

test('during a catch-up the input shows only its syncing text, the hints come back after it', async (t) => {
  const { backend, page } = await setup(t);
  const cid = 'ses_hint_sync';
  await control(backend, 'conversations', { record: { id: cid, kind: 'ai', title: cid, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await signedIn(page, backend, 'alice');
  const ghost = () => {
    const { view } = window.app;
    return { hints: view._hintGhost?.style.display !== 'none' && view._hintTrack?.childElementCount > 0, placeholder: view.refs.input.placeholder };
  };
  await until(page, (c) => window.app.view.conversationID === c && !window.app.view._catchingUp && window.app.view._hintTrack?.childElementCount > 0, cid, { what: 'open with hints' });
  await page.evaluate(() => window.app.view.refs.input.blur());
  assert.deepEqual(await page.evaluate(ghost), { hints: true, placeholder: '' });
  // The reconnect's catch-up is held until the check has seen it.
  await control(backend, 'fault', { method: 'GET', path: `/conversations/${cid}/messages`, delayMs: 1500, times: 1 });
  await control(backend, 'events/drop', { username: 'alice', kind: 'session' });
  await until(page, () => window.app.view._catchingUp, null, { timeout: 20000, what: 'catching up' });
  assert.deepEqual(await page.evaluate(ghost), { hints: false, placeholder: '正在同步消息，请稍候…' });
  await until(page, () => !window.app.view._catchingUp, null, { timeout: 20000, what: 'caught up' });
  assert.deepEqual(await page.evaluate(ghost), { hints: true, placeholder: '' });
});
