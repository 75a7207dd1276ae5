// Floods from the stream must not hold the page, and must lose nothing. For each flood of the
// table the chat view gets every event in one task, and the same events one at a time with the
// page drawn between them: both lists must end the same. A flood draws a part once per frame
// and scrolls once per frame, not once per event. On the real page, alert and banner texts are
// cut to fit (the whole text stays as the tooltip), a flood of messages in other conversations
// plays one tone, and the page answers a click after every flood.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { control, login, until } from './lib/client-page.js';
import { openSignedIn, clearBanners, openId } from './lib/real-page.js';

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);

const member = (cid, i, text) => ({
  message: { id: `msg_f_${String(i).padStart(5, '0')}`, sessionID: cid, conversationID: cid, role: 'user', time: { created: T0 + i * 1000 }, source: { channel: 'wecom', displayName: `成员${i % 5}` } },
  text,
});
const part = (cid, fields) => ({ sessionID: cid, ...fields });
const completed = (cid, id, finish, parts = []) => ({ info: { id, sessionID: cid, role: 'assistant', finish, time: { created: T0, completed: T0 + 1 }, parts } });

// Each flood: the events of conversation `cid`, as [type, data].
const FLOODS = [
  {
    name: '300 member messages',
    events: (cid) => Array.from({ length: 300 }, (_, i) => ['message-created', member(cid, i, `第${i}条`)]),
  },
  {
    name: 'a turn: a tool part updated 150 times, a growing step text, a growing answer and the completions',
    events: (cid) => {
      const out = [];
      for (let i = 0; i < 150; i++) {
        const status = i === 149 ? 'completed' : 'running';
        out.push(['part-updated', part(cid, { id: 'prt_tool', type: 'tool', tool: 'bash', messageID: 'msg_a1', state: { status, input: { command: 'make' }, output: `行 ${i}` } })]);
      }
      for (let i = 1; i <= 60; i++) out.push(['part-updated', part(cid, { id: 'prt_step', type: 'text', messageID: 'msg_a1', text: '思考'.repeat(i) })]);
      out.push(['message-completed', completed(cid, 'msg_a1', 'tool-calls')]);
      let answer = '';
      for (let i = 0; i < 120; i++) {
        answer += i % 10 === 9 ? `第${i}句。\n\n` : `第${i}句，`;
        out.push(['part-updated', part(cid, { id: 'prt_answer', type: 'text', messageID: 'msg_a2', isFinishMessage: true, text: answer })]);
      }
      out.push(['message-completed', completed(cid, 'msg_a2', 'stop', [{ id: 'prt_answer', type: 'text', messageID: 'msg_a2', sessionID: cid, isFinishMessage: true, text: answer }])]);
      return out;
    },
  },
  {
    name: 'two tool parts of two steps updated in turn, messages in between, and a stop',
    events: (cid) => {
      const out = [];
      for (let i = 0; i < 80; i++) {
        for (const m of ['msg_b1', 'msg_b2']) {
          out.push(['part-updated', part(cid, { id: `prt_${m}`, type: 'tool', tool: 'read', messageID: m, state: { status: 'running', input: { path: m }, output: `${m} ${i}` } })]);
        }
        if (i % 20 === 0) out.push(['message-created', member(cid, 1000 + i, `插话${i}`)]);
      }
      out.push(['session-status', { sessionID: cid, status: { type: 'idle' } }]);
      out.push(['message-created', member(cid, 2000, '结束后')]);
      return out;
    },
  },
  {
    name: 'a turn left open while 400 member messages come, its step updated between them, and a message far up revoked',
    events: (cid) => {
      const tool = (i) => ['part-updated', part(cid, { id: 'prt_open', type: 'tool', tool: 'bash', messageID: 'msg_open', state: { status: 'running', input: { command: 'watch' }, output: `输出 ${i}` } })];
      const out = [tool(0)];
      for (let i = 0; i < 400; i++) {
        out.push(['message-created', member(cid, i, `长列${i}`)]);
        if (i % 150 === 149) out.push(tool(i));
      }
      out.push(['im.message-revoked', { conversationID: cid, messageID: 'msg_f_00003' }]);
      return out;
    },
  },
];

async function chatPage(t) {
  const ctx = await setup(t);
  const { accessToken, user } = await login(ctx.backend, 'alice', 'alice1234');
  await openChatPage(ctx.page, ctx.backend, { token: accessToken, me: user.id });
  return ctx;
}

