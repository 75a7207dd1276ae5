import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { control, login, requests, until, frames } from './lib/client-page.js';

const ALICE = 'u-alice';

// Stored items with ids that sort in the order they are made.
function scripted(cid) {
  let n = 0;
  const t0 = Date.now() - 3600 * 1000;
  const items = [];
  const ids = {};
  const msg = (name, role, fields = {}, parts = []) => {
    n += 1;
    const id = `msg_${String(n).padStart(6, '0')}`;
    ids[name] = id;
    items.push({
      id,
      sessionID: cid,
      role,
      time: { created: t0 + n * 60000 },
      ...(role === 'user' ? { senderID: ALICE, source: { channel: 'web' } } : {}),
      ...fields,
      parts: parts.map((p, i) => ({ id: `${id}_p${i}`, messageID: id, sessionID: cid, ...p })),
    });
    return id;
  };
  return { items, ids, msg };
}

async function createConversation(backend, body) {
  const r = await control(backend, 'conversations', body);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}

async function chatPage(t, { username = 'alice', viewport } = {}) {
  const ctx = await setup(t, viewport ? { browser: { viewport } } : {});
  const { accessToken, user } = await login(ctx.backend, username, `${username}1234`);
  await ctx.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ctx.backend.url });
  await openChatPage(ctx.page, ctx.backend, { token: accessToken, me: user.id });
  return { ...ctx, token: accessToken, user };
}

// Opens a conversation in the page's view (made on first use) and waits for its rendering.
async function openConversation(page, id) {
  await page.evaluate(async (id) => {
    window.view = window.view || window.cv.makeView();
    await window.view.open(await window.cv.conversation(id));
  }, id);
  await waitFor(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null, null, {
    what: 'history rendering',
  });
}

// Polls with room for a loaded machine.
const waitFor = (page, fn, arg, opts = {}) => until(page, fn, arg, { timeout: 20000, ...opts });

// Until an opening's bottom lock ends, a settle timer may scroll the list back down before the
// page has seen the test's own scroll.
const bottomLockEnded = (page) => waitFor(page, () => window.view._bottomLock === null, null, { what: 'the bottom lock to end' });

// The answer to the next request whose address contains `part`, once the page has it.
// The page's answer from a path containing `part`, once its body has come in whole.
const answerOf = (page, part) =>
  page.waitForResponse((r) => r.url().includes(part), { timeout: 20000 }).then(async (r) => {
    await r.finished();
    return r;
  });

const messageRequests = async (backend, id) => requests(backend, `/conversations/${id}/messages`);

