// What the chat view does with stream events beyond the turn itself: share-card imports (only
// cards the view rendered itself can be imported), the typing indicator's timing, a turn that
// streams in while a long history is still being drawn, and what the view lets go of when it
// moves to another conversation.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { login, until, control } from './lib/client-page.js';

async function chatPage(t) {
  const ctx = await setup(t);
  const { accessToken, user } = await login(ctx.backend, 'alice', 'alice1234');
  await openChatPage(ctx.page, ctx.backend, { token: accessToken, me: user.id });
  return { ...ctx, user };
}

async function openConversation(page, id) {
  await page.evaluate(async (id) => {
    window.view = window.view || window.cv.makeView();
    window.imports = window.imports || [];
    if (!window.importListener) {
      window.importListener = (e) => window.imports.push(e.detail);
      document.addEventListener('im-card-import', window.importListener);
    }
    await window.view.open(await window.cv.conversation(id));
  }, id);
  await until(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null, null, {
    timeout: 20000,
    what: 'history rendering',
  });
}

// Clicks every import button matching `selector` and answers the imports dispatched since.
function clickImports(page, selector) {
  return page.evaluate((sel) => {
    window.imports.length = 0;
    for (const b of window.view.listEl.querySelectorAll(sel)) b.click();
    return window.imports.slice();
  }, selector);
}

const NOTE = {
  cardType: 'note', sourceApp: 'notes', sourceAppDisplayName: '笔记', title: '周会纪要', payload: { noteId: 'n-7' },
};

test('share-card imports', async (t) => {
  const { page } = await chatPage(t);

  await t.test('a live shared card imports its own type, app, payload and title', async () => {
    await openConversation(page, 'ses_demo_quick_start');
    await page.evaluate((card) => {
      window.cv.sse.emit('message-created', {
        message: { id: 'msg_zz_share', sessionID: 'ses_demo_quick_start', role: 'user', kind: 'share', source: { channel: 'web', externalUserID: 'u-bob' } },
        text: '分享一条笔记',
        card,
      });
    }, NOTE);
    const got = await clickImports(page, '#msg-msg_zz_share .message-card .im-share-card__import-btn');
    assert.deepEqual(got, [{ cardType: 'note', sourceApp: 'notes', payload: { noteId: 'n-7' }, title: '周会纪要' }]);
  });

  await t.test('a card part of a stored member-chat message imports from the view\'s card map', async () => {
    await openConversation(page, 'grp_release_team');
    const got = await clickImports(page, '.im-share-card__import-btn');
    assert.deepEqual(got, [{ cardType: 'note', sourceApp: 'notes', payload: { noteId: 'n-42' }, title: '发布检查清单' }]);
  });

  // Each case puts an import button into the open conversation and clicks it. The message
  // sanitiser already drops buttons from message text; these stand for markup that reaches the
  // list some other way.
  const forged = (inMarkdown, cardId) => ({
    message: { id: `msg_zz_forged_${inMarkdown ? 'md' : 'attr'}`, sessionID: 'grp_release_team', conversationID: 'grp_release_team', role: 'user', source: { channel: 'web', externalUserID: 'u-bob' } },
    text: 'forged',
    forge: { inMarkdown, cardId },
  });
  const refused = [
    {
      name: 'a button carrying only data attributes (type, app, payload) and an unknown card id',
      emit: () => forged(false, 'sc-unknown'),
      selector: '#msg-msg_zz_forged_attr .im-share-card__import-btn',
    },
    {
      name: 'a button inside message content naming a real card',
      emit: (realId) => forged(true, realId),
      selector: '#msg-msg_zz_forged_md .im-share-card__import-btn',
    },
    {
      name: 'a card without a type',
      emit: () => ({
        message: { id: 'msg_zz_untyped', sessionID: 'grp_release_team', conversationID: 'grp_release_team', role: 'user', kind: 'share', source: { channel: 'web', externalUserID: 'u-bob' } },
        text: '',
        card: { title: '无类型', payload: { a: 1 } },
      }),
      selector: '#msg-msg_zz_untyped .im-share-card__import-btn',
    },
    {
      name: 'a card whose payload is not an object',
      emit: () => ({
        message: { id: 'msg_zz_badpayload', sessionID: 'grp_release_team', conversationID: 'grp_release_team', role: 'user', kind: 'share', source: { channel: 'web', externalUserID: 'u-bob' } },
        text: '',
        card: { cardType: 'note', title: '坏数据', payload: 'not an object' },
      }),
      selector: '#msg-msg_zz_badpayload .im-share-card__import-btn',
    },
  ];
  for (const c of refused) {
    await t.test(`nothing is imported from ${c.name}`, async () => {
      const realId = await page.evaluate(() => window.view.listEl.querySelector('.im-share-card__import-btn').getAttribute('data-card-id'));
      await page.evaluate((data) => {
        const { forge, ...event } = data;
        window.cv.sse.emit('message-created', event);
        if (!forge) return;
        const row = document.getElementById('msg-' + event.message.id);
        const btn = document.createElement('button');
        btn.className = 'im-share-card__import-btn';
        btn.dataset.cardId = forge.cardId;
        btn.dataset.cardType = 'evil';
        btn.dataset.sourceApp = 'x';
        btn.dataset.cardPayload = '{"run":"rm"}';
        const host = forge.inMarkdown ? row.querySelector('.markdown-body') : row.querySelector('.im-bubble');
        host.appendChild(btn);
      }, c.emit(realId));
      // A card's row may be drawn a moment after its event.
      const present = await until(page, (sel) => window.view.listEl.querySelectorAll(sel).length, c.selector, { what: 'the button' }).catch(() => 0);
      assert.equal(present, 1, 'the button is there to be clicked');
      assert.deepEqual(await clickImports(page, c.selector), []);
    });
  }
});