async function agentConversation(backend, id) {
  const r = await control(backend, 'conversations', { record: { id, kind: 'ai', title: id, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: T0 } } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function openConversation(page, id) {
  await page.evaluate(async (id) => {
    window.view = window.view || window.cv.makeView();
    await window.view.open(await window.cv.conversation(id));
  }, id);
  await until(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null, null, { timeout: 20000, what: 'history rendering' });
}

// Everything the view still has to do: its queued events, its queued texts, the drawing
// deferred to later slices.
async function settled(page) {
  await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    for (;;) {
      await window.view.whenStreamApplied();
      await frame();
      await frame();
      await window.view.render.whenIdle();
      const v = window.view;
      if (v._streamAt >= v._streamQueue.length && !v._textFrame) return;
    }
  });
}

// The list as the member sees it: elements, classes and texts, without the ids the view makes
// up as it goes (group counters, clock-made row names) and with the conversation's id neutral.
function listShape(page, cid) {
  return page.evaluate((cid) => {
    const clone = window.view.listEl.cloneNode(true);
    for (const el of clone.querySelectorAll('*')) {
      for (const a of [...el.attributes]) if (/^(id|data-group-id|data-message-id|data-msg-id|style)$/.test(a.name) || /streaming-|group-/.test(a.value)) el.removeAttribute(a.name);
    }
    return clone.innerHTML.split(cid).join('<cid>');
  }, cid);
}

test('a flood ends as the same events one at a time would', async (t) => {
  const { backend, page } = await chatPage(t);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  for (const [i, flood] of FLOODS.entries()) {
    await t.test(flood.name, async () => {
      const fast = `ses_flood_fast_${i}`;
      const slow = `ses_flood_slow_${i}`;
      await agentConversation(backend, fast);
      await agentConversation(backend, slow);

      await openConversation(page, fast);
      await page.evaluate((events) => {
        for (const [type, data] of events) window.cv.sse.emit(type, data);
      }, flood.events(fast));
      await settled(page);
      const flooded = await listShape(page, fast);

      await openConversation(page, slow);
      for (const [type, data] of flood.events(slow)) {
        await page.evaluate(([type, data]) => window.cv.sse.emit(type, data), [type, data]);
        await settled(page);
      }
      const oneByOne = await listShape(page, slow);

      assert.ok(oneByOne.length > 200, 'the events drew something');
      assert.equal(flooded, oneByOne);
      assert.deepEqual(errors, []);
    });
  }
});

test('a long flood of messages leaves the list few children of its own, every row still the view\'s', async (t) => {
  const { backend, page } = await chatPage(t);
  const cid = 'ses_flood_packs';
  await agentConversation(backend, cid);
  await openConversation(page, cid);
  const events = [['part-updated', part(cid, { id: 'prt_p', type: 'tool', tool: 'bash', messageID: 'msg_p1', state: { status: 'running', input: {}, output: '开始' } })]];
  for (let i = 0; i < 1000; i++) events.push(['message-created', member(cid, i, `消息${i}`)]);
  // Rows that scrolled far up are reached again: the open step, an old message.
  events.push(['part-updated', part(cid, { id: 'prt_p', type: 'tool', tool: 'bash', messageID: 'msg_p1', state: { status: 'completed', input: {}, output: '结束' } })]);
  events.push(['im.message-revoked', { conversationID: cid, messageID: 'msg_f_00002' }]);
  await page.evaluate((events) => {
    for (const [type, data] of events) window.cv.sse.emit(type, data);
  }, events);
  await settled(page);
  const shown = await page.evaluate(() => {
    const list = window.view.listEl;
    const rows = [...list.querySelectorAll('.im-message-row')].filter((r) => r.id.startsWith('msg-msg_f_'));
    return {
      children: list.children.length,
      texts: rows.map((r) => r.querySelector('.im-bubble').textContent.trim()),
      step: list.querySelectorAll('[data-part-id="prt_p"]').length,
      output: list.querySelector('[data-part-id="prt_p"]')?.textContent || '',
    };
  });
  const expected = Array.from({ length: 1000 }, (_, i) => (i === 2 ? '消息已撤回' : `消息${i}`));
  assert.deepEqual(shown.texts, expected);
  assert.equal(shown.step, 1);
  assert.match(shown.output, /completed/);
  // Laid out as a whole on every frame, a list of a thousand rows holds the page.
  assert.ok(shown.children < 200, `${shown.children} children of the list`);
  // The member sees the newest message at the bottom, and the oldest ones again at the top.
  const inView = (id) => {
    const list = window.view.listEl;
    const row = list.querySelector('#' + CSS.escape(`msg-${id}`));
    const a = row.getBoundingClientRect();
    const b = list.getBoundingClientRect();
    return a.height > 0 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
  };
  await until(page, inView, 'msg_f_00999', { what: 'the newest message in view' });
  await page.evaluate(() => window.view.listEl.scrollTo({ top: 0, behavior: 'auto' }));
  await until(page, inView, 'msg_f_00000', { what: 'the oldest message in view' });
  assert.equal(await page.evaluate(() => window.view.listEl.scrollTop), 0);
});