test('agent history is assembled into turns', async (t) => {
  const { page, backend } = await chatPage(t);
  const cid = 'ses_turns';
  const s = scripted(cid);
  const tool = (name, status, extra = {}) => ({ type: 'tool', tool: name, state: { status, input: { n: name }, ...extra } });
  s.msg('u1', 'user', {}, [{ type: 'text', text: 'first question' }]);
  s.msg('a1', 'assistant', { finish: 'tool-calls' }, [{ type: 'reasoning', text: 'hmm' }, tool('read', 'completed', { output: 'x' })]);
  s.msg('a2', 'assistant', { finish: 'tool-calls' }, [tool('grep', 'completed', { output: 'y' })]);
  s.msg('a3', 'assistant', { finish: 'tool-calls' }, [tool('bash', 'error', { error: 'boom' })]);
  s.msg('a4', 'assistant', { finish: 'stop' }, [{ type: 'reasoning', text: 'dropped' }, { type: 'text', text: 'Answer one', isFinishMessage: true }]);
  s.msg('u2', 'user', {}, [{ type: 'text', text: 'second' }]);
  s.msg('a5', 'assistant', { finish: 'tool-calls' }, [tool('read', 'completed'), { type: 'text', text: 'Collected answer', isFinishMessage: true }]);
  s.msg('a6', 'assistant', { finish: 'stop' }, []);
  s.msg('a7', 'assistant', { finish: 'stop', summary: true }, [{ type: 'text', text: '## Summary' }, { type: 'text', text: 'kept' }]);
  s.msg('u3', 'user', {}, [{ type: 'text', text: 'third' }]);
  s.msg('a8', 'assistant', { finish: 'stop', tokens: { total: 500 } }, [{ type: 'reasoning', text: 'only thinking' }]);
  s.msg('u4', 'user', {}, [{ type: 'text', text: 'fourth' }]);
  s.msg('a9', 'assistant', { finish: 'error' }, []);
  s.msg('u5', 'user', {}, [{ type: 'text', text: 'fifth' }]);
  s.msg('a10', 'assistant', {}, [{ type: 'reasoning', text: 'working' }, tool('deploy', 'running')]);
  // Question ids sort after every message id: the catch-up cursor must not become one.
  s.items.push({ _type: 'question', id: 'que_000001', sessionID: cid, status: 'pending', questions: [{ question: 'Where?' }] });
  await createConversation(backend, { record: { id: cid, kind: 'ai', title: 'Turns', ownerID: ALICE }, items: s.items });
  await control(backend, 'provider/model', { context: 1000 });
  await openConversation(page, cid);
  await waitFor(page, () => window.view.contextLimit !== null, null, { what: 'the model context size' });

  const r = await page.evaluate((ids) => {
    const list = window.view.listEl;
    const row = (name) => document.getElementById('msg-' + ids[name]);
    const texts = (root, sel) => [...root.querySelectorAll(sel)].map((n) => n.textContent.trim());
    const bodyOf = (name) => row(name).querySelector('.message-body');
    const group1 = bodyOf('a4').querySelector('.steps-group');
    const compactionGroup = row('a6').nextElementSibling;
    const last = list.lastElementChild;
    const lastGroup = last.querySelector('.steps-group');
    return {
      order: [...list.children].map((n) => (n.classList.contains('steps-group') ? 'steps-group' : n.id || n.className)).filter((x) => x !== 'time-separator'),
      group1: {
        status: group1.querySelector('.steps-group-status').textContent,
        open: group1.querySelector('details').open,
        labels: texts(group1, '.step-label'),
        reasoningFinished: !group1.querySelector('.thinking-summary .blinking-dot'),
      },
      answer1: texts(bodyOf('a4'), ':scope > .text-part'),
      answer1Details: bodyOf('a4').querySelectorAll(':scope > [data-part-id] details, :scope > details').length,
      actions1: Boolean(bodyOf('a4').querySelector(':scope > .message-actions')),
      answer2: texts(bodyOf('a6'), ':scope > .text-part'),
      compaction: {
        status: compactionGroup.querySelector('.steps-group-status').textContent,
        labels: texts(compactionGroup, '.step-label'),
        block: Boolean(compactionGroup.querySelector('.compaction-part')),
      },
      reasoningAsText: texts(bodyOf('a8'), ':scope > .text-part'),
      error: texts(bodyOf('a9'), '.error-message'),
      errorActions: Boolean(bodyOf('a9').querySelector('.message-actions')),
      last: {
        id: last.id,
        matchesGroup: last.id === 'msg-streaming-' + lastGroup.id.replace('steps-group-', ''),
        running: last.querySelector('.im-avatar').classList.contains('is-running'),
        status: lastGroup.querySelector('.steps-group-status').textContent,
        dot: Boolean(lastGroup.querySelector('.steps-group-summary .blinking-dot')),
        labels: texts(lastGroup, '.step-label'),
        isWrapper: window.view.streamingWrapper === last,
        openGroup: window.view.currentGroupEl === lastGroup,
        stepCounter: window.view.stepCounter,
      },
      questions: window.cv.controller.questions.map((q) => q.id),
      cursor: localStorage.getItem('orvel:cursor:ses_turns'),
      ring: window.view.refs.ringProgress.getAttribute('stroke-dashoffset'),
      ringClass: window.view.refs.ringWrapper.className,
    };
  }, s.ids);

  assert.deepEqual(r.order, [
    'msg-' + s.ids.u1, 'msg-' + s.ids.a4, 'msg-' + s.ids.u2, 'msg-' + s.ids.a6, 'steps-group',
    'msg-' + s.ids.u3, 'msg-' + s.ids.a8, 'msg-' + s.ids.u4, 'msg-' + s.ids.a9, 'msg-' + s.ids.u5, r.last.id,
  ]);
  assert.deepEqual(r.group1, { status: '3 steps completed', open: false, labels: ['Step 1', 'Step 2', 'Step 3'], reasoningFinished: true });
  assert.deepEqual(r.answer1, ['Answer one']);
  assert.equal(r.answer1Details, 0, 'the stop rule drops the reasoning beside an answer');
  assert.equal(r.actions1, true);
  assert.deepEqual(r.answer2, ['Collected answer'], 'finish parts collected from a step make the answer');
  assert.deepEqual(r.compaction, { status: '1 step completed', labels: ['Step 1'], block: true });
  assert.deepEqual(r.reasoningAsText, ['only thinking']);
  assert.deepEqual(r.error, ['An error occurred']);
  assert.equal(r.errorActions, true);
  assert.equal(r.last.matchesGroup, true);
  assert.equal(r.last.running, true);
  assert.equal(r.last.dot, true, 'the unfinished turn keeps its group open');
  assert.notEqual(r.last.status, '1 step completed');
  assert.deepEqual(r.last.labels, ['Step 1']);
  assert.equal(r.last.isWrapper, true);
  assert.equal(r.last.openGroup, true);
  assert.equal(r.last.stepCounter, 1, 'the next live step is numbered 2');
  assert.deepEqual(r.questions, ['que_000001']);
  assert.equal(r.cursor, s.ids.a10);
  assert.equal(Number(r.ring).toFixed(3), (50.265 * 0.5).toFixed(3), 'the ring shows 500 of 1000 once the limit is known');
  assert.equal(r.ringClass, 'im-token-ring-wrapper context-tooltip-wrapper');

  await t.test('caught-up messages continue the open turn', async () => {
    const after = await page.evaluate((cid) => {
      const v = window.view;
      const base = { sessionID: cid, time: { created: Date.now() } };
      v._renderHistoryMessage({ ...base, id: 'msg_900001', role: 'assistant', finish: 'stop', parts: [{ type: 'text', text: 'late' }] });
      const skipped = !document.getElementById('msg-msg_900001');
      v._renderHistoryMessage({ ...base, id: 'msg_900002', role: 'user', parts: [{ type: 'text', text: 'next question' }] });
      return { skipped, group: v.streamingWrapper.querySelector('.steps-group-status').textContent, open: v.currentGroupEl };
    }, cid);
    assert.equal(after.skipped, true, 'an answer is left to the live completion while the turn streams');
    assert.equal(after.group, '1 step completed', 'a new member message closes the open group');
    assert.equal(after.open, null);
  });

  await t.test('long histories render 20 messages a frame and end at the bottom', async () => {
    const big = scripted('ses_big');
    big.msg('u', 'user', {}, [{ type: 'text', text: 'go' }]);
    for (let i = 0; i < 44; i++) big.msg('s' + i, 'assistant', { finish: 'tool-calls' }, [{ type: 'tool', tool: 't' + i, state: { status: 'completed' } }]);
    big.msg('f', 'assistant', { finish: 'stop' }, [{ type: 'text', text: 'done '.repeat(400), isFinishMessage: true }]);
    await createConversation(backend, { record: { id: 'ses_big', kind: 'ai', ownerID: ALICE }, items: big.items });
    const first = await page.evaluate(async () => {
      await window.view.open(await window.cv.conversation('ses_big'));
      return { pending: window.view._batchRafId !== null, steps: window.view.listEl.querySelectorAll('.turn-step').length };
    });
    assert.equal(first.pending, true, 'the rest waits for the next frames');
    assert.equal(first.steps, 19, 'the first batch of 20 messages renders at once');
    await waitFor(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null);
    const done = await page.evaluate(() => {
      const l = window.view.listEl;
      return { steps: l.querySelectorAll('.turn-step').length, gap: l.scrollHeight - l.scrollTop - l.clientHeight };
    });
    assert.equal(done.steps, 44);
    assert.ok(done.gap < 2, `scrolled to the bottom (gap ${done.gap})`);
  });
});