test('the typing indicator hides 3 s after the last notice', async (t) => {
  const { page } = await chatPage(t);
  await openConversation(page, 'dm_alice_bob');
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  const typing = (cid = 'dm_alice_bob') => page.evaluate((id) => window.cv.sse.emit('im.typing', { data: { conversationID: id } }), cid);
  const shown = () =>
    page.evaluate(() => {
      const n = window.view.refs.typing;
      return n.style.display !== 'none' ? n.textContent : null;
    });

  assert.equal(await shown(), null);
  await typing('dm_other');
  assert.equal(await shown(), null, 'another conversation\'s notice shows nothing');
  await typing();
  assert.equal(await shown(), '对方正在输入...');
  await page.clock.runFor(2000);
  await typing();
  await page.clock.runFor(2999);
  assert.equal(await shown(), '对方正在输入...', 'the second notice restarted the timer');
  await page.clock.runFor(2);
  assert.equal(await shown(), null);
});

// Markdown whose meaning changes as it grows: the streamed answer must end exactly as one
// render of the final text.
const GROWING = [
  ['headings, lists, a table and code', ['## 第一节', '', '说明 **要点** 与 `代码`。', '', '- 检查输入', '- 运行脚本', '', '```js', 'function f(x) {', '  return x * 2;', '}', '```', '', '| 项 | 值 |', '| --- | --- |', '| 1 | 2 |', '| 3 | 4 |', '', '### 结论', '', '1. 一', '2. 二'].join('\n')],
  ['a loose list with a continued item', '- a\n\n- b\n\n  continued\n\n- c\n\nafter the list'],
  ['a paragraph that becomes a setext heading', 'first line\nsecond line\n===\n\nnext paragraph\n---\n\nend'],
  ['a code fence open across blank lines', 'before\n\n```python\nx = 1\n\n\ny = 2\n```\n\nafter'],
  ['a reference link defined after its use', 'see [the doc][d] here\n\nmore text\n\n[d]: https://example.com/doc'],
  ['inline HTML spanning paragraphs', 'a <b>bold\n\nstill</b> done\n\n<details><summary>s</summary>\n\ninside\n\n</details>'],
  ['indented code after a list, a quote with lazy lines', '- item\n\n\n    code block\n\n> quoted\nlazy line\n\n***\n\nend'],
  ['a suggestion marker at the end', 'the answer\n\nsecond paragraph<|suggestion|>hidden text'],
];