test('a flood draws a part and scrolls the list once a frame, not once an event', async (t) => {
  const { backend, page } = await chatPage(t);
  const cid = 'ses_flood_counts';
  await agentConversation(backend, cid);
  await openConversation(page, cid);
  await page.evaluate(() => {
    const v = window.view;
    window.counts = { parts: 0, scrolls: 0 };
    const renderPart = v.render.renderPart.bind(v.render);
    v.render.renderPart = (p) => {
      window.counts.parts += 1;
      return renderPart(p);
    };
    const scrollTo = v.listEl.scrollTo.bind(v.listEl);
    v.listEl.scrollTo = (...a) => {
      window.counts.scrolls += 1;
      return scrollTo(...a);
    };
  });
  const events = [];
  for (let i = 0; i < 200; i++) {
    const status = i === 199 ? 'completed' : 'running';
    events.push(['part-updated', part(cid, { id: 'prt_c', type: 'tool', tool: 'bash', messageID: 'msg_c1', state: { status, input: {}, output: `第${i}次` } })]);
  }
  for (let i = 0; i < 200; i++) events.push(['message-created', member(cid, i, `消息${i}`)]);
  await page.evaluate((events) => {
    // The frames drawn while the flood is worked off: a busy machine takes more of them.
    window.counts.frames = 0;
    const tick = () => {
      if (window.counts.stopped) return;
      window.counts.frames += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    for (const [type, data] of events) window.cv.sse.emit(type, data);
  }, events);
  await settled(page);
  const counts = await page.evaluate(() => {
    window.counts.stopped = true;
    return window.counts;
  });
  // The first update is drawn when it comes, the rest with the frame, with the last state.
  assert.ok(counts.parts <= 3, `tool part drawn ${counts.parts} times`);
  // At most one scroll a frame (and one as the flood begins), however many frames it took: the
  // events all come in one task, so a scroll per event would far outnumber the frames.
  assert.ok(counts.scrolls <= counts.frames + 1, `list scrolled ${counts.scrolls} times in ${counts.frames} frames`);
  const shown = await page.evaluate(() => ({
    output: window.view.listEl.querySelector('[data-part-id="prt_c"]')?.textContent || '',
    rows: window.view.listEl.querySelectorAll('.im-message-row').length,
  }));
  assert.match(shown.output, /completed/);
  assert.ok(shown.rows >= 200, `${shown.rows} rows`);
});

test('on the page, floods of notices stay bounded and the page answers', async (t) => {
  const { backend, page } = await setup(t);
  const CID = 'ses_flood_page';
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: '洪水', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await openSignedIn(page, backend, 'alice');
  await until(page, async (cid) => (await import('/js/os-core.js')).getCurrentSessionId() === cid, CID, { what: 'conversation open' });
  await page.evaluate(() => {
    window.__tones = 0;
    const proto = window.AudioContext.prototype;
    const create = proto.createOscillator;
    proto.createOscillator = function (...a) {
      window.__tones += 1;
      return create.apply(this, a);
    };
    const probe = document.createElement('button');
    probe.id = 'flood-probe';
    probe.style.cssText = 'position:fixed;left:0;bottom:0;width:8px;height:8px;z-index:2147483647';
    probe.addEventListener('click', () => (window.__clicked = (window.__clicked || 0) + 1));
    document.body.appendChild(probe);
  });
  const emit = (event, data) => control(backend, 'events/emit', { event, data, username: 'alice' });
  const answersClick = async () => {
    const before = await page.evaluate(() => window.__clicked || 0);
    await page.click('#flood-probe');
    await until(page, (n) => (window.__clicked || 0) > n || null, before, { what: 'the click answered' });
  };

  await t.test('messages flooding in over two seconds from other conversations: a card each, one tone', async () => {
    // First: no notice sounded before it. The page notes when its cards change: a run of
    // notices sounds once, and a new run starts only after a quiet gap, which a loaded machine
    // can put into the flood itself.
    await page.evaluate(() => {
      window.__cardChanges = [];
      new MutationObserver((records) => {
        if (records.some((r) => (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('.ui-banner') || [...r.addedNodes].some((n) => n.nodeType === 1 && n.matches('.ui-banner')))) {
          window.__cardChanges.push(performance.now());
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const others = ['ses_flood_o1', 'ses_flood_o2', 'ses_flood_o3'];
    const started = Date.now();
    let n = 0;
    // Batches spread over more than the gap between two tones.
    while (Date.now() - started < 2200 || n < 300) {
      const batch = [];
      for (let k = 0; k < 30; k++, n++) {
        const cid = others[n % others.length];
        batch.push(emit('message-created', { message: { id: `msg_fo_${String(n).padStart(5, '0')}`, sessionID: cid, conversationID: cid, role: 'user', time: { created: Date.now() }, source: { channel: 'wecom', displayName: '成员' } }, text: `别处${n}` }));
      }
      await Promise.all(batch);
    }
    const total = n;
    await until(page, (total) => [...document.querySelectorAll('.ui-banner__count')].reduce((s, b) => s + (Number(b.textContent.slice(1)) || 1), 0) === total || null, total, { timeout: 20000, what: 'every message counted' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-banner:not(.is-dismiss)').length), others.length);
    const notes = await page.evaluate(async () => (await import('/js/notification.js')).TONES.default.length);
    // Runs: the first notice, and every one after the cards stood still for longer than the
    // gap between two tones (1.5 s; a frame either way is left open).
    const runs = await page.evaluate(() => {
      const t = window.__cardChanges;
      const gaps = (ms) => t.slice(1).filter((x, i) => x - t[i] > ms).length;
      return { least: 1 + gaps(1600), most: 1 + gaps(1400) };
    });
    const tones = (await page.evaluate(() => window.__tones)) / notes;
    assert.ok(tones >= runs.least && tones <= runs.most, `${tones} tones for ${runs.least} to ${runs.most} runs of notices`);
    await answersClick();
    assert.equal(await openId(page), CID);
  });

  await t.test('a huge alert shows a cut text, the whole text as its tooltip', async () => {
    await clearBanners(page);
    const message = '磁盘'.repeat(100000);
    await emit('system.alert', { id: 'huge', severity: 'warning', message });
    await until(page, () => document.querySelector('.ui-banner__desc') !== null || null, null, { what: 'the alert' });
    const desc = await page.evaluate(() => {
      const d = document.querySelector('.ui-banner__desc');
      return { shown: d.textContent.length, tip: d.title.length };
    });
    assert.ok(desc.shown <= 2001, `${desc.shown} characters shown`);
    assert.equal(desc.tip, message.length);
    await answersClick();
  });

  await t.test('a folded card takes the newest text, cut too', async () => {
    await clearBanners(page);
    for (let i = 0; i < 4; i++) await emit('system.alert', { id: `fold-${i}`, severity: 'warning', message: `短告警 ${i}` });
    const long = '长'.repeat(5000) + '尾';
    await emit('system.alert', { id: 'fold-long', severity: 'warning', message: long });
    await until(page, () => document.querySelector('.ui-banner__count')?.textContent === '×3' || null, null, { what: 'folded count' });
    await until(page, () => [...document.querySelectorAll('.ui-banner__desc')].some((d) => d.title.endsWith('尾')) || null, null, { what: 'the newest text' });
    const lengths = await page.evaluate(() => [...document.querySelectorAll('.ui-banner__desc')].map((d) => d.textContent.length));
    assert.ok(lengths.every((n) => n <= 2001), JSON.stringify(lengths));
  });

  await t.test('after the floods the open conversation still shows what comes', async () => {
    await emit('message-created', member(CID, 99999, '洪水之后'));
    await until(page, () => [...document.querySelectorAll('.im-message-row')].some((r) => r.textContent.includes('洪水之后')) || null, null, { what: 'the new message' });
    assert.deepEqual(errors, []);
  });
});