test('member chats: bubbles, both item shapes, quotes, attachments and headers', async (t) => {
  const { page, backend, token } = await chatPage(t);
  await openConversation(page, 'dm_alice_bob');
  const r = await page.evaluate(async () => {
    const v = window.view;
    const rows = [...v.listEl.querySelectorAll('.im-message-row')];
    const img = v.listEl.querySelector('img.im-attach-thumb');
    if (img) {
      img.loading = 'eager';
      if (!img.complete) await new Promise((res) => img.addEventListener('load', res, { once: true }) || setTimeout(res, 2000));
    }
    return {
      rows: rows.length,
      mine: rows.filter((n) => n.classList.contains('mine')).length,
      theirs: rows.filter((n) => n.classList.contains('theirs')).length,
      revoked: v.listEl.querySelectorAll('.im-revoked').length,
      emptyBodies: rows.filter((n) => !n.querySelector('.im-revoked') && !n.querySelector('.markdown-body')?.textContent.trim()).length,
      quotes: [...v.listEl.querySelectorAll('.im-reply-bar')].map((q) => q.textContent),
      mentioned: v.listEl.querySelectorAll('.im-mentioned').length,
      thumbLoaded: img ? img.naturalWidth : -1,
      thumbSrc: img ? img.getAttribute('src') : '',
      header: [v.refs.title.textContent, v.refs.subtitle.textContent, v.refs.subtitle.className],
      shown: ['ringWrapper', 'siToggle', 'attachBtn', 'shareBtn', 'backBtn', 'todo'].map((k) => v.refs[k].style.display !== 'none'),
      kind: v.container.getAttribute('data-kind'),
    };
  });
  assert.equal(r.rows, 50, 'the newest 50 messages');
  assert.equal(r.mine + r.theirs, 50);
  assert.ok(r.mine > 20 && r.theirs > 20);
  assert.ok(r.revoked >= 1);
  assert.equal(r.emptyBodies, 0, 'messages of both item shapes show their text');
  assert.ok(r.quotes.length > 0);
  for (const q of r.quotes) assert.match(q, /^(Alice|Bob)：|^回复$/, q);
  assert.ok(r.quotes.some((q) => q !== '回复'), 'a quoted message inside the window shows its preview');
  assert.ok(r.mentioned >= 1);
  assert.ok(r.thumbLoaded > 0, 'the thumbnail loads with the token in its address');
  assert.deepEqual(r.header, ['Bob', '', 'im-chat-subtitle']);
  assert.deepEqual(r.shown, [false, false, false, true, true, false]);
  assert.equal(r.kind, 'direct');

  const thumbPath = new URL(r.thumbSrc).pathname + '?thumb=true';
  assert.equal((await fetch(backend.url + thumbPath)).status, 401, 'no token, no thumbnail');
  assert.equal((await fetch(`${backend.url}${thumbPath}&token=${token}`)).status, 200);

  await t.test('a direct chat shows the peer online, and the mark goes with the switch', async () => {
    const marks = await page.evaluate(async () => {
      const v = window.view;
      window.cv.sse.emit('im.presence', { data: { userID: 'u-bob', online: true } });
      const conv = { ...(await window.cv.conversation('dm_alice_bob')), _peerUserID: 'u-bob' };
      await v.open(conv);
      const online = [v.refs.subtitle.textContent, v.refs.subtitle.className];
      await v.open(await window.cv.conversation('ses_demo_quick_start'));
      const agent = v.refs.subtitle.className;
      window.cv.sse.emit('im.presence', { userID: 'u-bob', online: false });
      await v.open(conv);
      const offline = v.refs.subtitle.textContent;
      await v.open({ id: 'dm_x', kind: 'direct', participants: [{ userID: 'u-alice', displayName: 'Alice' }] });
      return { online, agent, offline, fallback: v.refs.title.textContent };
    });
    assert.deepEqual(marks.online, ['在线', 'im-chat-subtitle online']);
    assert.equal(marks.agent, 'im-chat-subtitle');
    assert.equal(marks.offline, '');
    assert.equal(marks.fallback, '聊天');
  });

  await t.test('a group chat: header, member count and share cards', async () => {
    await openConversation(page, 'grp_release_team');
    const g = await page.evaluate(() => {
      const v = window.view;
      const card = v.listEl.querySelector('.im-share-card');
      return {
        header: [v.refs.title.textContent, v.refs.subtitle.textContent],
        ring: v.refs.ringWrapper.style.display,
        card: card && [card.className, card.querySelector('.im-share-card__import-btn').getAttribute('data-card-id') !== null],
        cardParts: v.cardParts.size,
      };
    });
    assert.deepEqual(g.header, ['发布小组', '3 人']);
    assert.equal(g.ring, 'none');
    assert.deepEqual(g.card, ['im-share-card im-share-card--builtin', true]);
    assert.equal(g.cardParts, 1);
    const noList = await page.evaluate(async () => {
      await window.view.open({ id: 'grp_none', kind: 'group' });
      return [window.view.refs.title.textContent, window.view.refs.subtitle.textContent];
    });
    assert.deepEqual(noList, ['群聊', ' 人']);
  });
});