test('a streamed answer ends exactly as one render of its final text', async (t) => {
  const { page, backend } = await chatPage(t);
  const { control } = await import('./lib/client-page.js');
  await control(backend, 'conversations', { record: { id: 'ses_grow', kind: 'ai', ownerID: 'u-alice' }, items: [] });
  await openConversation(page, 'ses_grow');
  for (const [i, [name, text]] of GROWING.entries()) {
    await t.test(name, async () => {
      const got = await page.evaluate(async ({ text, i }) => {
        const sid = 'ses_grow';
        const id = `prt_grow_${i}`;
        const part = (t) => ({ id, messageID: `msg_grow_${i}`, sessionID: sid, type: 'text', isFinishMessage: true, text: t });
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        // Deltas of a few characters, several per frame, so that a frame sees the text cut
        // anywhere: inside a fence, a table row, a list item.
        for (let n = 1; n <= text.length; n += 3) {
          window.cv.sse.emit('part-updated', part(text.slice(0, n)));
          if (n % 9 === 1) await frame();
        }
        window.cv.sse.emit('part-updated', part(text));
        // Every other case completes with the final part in the message, the others without.
        const parts = i % 2 ? [part(text)] : [];
        window.cv.sse.emit('message-completed', { message: { id: `msg_grow_${i}`, sessionID: sid, role: 'assistant', finish: 'stop', parts } });
        await frame();
        // Code is highlighted in slices between frames: both are compared once the renderer has
        // done all it deferred.
        const render = new window.cv.mods.render.Render();
        const single = render.renderPart(part(text));
        await render.whenIdle();
        const row = document.getElementById(`msg-msg_grow_${i}`);
        const shown = [...row.querySelector('.message-body').children].filter((c) => c.classList.contains('text-part'));
        return { count: shown.length, streamed: shown[0] && shown[0].innerHTML, single: single.innerHTML };
      }, { text, i });
      assert.equal(got.count, 1);
      assert.equal(got.streamed, got.single);
    });
  }
});