test('header, context ring, channel lock and input hints per kind', async (t) => {
  const { page, backend } = await chatPage(t);
  await control(backend, 'provider/model', { context: 1000 });
  const totals = [690, 700, 894, 900, 1500];
  for (const total of totals) {
    const s = scripted('ses_ring_' + total);
    s.msg('u', 'user', {}, [{ type: 'text', text: 'q' }]);
    s.msg('a', 'assistant', { finish: 'stop', tokens: { total } }, [{ type: 'text', text: 'a', isFinishMessage: true }]);
    await createConversation(backend, { record: { id: 'ses_ring_' + total, kind: 'ai', ownerID: ALICE }, items: s.items });
  }

  await t.test('the agent header and its id copy', async () => {
    await openConversation(page, 'ses_demo_weekly_report');
    const h = await page.evaluate(async () => {
      const v = window.view;
      const before = [v.refs.title.textContent, v.refs.subtitle.textContent, v.refs.subtitle.title];
      const shown = ['ringWrapper', 'siToggle', 'attachBtn', 'shareBtn', 'backBtn', 'stopBtn', 'todo'].map((k) => v.refs[k].style.display !== 'none');
      await v.refs.subtitle.onclick();
      return { before, shown, copied: v.refs.subtitle.textContent, clip: await navigator.clipboard.readText() };
    });
    assert.deepEqual(h.before, ['项目周报整理', 'ses_...port', '点击复制会话 ID']);
    assert.deepEqual(h.shown, [true, true, true, false, false, false, true]);
    assert.equal(h.copied, '已复制');
    assert.equal(h.clip, 'ses_demo_weekly_report');
    await waitFor(page, () => window.view.refs.subtitle.textContent === 'ses_...port', null, { what: 'the id to return' });
  });

  await t.test('ring thresholds at 70 and 90 percent of the model context', async () => {
    const seen = [];
    for (const total of totals) {
      await openConversation(page, 'ses_ring_' + total);
      seen.push(
        await page.evaluate(() => {
          const w = window.view.refs.ringWrapper;
          return {
            cls: ['context-warn', 'context-danger'].filter((c) => w.classList.contains(c)).join(' '),
            offset: Number(window.view.refs.ringProgress.getAttribute('stroke-dashoffset')).toFixed(2),
            tip: w.getAttribute('data-tooltip'),
          };
        }),
      );
    }
    assert.deepEqual(seen.map((x) => x.cls), ['', 'context-warn', 'context-warn', 'context-danger', 'context-danger']);
    assert.deepEqual(seen.map((x) => x.offset), ['15.58', '15.08', '5.53', '5.03', '0.00']);
    assert.equal(seen[1].tip, '700 / 1,000');
    const plain = scripted('ses_no_tokens');
    plain.msg('u', 'user', {}, [{ type: 'text', text: 'q' }]);
    plain.msg('a', 'assistant', { finish: 'stop' }, [{ type: 'text', text: 'a', isFinishMessage: true }]);
    await createConversation(backend, { record: { id: 'ses_no_tokens', kind: 'ai', ownerID: ALICE }, items: plain.items });
    await openConversation(page, 'ses_no_tokens');
    const reset = await page.evaluate(() => [
      window.view.refs.ringProgress.getAttribute('stroke-dashoffset'),
      window.view.refs.ringWrapper.className,
      window.view.refs.ringWrapper.hasAttribute('data-tooltip'),
    ]);
    assert.deepEqual(reset, ['50.265', 'im-token-ring-wrapper context-tooltip-wrapper', false], 'another conversation starts empty');
  });

  await t.test('a conversation managed by another channel locks the input', async () => {
    await openConversation(page, 'ses_demo_wecom_sync');
    const lockedState = () =>
      page.evaluate(() => {
        const v = window.view;
        return {
          overlay: v.refs.inputArea.querySelector('.input-disabled-overlay')?.textContent ?? null,
          bold: v.refs.inputArea.querySelector('.input-disabled-overlay b')?.textContent ?? null,
          input: v.refs.input.disabled,
          send: v.refs.sendBtn.disabled,
          attach: v.refs.attachBtn.style.display,
        };
      });
    await waitFor(page, () => Boolean(window.view.refs.inputArea.querySelector('.input-disabled-overlay')));
    assert.deepEqual(await lockedState(), { overlay: ' 此会话由 wecom 渠道管理', bold: 'wecom', input: true, send: true, attach: 'none' });

    await page.evaluate(() => {
      window.view._setCatchingUpUI(true);
      window.view._setCatchingUpUI(false);
    });
    assert.equal((await lockedState()).input, true, 'the end of a catch-up does not unlock a channel conversation');

    await openConversation(page, 'grp_release_team');
    const group = await lockedState();
    assert.equal(group.overlay, null);
    assert.equal(group.input, false);
    assert.equal(group.send, false);
    assert.equal(await page.evaluate(() => window.view._hintGhost.style.display), 'none');

    const web = scripted('ses_web_too');
    web.msg('u', 'user', {}, [{ type: 'text', text: 'q' }]);
    await createConversation(backend, { record: { id: 'ses_web_too', kind: 'ai', ownerID: ALICE }, items: web.items, bindings: [{ channel: 'wecom' }, { channel: 'web' }] });
    const webBinding = answerOf(page, '/conversations/ses_web_too/binding');
    await openConversation(page, 'ses_web_too');
    await webBinding;
    await frames(page);
    assert.equal((await lockedState()).overlay, null, 'a web binding keeps the input open');

    await control(backend, 'fault', { path: '/conversations/ses_demo_wecom_sync/binding', status: 500, times: 1 });
    const refused = answerOf(page, '/conversations/ses_demo_wecom_sync/binding');
    await openConversation(page, 'ses_demo_wecom_sync');
    await refused;
    await frames(page);
    assert.equal((await lockedState()).input, false, 'a failed check leaves the input usable');

    await control(backend, 'fault', { path: '/conversations/ses_demo_wecom_sync/binding', delayMs: 600, times: 1 });
    const late = answerOf(page, '/conversations/ses_demo_wecom_sync/binding');
    await page.evaluate(async () => {
      window.view.open(await window.cv.conversation('ses_demo_wecom_sync'));
      await new Promise((r) => setTimeout(r, 100));
      await window.view.open(await window.cv.conversation('grp_release_team'));
    });
    await late;
    await frames(page);
    const after = await lockedState();
    assert.equal(after.overlay, null, 'a lock answer that arrives after a switch is dropped');
    assert.equal(after.input, false);
  });

  await t.test('input hints show, hide on focus and stay away from member chats', async () => {
    await openConversation(page, 'ses_demo_quick_start');
    await waitFor(page, () => window.view._hintGhost?.style.display === '' && window.view._hintTrack.childElementCount > 0);
    const h = await page.evaluate(async () => {
      const v = window.view;
      const items = [...v._hintTrack.children].map((n) => n.textContent);
      v.refs.input.focus();
      const focused = v._hintGhost.style.display;
      v.refs.input.blur();
      const blurred = v._hintGhost.style.display;
      return { items, focused, blurred, placeholder: v.refs.input.placeholder };
    });
    assert.equal(h.items.length, 4);
    for (const item of h.items) assert.match(item, /^试试这样说：/);
    assert.equal(h.focused, 'none');
    assert.equal(h.blurred, '');
    assert.equal(h.placeholder, '');

    await control(backend, 'input-hints', { not: 'a list' });
    const notList = answerOf(page, '/config/input-hints');
    await openConversation(page, 'ses_demo_quick_start');
    await notList;
    await frames(page);
    assert.equal(await page.evaluate(() => window.view._hintGhost.style.display), 'none', 'an answer that is not a list shows nothing');

    await control(backend, 'input-hints', ['只有一条']);
    await control(backend, 'fault', { path: '/config/input-hints', delayMs: 500, times: 1 });
    const lateHints = answerOf(page, '/config/input-hints');
    await page.evaluate(async () => {
      window.view.open(await window.cv.conversation('ses_demo_quick_start'));
      await new Promise((r) => setTimeout(r, 50));
      await window.view.open(await window.cv.conversation('dm_alice_bob'));
    });
    await lateHints;
    await frames(page);
    assert.equal(await page.evaluate(() => window.view._hintGhost.style.display), 'none', 'late hints stay away from a member chat');

    const catching = await page.evaluate(() => {
      const v = window.view;
      v._setCatchingUpUI(true);
      const on = [v.refs.input.disabled, v.refs.sendBtn.disabled, v.refs.input.placeholder];
      v._setCatchingUpUI(false);
      return { on, off: [v.refs.input.disabled, v.refs.input.placeholder] };
    });
    assert.deepEqual(catching.on, [true, true, '正在同步消息，请稍候…']);
    assert.deepEqual(catching.off, [false, '']);
  });
});

test('paging older turns keeps the reading position; late answers after a switch are dropped', async (t) => {
  const { page, backend } = await chatPage(t, { viewport: { width: 1000, height: 600 } });
  await createConversation(backend, { record: { id: 'ses_pages', kind: 'ai', title: 'Pages', ownerID: ALICE }, agent: { turns: 20 } });
  await openConversation(page, 'ses_pages');
  await waitFor(page, () => Boolean(window.view._topSentinel), null, { what: 'the top sentinel' });
  assert.equal((await messageRequests(backend, 'ses_pages')).length, 1);
  // Let fonts and the bottom lock settle, so that only the paging can move the rows.
  await page.evaluate(() => document.fonts.ready);
  await bottomLockEnded(page);

  const before = await page.evaluate(() => {
    const list = window.view.listEl;
    const anchor = list.querySelector('.im-message-row');
    window.__anchor = anchor;
    list.scrollTop = 0;
    return { top: anchor.getBoundingClientRect().top, rows: list.querySelectorAll('.im-message-row').length, oldest: window.view.oldestTurnId };
  });
  await waitFor(page, (n) => window.view.listEl.querySelectorAll('.im-message-row').length > n, before.rows, { what: 'the older page' });
  const after = await page.evaluate(() => ({
    top: window.__anchor.getBoundingClientRect().top,
    scrollTop: window.view.listEl.scrollTop,
    first: window.view.listEl.firstElementChild.className,
  }));
  assert.ok(Math.abs(after.top - before.top) <= 1, `the row being read stays in place (${before.top} → ${after.top})`);
  assert.ok(after.scrollTop > 0);
  const older = (await messageRequests(backend, 'ses_pages')).at(-1);
  assert.deepEqual(older.query, { turns: '5', beforeTurnId: before.oldest });

  // Page to the end: no sentinel once nothing older is left.
  for (let i = 0; i < 10; i++) {
    const more = await until(
      page,
      () => (window.view.isLoadingOlder ? null : { more: window.view.hasOlderMessages && Boolean(window.view._topSentinel), done: !window.view.hasOlderMessages }),
      null,
      { what: 'a settled page' },
    );
    if (more.done) break;
    const rows = await page.evaluate(() => {
      window.view.listEl.scrollTop = 0;
      return window.view.listEl.querySelectorAll('.im-message-row').length;
    });
    await until(page, (n) => window.view.listEl.querySelectorAll('.im-message-row').length > n || !window.view.hasOlderMessages, rows, { what: 'an older page' });
  }
  const all = await page.evaluate(() => ({
    users: window.view.listEl.querySelectorAll('.im-message-row.mine').length,
    sentinel: Boolean(window.view._topSentinel),
  }));
  assert.equal(all.users, 20, 'all 20 turns are shown once');
  assert.equal(all.sentinel, false);

  await t.test('a slow older page arriving after a switch is dropped', async () => {
    await openConversation(page, 'ses_pages');
    await waitFor(page, () => Boolean(window.view._topSentinel));
    await bottomLockEnded(page);
    await control(backend, 'fault', { path: '/conversations/ses_pages/messages', delayMs: 700, times: 1 });
    const lateOlder = answerOf(page, 'beforeTurnId=');
    await page.evaluate(() => {
      window.view.listEl.scrollTop = 0;
    });
    await waitFor(page, () => window.view.isLoadingOlder, null, { what: 'the older load to start' });
    await openConversation(page, 'grp_release_team');
    await lateOlder;
    await frames(page);
    const s = await page.evaluate(() => ({
      rows: window.view.listEl.querySelectorAll('.im-message-row').length,
      foreign: [...window.view.listEl.querySelectorAll('.im-message-row')].filter((r) => !r.querySelector('.im-bubble')).length,
      conv: window.view.conversationID,
      steps: window.view.listEl.querySelectorAll('.steps-group').length,
    }));
    assert.equal(s.conv, 'grp_release_team');
    assert.equal(s.rows, 50);
    assert.equal(s.steps, 0, 'nothing of the agent conversation reached the group chat');
  });

  await t.test('a slow first load arriving after a switch is dropped', async () => {
    await control(backend, 'fault', { path: '/conversations/ses_demo_weekly_report/messages', delayMs: 600, times: 1 });
    const lateFirst = answerOf(page, '/conversations/ses_demo_weekly_report/messages');
    await page.evaluate(async () => {
      window.view.open(await window.cv.conversation('ses_demo_weekly_report'));
      await new Promise((r) => setTimeout(r, 50));
      await window.view.open(await window.cv.conversation('dm_alice_bob'));
    });
    await lateFirst;
    await frames(page);
    const s = await page.evaluate(() => ({
      conv: window.view.conversationID,
      rows: window.view.listEl.querySelectorAll('.im-message-row').length,
      steps: window.view.listEl.querySelectorAll('.steps-group').length,
      shown: window.view.container.style.display,
    }));
    assert.deepEqual(s, { conv: 'dm_alice_bob', rows: 50, steps: 0, shown: 'flex' });
  });
});