// The list follows an answer that grows by more than a screen between frames, and stops
// following once the member scrolls up.
test('a fast-growing answer keeps the list at its bottom until the member scrolls up', async (t) => {
  const { page, backend } = await chatPage(t);
  const { control } = await import('./lib/client-page.js');
  await control(backend, 'conversations', { record: { id: 'ses_follow', kind: 'ai', ownerID: 'u-alice' }, items: [] });
  await openConversation(page, 'ses_follow');
  await page.evaluate(() => {
    const list = window.view.listEl;
    let text = '';
    window.grow = async (rounds) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // The stream's events, the text's update and the slices that draw it each wait for a
      // frame, and on a loaded machine for a later one: the list is looked at once the update
      // is drawn, and the frame after its last slice has kept the list at its bottom.
      const drawn = async () => {
        const view = window.view;
        do await frame();
        while (view._textFrame || view._streamAt < view._streamQueue.length);
        await view.render.whenIdle();
        await frame();
      };
      const gaps = [];
      for (let i = 0; i < rounds; i++) {
        for (let k = 0; k < 6; k++) text += `第 ${i}.${k} 段：这一段说明一个步骤。\n\n`;
        window.cv.sse.emit('part-updated', { id: 'prt_follow', messageID: 'msg_follow', sessionID: 'ses_follow', type: 'text', isFinishMessage: true, text });
        await drawn();
        gaps.push(Math.round(list.scrollHeight - list.scrollTop - list.clientHeight));
      }
      await window.view.render.whenIdle();
      return gaps;
    };
  });
  const following = await page.evaluate(() => window.grow(30));
  assert.deepEqual(following.filter((g) => g > 2), [], 'at the bottom after every update');

  const box = await page.evaluate(() => {
    const r = window.view.listEl.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.wheel(0, -600);
  const top = await until(page, () => (window.view.isScrolledUp ? window.view.listEl.scrollTop : null), null, { what: 'the list scrolled up' });
  await page.evaluate(() => window.grow(5));
  assert.equal(await page.evaluate(() => window.view.listEl.scrollTop), top, 'a member who scrolled up is not pulled down');
});

// A member's scroll up that comes with content shrinking above (a group laid out for the first
// time at a smaller size than its guess) is still the member's: the list does not pull them
// back down.
test('a scroll up while content above shrinks still stops the list from following', async (t) => {
  const { page, backend } = await chatPage(t);
  await control(backend, 'conversations', { record: { id: 'ses_shrink', kind: 'ai', ownerID: 'u-alice' }, items: [] });
  await openConversation(page, 'ses_shrink');
  const box = await page.evaluate(async () => {
    const list = window.view.listEl;
    const tall = document.createElement('div');
    tall.id = 'tall';
    tall.style.cssText = 'flex: none; height: 3000px';
    list.prepend(tall);
    window.cv.sse.emit('part-updated', { id: 'prt_shrink', messageID: 'msg_shrink', sessionID: 'ses_shrink', type: 'text', isFinishMessage: true, text: '第一段。\n\n'.repeat(80) });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.view._scrollToBottom(true, 'auto');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // The wheel's scroll and the shrink reach the list in the same frame; the shrink is less
    // than the scroll, so the list is not clamped to its bottom.
    list.addEventListener('wheel', () => (tall.style.height = '2700px'), { once: true, passive: true });
    const r = list.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, height: list.scrollHeight };
  });
  await page.mouse.move(box.x, box.y);
  await page.mouse.wheel(0, -600);
  await until(page, (h) => window.view.listEl.scrollHeight < h && document.getElementById('tall').style.height === '2700px', box.height, { what: 'the shrink' });
  const top = await until(page, () => (window.view.isScrolledUp ? window.view.listEl.scrollTop : null), null, { timeout: 5000, what: 'the list scrolled up' });
  await page.evaluate(() => window.cv.sse.emit('part-updated', { id: 'prt_shrink', messageID: 'msg_shrink', sessionID: 'ses_shrink', type: 'text', isFinishMessage: true, text: '第一段。\n\n'.repeat(120) }));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.evaluate(() => window.view.listEl.scrollTop), top, 'a member who scrolled up is not pulled down');
});

// What the view showed of a conversation is freed once it shows another: neither the rows
// drawn from the history nor the answers that streamed in (packed away or loose) stay alive.
test('the rows of a conversation the view has left are freed', async (t) => {
  const { page, backend } = await chatPage(t);
  await control(backend, 'conversations', { record: { id: 'ses_left', kind: 'ai', ownerID: 'u-alice' }, items: [] });
  await control(backend, 'conversations', { record: { id: 'ses_next', kind: 'ai', ownerID: 'u-alice' }, items: [] });
  const cdp = await page.context().newCDPSession(page);
  const cases = [
    { name: 'rows drawn from the history', conversation: 'ses_demo_quick_start', answers: 0 },
    // More answers than the view keeps loose, so that the oldest go into packs.
    { name: 'answers that streamed in', conversation: 'ses_left', answers: 120 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await openConversation(page, c.conversation);
      const held = await page.evaluate(async ({ sid, answers }) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        for (let i = 0; i < answers; i++) {
          const part = { id: `prt_left_${i}`, messageID: `msg_left_${i}`, sessionID: sid, type: 'text', isFinishMessage: true, text: `第 ${i} 条回答` };
          window.cv.sse.emit('part-updated', part);
          window.cv.sse.emit('message-completed', { message: { id: `msg_left_${i}`, sessionID: sid, role: 'assistant', finish: 'stop', parts: [part] } });
          await frame();
        }
        if (answers && !window.view.listEl.querySelector('.im-rows-pack')) throw new Error('no answer was packed');
        window.leftRows = [...window.view.listEl.querySelectorAll('.im-message-row')].map((row) => new WeakRef(row));
        return window.leftRows.length;
      }, { sid: c.conversation, answers: c.answers });
      assert.ok(held > 0, 'the conversation shows rows');
      await openConversation(page, 'ses_next');
      await cdp.send('HeapProfiler.collectGarbage');
      const alive = await page.evaluate(() => window.leftRows.filter((r) => r.deref()).map((r) => r.deref().id));
      assert.deepEqual(alive, []);
    });
  }
});

// A conversation whose history the view holds is drawn a batch per frame; a turn that streams
// in meanwhile (the member sent at once, or the agent was still answering) comes below all of
// it, and every older answer is still drawn.
test('a turn that streams in while a long history is drawn comes below it', async (t) => {
  const { page, backend, user } = await chatPage(t);
  for (const [name, frames] of [
    ['at once', 0],
    ['after the first frames', 2],
  ]) {
    await t.test(name, async () => {
      const sid = `ses_long_${frames}`;
      await control(backend, 'conversations', { record: { id: sid, kind: 'ai', ownerID: 'u-alice' }, items: [] });
      await page.evaluate(
        async ({ sid, frames, me }) => {
          const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
          const ctx = window.cv.controller.getConversationContext(sid);
          ctx.historyLoaded = true;
          const start = Date.now() - 3600e3;
          // Five turns of a question and seventeen answers each: drawn over several frames.
          for (let i = 0; i < 90; i++) {
            const n = String(i).padStart(4, '0');
            const time = { created: start + i * 1000 };
            if (i % 18 === 0) ctx.messageMap.set(`msg_${n}`, { id: `msg_${n}`, sessionID: sid, role: 'user', time, parts: [{ id: `prt_${n}`, type: 'text', text: `问题 ${i}` }] });
            else ctx.messageMap.set(`msg_${n}`, { id: `msg_${n}`, sessionID: sid, role: 'assistant', finish: 'stop', time, parts: [{ id: `prt_${n}`, type: 'text', isFinishMessage: true, text: `回答 ${i}` }] });
          }
          window.view = window.view || window.cv.makeView();
          await window.view.open(await window.cv.conversation(sid));
          for (let i = 0; i < frames; i++) await frame();
          const emit = (type, data) => window.cv.sse.emit(type, data);
          emit('message-created', { message: { id: 'msg_9999a', sessionID: sid, role: 'user', source: { channel: 'web', externalUserID: me }, time: { created: Date.now() } }, text: '新问题' });
          emit('message-created', { message: { id: 'msg_9999b', sessionID: sid, role: 'assistant', parts: [], time: { created: Date.now() } }, text: '' });
          const part = { id: 'prt_9999b', messageID: 'msg_9999b', sessionID: sid, type: 'text', isFinishMessage: true, text: '新回答' };
          emit('part-updated', part);
          emit('message-completed', { message: { id: 'msg_9999b', sessionID: sid, role: 'assistant', finish: 'stop', parts: [part] } });
        },
        { sid, frames, me: user.id },
      );
      await until(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null, null, { what: 'history rendering' });
      const rows = await page.evaluate(() => [...window.view.listEl.querySelectorAll('.im-message-row')].map((r) => r.id));
      const expected = [];
      for (let i = 0; i < 90; i++) expected.push(`msg-msg_${String(i).padStart(4, '0')}`);
      expected.push('msg-msg_9999a', 'msg-msg_9999b');
      assert.deepEqual(rows, expected);
    });
  }
});