// A conversation the page holds grows by every turn that streams in; opened again it shows
// its newest turns, as its first opening did, and the older ones page in from the top.
test('a held conversation opens again at its newest turns, and pages the older ones in', async (t) => {
  const { page, backend, token } = await chatPage(t, { viewport: { width: 1000, height: 600 } });
  await createConversation(backend, { record: { id: 'ses_held', kind: 'ai', title: 'Held', ownerID: ALICE }, agent: { turns: 12 } });
  await openConversation(page, 'ses_held');
  // Three turns come in live after the stored ones (the context holds them as the stream does).
  const userIds = await page.evaluate(() => {
    const ctx = window.cv.controller.getConversationContext('ses_held');
    const held = [...ctx.messageMap.values()].sort((a, b) => (a.id < b.id ? -1 : 1));
    const last = held.at(-1).id;
    const question = held.findLast((m) => m.role === 'user');
    for (let i = 0; i < 3; i++) {
      const time = { created: Date.now() + i * 1000 };
      ctx.messageMap.set(`${last}z${i}a`, { ...question, id: `${last}z${i}a`, time, parts: [{ id: `prt_z${i}a`, type: 'text', text: `新问题 ${i}` }] });
      ctx.messageMap.set(`${last}z${i}b`, { id: `${last}z${i}b`, sessionID: 'ses_held', role: 'assistant', finish: 'stop', time, parts: [{ id: `prt_z${i}b`, type: 'text', isFinishMessage: true, text: `新回答 ${i}` }] });
    }
    return [...ctx.messageMap.values()].filter((m) => m.role === 'user').map((m) => m.id).sort();
  });
  assert.equal(userIds.length, 8);
  await openConversation(page, 'dm_alice_bob');
  await openConversation(page, 'ses_held');
  const shown = () => [...window.view.listEl.querySelectorAll('.im-message-row.mine')].map((r) => r.getAttribute('data-message-id'));
  assert.deepEqual(await page.evaluate(shown), userIds.slice(-5));
  assert.equal((await messageRequests(backend, 'ses_held')).length, 1, 'the second open asks nothing');

  await waitFor(page, () => Boolean(window.view._topSentinel), null, { what: 'the top sentinel' });
  await bottomLockEnded(page);
  await page.evaluate(() => {
    window.view.listEl.scrollTop = 0;
  });
  await waitFor(page, (n) => window.view.listEl.querySelectorAll('.im-message-row.mine').length > n, 5, { what: 'the older page' });
  assert.deepEqual((await messageRequests(backend, 'ses_held')).at(-1).query, { turns: '5', beforeTurnId: userIds.at(-5) });
  const all = await fetch(`${backend.url}/conversations/ses_held/messages?turns=50`, { headers: { Authorization: `Bearer ${token}` } }).then((r) => r.json());
  const storedUsers = all.items.filter((m) => m.role === 'user').map((m) => m.id);
  assert.deepEqual(await page.evaluate(shown), [...storedUsers.slice(5, 10), ...userIds.slice(-5)]);
});

test('cached opens, stream subscriptions, optimistic bubbles, feedback and copy', async (t) => {
  const { page, backend } = await chatPage(t);

  await t.test('a context filled by a history load renders without a request', async () => {
    await openConversation(page, 'ses_demo_quick_start');
    const first = await page.evaluate(() => window.view.listEl.querySelectorAll('.im-message-row').length);
    await openConversation(page, 'dm_alice_bob');
    await openConversation(page, 'ses_demo_quick_start');
    const second = await page.evaluate(() => window.view.listEl.querySelectorAll('.im-message-row').length);
    assert.equal(second, first);
    assert.equal((await messageRequests(backend, 'ses_demo_quick_start')).length, 1, 'the second open asks nothing');
  });

  await t.test('a context that only saw a live message loads the history', async () => {
    await page.evaluate(() => {
      const ctx = window.cv.controller.getConversationContext('ses_demo_wecom_sync');
      ctx.messageMap.set('msg_live', { id: 'msg_live', role: 'user', sessionID: 'ses_demo_wecom_sync', parts: [{ type: 'text', text: 'live' }] });
    });
    await openConversation(page, 'ses_demo_wecom_sync');
    const got = await page.evaluate(() => ({
      rows: window.view.listEl.querySelectorAll('.im-message-row').length,
      loaded: window.cv.controller.getConversationContext('ses_demo_wecom_sync').historyLoaded,
    }));
    assert.equal((await messageRequests(backend, 'ses_demo_wecom_sync')).length, 1);
    assert.equal(got.rows, 4, 'the whole stored history is shown, not only the live message');
    assert.equal(got.loaded, true);
  });

  await t.test('one set of stream handlers per view, made again at every open', async () => {
    const counts = await page.evaluate(async () => {
      const out = {};
      out.before = window.cv.sse.live();
      const conv = await window.cv.conversation('ses_demo_quick_start');
      await window.view.open(conv);
      await window.view.open(conv);
      out.afterOpens = window.cv.sse.live();
      out.perType = window.cv.sse.live('part-updated');
      window.view.destroy();
      out.afterDestroy = window.cv.sse.live();
      window.view = window.cv.makeView();
      await window.view.open(conv);
      out.newView = window.cv.sse.live();
      out.panels = document.querySelectorAll('#chat-panel .im-chat-view').length;
      return out;
    });
    // The presence cache of each sign-in keeps its one subscription for the page.
    const presence = await page.evaluate(() => window.cv.sse.live('im.presence'));
    assert.equal(counts.before - presence + 1, 8);
    assert.equal(counts.afterOpens, counts.before);
    assert.equal(counts.perType, 1);
    assert.equal(counts.afterDestroy, presence - 1);
    assert.equal(counts.newView, presence + 8);
    assert.equal(counts.panels, 1);
  });

  await t.test('the echo of an own message confirms the oldest pending bubble', async () => {
    const r = await page.evaluate(() => {
      const v = window.view;
      const optimistic = (text) => ({ id: 'optimistic-' + text, role: 'user', senderID: 'me', pending: true, source: { channel: 'web' },
        parts: [{ type: 'text', text }], time: { created: Date.now() } });
      v._renderBubble(optimistic('one'), 'c-1');
      v._renderBubble(optimistic('two'), 'c-2');
      v._renderHistoryMessage({ id: 'msg_real1', role: 'user', sessionID: v.conversationID, parts: [{ type: 'text', text: 'one' }] });
      const row = document.getElementById('msg-msg_real1');
      return {
        pendingLeft: v.pendingByClientId.size,
        rows: v.listEl.querySelectorAll('.im-bubble--pending').length,
        promoted: row && [row.getAttribute('data-message-id'), row.dataset.clientId ?? null, row.querySelector('.im-bubble').className],
        stored: v.messageMap.get('msg_real1')?.pending,
      };
    });
    assert.equal(r.pendingLeft, 1);
    assert.equal(r.rows, 1);
    assert.deepEqual(r.promoted, ['msg_real1', null, 'im-bubble message-body']);
    assert.equal(r.stored, false);
  });

  await t.test('feedback toggles only when the backend accepts it; copy takes the answer', async () => {
    await openConversation(page, 'ses_demo_quick_start');
    const ids = await page.evaluate(() => {
      const rows = [...window.view.listEl.querySelectorAll('.im-message-row.theirs')];
      return rows.map((r) => r.getAttribute('data-message-id'));
    });
    const last = ids.at(-1);
    const state = () =>
      page.evaluate((id) => {
        const row = document.getElementById('msg-' + id);
        return ['like', 'dislike'].filter((k) => row.querySelector(`.message-feedback-btn.${k}`).classList.contains('active'));
      }, last);
    const click = (kind) =>
      page.evaluate(({ id, kind }) => document.getElementById('msg-' + id).querySelector(`.message-feedback-btn.${kind}`).click(), { id: last, kind });
    const path = `/conversations/ses_demo_quick_start/messages/${last}/feedback`;

    const stateIs = (want) =>
      waitFor(page, ({ id, want }) => {
        const row = document.getElementById('msg-' + id);
        const on = ['like', 'dislike'].filter((k) => row.querySelector(`.message-feedback-btn.${k}`).classList.contains('active'));
        return on.join() === want.join();
      }, { id: last, want }, { what: 'feedback ' + want.join() });

    await click('like');
    await stateIs(['like']);
    await click('dislike');
    await stateIs(['dislike']);
    await click('dislike');
    await stateIs([]);
    assert.deepEqual((await requests(backend, path)).map((x) => x.method), ['POST', 'POST', 'DELETE']);

    await control(backend, 'fault', { path, status: 500, times: 1 });
    const refused = answerOf(page, '/feedback');
    await click('like');
    assert.equal((await refused).status(), 500);
    await frames(page);
    assert.deepEqual(await state(), [], 'a refused like does not light up');

    const copied = await page.evaluate(async (id) => {
      const row = document.getElementById('msg-' + id);
      const btn = row.querySelector('.message-copy-btn');
      btn.click();
      for (let i = 0; i < 50 && !btn.classList.contains('copied'); i++) await new Promise((r) => setTimeout(r, 20));
      return {
        look: [btn.classList.contains('copied'), btn.textContent.trim()],
        clip: await navigator.clipboard.readText(),
        answer: [...row.querySelector('.message-body').querySelectorAll(':scope > .text-part')].map((n) => n.innerText).join('\n').trim(),
      };
    }, last);
    assert.deepEqual(copied.look, [true, 'Copied']);
    assert.equal(copied.clip, copied.answer);
  });

  await t.test('scrolled up by more than 80 px, new rows do not pull the list down', async () => {
    await openConversation(page, 'dm_alice_bob');
    await bottomLockEnded(page);
    const r = await page.evaluate(async () => {
      const v = window.view;
      const l = v.listEl;
      l.scrollTop = l.scrollHeight - l.clientHeight - 200;
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      const up = v.isScrolledUp;
      const top = l.scrollTop;
      v._scrollToBottom(false, 'auto');
      const kept = l.scrollTop === top;
      v._scrollToBottom(true, 'auto');
      return { up, kept, bottom: l.scrollHeight - l.scrollTop - l.clientHeight < 2, flag: v.isScrolledUp };
    });
    assert.deepEqual(r, { up: true, kept: true, bottom: true, flag: false });
  });
});
