// Odd data from the server never takes away what the member can do: a malformed question keeps
// the input bar, an odd attachment drops only itself, server data never sets the connection
// lamp, an alert without content shows nothing, and a long title keeps the input row inside
// the window. Each case runs on the real page with the open agent conversation.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, eventually, until } from './lib/client-page.js';
import { openSignedIn, banners, clearBanners, streamCaughtUp, openId } from './lib/real-page.js';

const CID = 'ses_hostile';
const LONG_TITLE = '请帮我整理一下这个季度所有项目的进度报告并且按照部门分类汇总成一份完整文档';

const inputShown = () => {
  const w = document.querySelector('.im-input-wrapper');
  return Boolean(w) && w.style.display !== 'none' && !document.getElementById('question-input-ui');
};

// Whether every control of the input row lies inside the window.
const inputRowInside = () => {
  const send = document.querySelector('.im-send-btn');
  const r = send && send.getBoundingClientRect();
  return Boolean(r) && r.width > 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
};

const question = (id, questions) => ({ id, sessionID: CID, questions });

const CASES = [
  {
    name: 'a question whose questions are not a list',
    events: [{ event: 'question.asked', data: question('que_1', 'which?') }],
    check: async (page) => {
      assert.equal(await page.evaluate(inputShown), true);
      // Showing the conversation's questions again (a switch back) must not throw either.
      await page.evaluate(async (cid) => (await import('/js/question-handler.js')).QuestionHandler.showForSession(cid), CID);
      assert.equal(await page.evaluate(inputShown), true);
    },
  },
  {
    name: 'a question list holding null, and one whose options are not a list',
    events: [
      { event: 'question.asked', data: question('que_2', [null]) },
      { event: 'question.asked', data: question('que_3', [{ question: 'q', options: 'a,b' }]) },
    ],
    check: async (page) => {
      assert.equal(await page.evaluate(inputShown), true);
      assert.deepEqual(await page.evaluate(async (cid) => (await import('/js/question-handler.js')).QuestionHandler.queued(cid), CID), []);
    },
  },
  {
    name: 'a message whose attachments hold null',
    events: [{
      event: 'message-created',
      data: {
        message: { id: 'msg_odd_attach', sessionID: CID, conversationID: CID, role: 'user', time: { created: Date.now() }, source: { channel: 'web', externalUserID: 'u-bob' } },
        text: '附件在这里',
        attachments: [null, 7, { id: 'att_1', filename: 'notes.txt', mimeType: 'text/plain', size: 12 }],
      },
    }],
    check: async (page) => {
      const row = await until(page, () => {
        const r = document.getElementById('msg-msg_odd_attach');
        return r && { text: r.querySelector('.markdown-body')?.textContent.trim(), files: r.querySelectorAll('.im-bubble > :not(.markdown-body)').length };
      }, null, { what: 'the message row' });
      assert.deepEqual(row, { text: '附件在这里', files: 1 });
    },
  },
  {
    name: 'a member message of 600,000 characters shows its beginning, and all of it on demand',
    events: [{
      event: 'message-created',
      data: {
        message: { id: 'msg_long_text', sessionID: CID, conversationID: CID, role: 'user', time: { created: Date.now() }, source: { channel: 'web', externalUserID: 'u-bob' } },
        text: '# 标题\n' + '长'.repeat(600000),
      },
    }],
    check: async (page) => {
      const shown = () => {
        const r = document.getElementById('msg-msg_long_text');
        const body = r && r.querySelector('.markdown-body');
        return body && { length: body.querySelector('.long-text')?.textContent.length, headings: body.querySelectorAll('h1').length, more: Boolean(body.querySelector('.long-text-more')) };
      };
      assert.deepEqual(await until(page, shown, null, { what: 'the row' }), { length: 512 * 1024, headings: 0, more: true });
      // The pieces of the text are laid out as they come on screen, at sizes other than their
      // guess: the button can move between its scroll into view and the click, which then
      // misses it. A member clicks again; a click that was taken disables the button. With room
      // for a loaded machine, where laying out the text's pieces takes its time.
      const more = '#msg-msg_long_text .long-text-more:not([disabled])';
      let missed = null;
      await eventually(async () => {
        if (await page.$(more)) {
          await page.click(more, { timeout: 2000 }).then(() => { missed = null; }, (e) => { missed = e.message.split('\n').slice(-4).join(' | '); });
        }
        // Left, the button says whether a click was taken, the text how far it got, and the
        // last click that failed why.
        const left = await page.evaluate(() => {
          const b = document.querySelector('#msg-msg_long_text .long-text-more');
          const shownLength = document.querySelector('#msg-msg_long_text .long-text').textContent.length;
          return b && { disabled: b.disabled, shownLength, visibility: document.visibilityState };
        });
        assert.equal(left, null, `the rest added: ${JSON.stringify({ ...left, missed })}`);
      }, { timeout: 30000 });
      assert.equal((await page.evaluate(shown)).length, 600005);
    },
  },
  {
    name: 'an unnamed message posing as the stream\'s own notice, and the server\'s error event',
    events: [
      { data: { type: 'disconnected', reason: 'connection-lost' } },
      { event: 'error', data: { message: 'agent failed', sessionID: CID } },
    ],
    check: async (page, backend) => {
      await streamCaughtUp(page, backend, 'alice');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.chatConnection), 'connected');
      assert.deepEqual((await banners(page)).filter((b) => b.title.includes('断开')), []);
    },
  },
  {
    name: 'system alerts of null, a number and a text',
    events: [
      { event: 'system.alert', data: null },
      { event: 'system.alert', data: 42 },
      { event: 'system.alert', data: {} },
      { event: 'system.alert', data: '磁盘空间不足' },
    ],
    check: async (page, backend) => {
      const shown = await until(page, () => document.querySelectorAll('.ui-banner').length > 0 || null, null, { what: 'a banner' }).then(() => banners(page));
      await streamCaughtUp(page, backend, 'alice');
      assert.deepEqual((await banners(page)).map((b) => [b.title, b.description]), [['系统警告', '磁盘空间不足']]);
      assert.equal(shown.length, 1);
    },
  },
  {
    name: 'a title of 30 Chinese characters, then longer ones with emoji and combining marks',
    events: [{ event: 'session.title-updated', data: { sessionID: CID, title: LONG_TITLE.slice(0, 30) } }],
    check: async (page, backend) => {
      const titles = [LONG_TITLE.slice(0, 30), LONG_TITLE.repeat(4), '🚀'.repeat(120), 'e\u0301'.repeat(300)];
      for (const [i, title] of titles.entries()) {
        if (i > 0) await control(backend, 'events/emit', { event: 'session.title-updated', data: { sessionID: CID, title }, username: 'alice' });
        await until(page, (t) => document.querySelector('.im-chat-title')?.textContent === t, title, { what: 'title shown' });
        for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 600 }]) {
          await page.setViewportSize(size);
          assert.equal(await page.evaluate(inputRowInside), true, `${title.slice(0, 8)} at ${size.width}`);
        }
      }
    },
  },
  {
    name: 'malformed notices raise no banner that says something happened',
    events: [
      { event: 'schedule.orvel-task', data: {} },
      { event: 'schedule.orvel-task', data: 'started' },
      { event: 'schedule.orvel-task', data: { title: 42 } },
      { event: 'schedule.user-reminder', data: 12345 },
      { event: 'schedule.user-reminder', data: {} },
      { event: 'schedule.user-reminder', data: [{ title: '开会' }] },
      { event: 'im.link-removed', data: 5 },
      { event: 'im.link-removed', data: {} },
      { event: 'im.link-removed', data: { userIDs: 'u-bob' } },
    ],
    check: async (page, backend) => {
      await streamCaughtUp(page, backend, 'alice');
      assert.deepEqual(await banners(page), []);
      // Well-formed ones still raise theirs.
      await control(backend, 'events/emit', { event: 'schedule.orvel-task', data: { sessionID: 'ses_daily_report' }, username: 'alice' });
      await control(backend, 'events/emit', { event: 'schedule.user-reminder', data: { title: '周会', startAt: Date.now() + 3600000, eventID: 'ev_1' }, username: 'alice' });
      await streamCaughtUp(page, backend, 'alice');
      assert.deepEqual((await banners(page)).map((b) => b.title), ['Orvel 任务已启动', '周会']);
    },
  },
  {
    name: 'a title holding a NUL and other control characters shows without them in the list',
    events: [{ event: 'session.title-updated', data: { sessionID: CID, title: '周\u0000报\u0007整理\u001f' } }],
    check: async (page) => {
      await until(page, (cid) => document.querySelector(`[data-conversation-id="${cid}"] .conversation-item-title, [data-id="${cid}"] .conversation-item-title`)?.textContent === '周报整理', CID, { what: 'list title' });
    },
  },
];

test('odd server data leaves the page usable', async (t) => {
  const { backend, page } = await setup(t);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: '数据', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await openSignedIn(page, backend, 'alice');
  await until(page, async (cid) => (await import('/js/os-core.js')).getCurrentSessionId() === cid, CID, { what: 'conversation open' });
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await clearBanners(page);
      for (const e of c.events) await control(backend, 'events/emit', { ...e, username: 'alice' });
      await c.check(page, backend);
      assert.equal(await openId(page), CID);
      assert.deepEqual(errors, []);
    });
  }
});

test('a flood of notices folds into one card per conversation, and like alerts into a few', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: '数据', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
  await openSignedIn(page, backend, 'alice');
  await until(page, async (cid) => (await import('/js/os-core.js')).getCurrentSessionId() === cid, CID, { what: 'conversation open' });
  await page.evaluate(async () => {
    // Count the tones asked for.
    window.__tones = 0;
    const ctx = window.AudioContext.prototype;
    const create = ctx.createOscillator;
    ctx.createOscillator = function (...a) {
      window.__tones += 1;
      return create.apply(this, a);
    };
  });
  const others = Array.from({ length: 20 }, (_, i) => `ses_flood_${String(i).padStart(2, '0')}`);
  const cards = () => page.evaluate(() => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].map((b) => ({
    title: b.querySelector('.ui-banner__title').textContent,
    subtitle: b.querySelector('.ui-banner__subtitle')?.textContent ?? '',
    count: b.querySelector('.ui-banner__count')?.textContent ?? '',
  })));

  await t.test('500 messages in 20 other conversations show 20 cards with their counts', async () => {
    // Fifty at a time, whose order of arrival is the network's; the last message of each
    // conversation goes alone after the others, so that the newest of each is known.
    const emits = [];
    const emit = (n) => {
      const cid = others[n % 20];
      const message = { id: `msg_flood_${String(n).padStart(4, '0')}`, sessionID: cid, conversationID: cid, role: 'user', time: { created: Date.now() }, source: { channel: 'wecom', displayName: `成员${n % 20}` } };
      return control(backend, 'events/emit', { event: 'message-created', data: { message, text: `第${n}条` }, username: 'alice' });
    };
    for (let n = 0; n < 480; n++) {
      emits.push(emit(n));
      if (emits.length === 50) await Promise.all(emits.splice(0));
    }
    await Promise.all(emits);
    for (let n = 480; n < 500; n++) await emit(n);
    await until(page, () => [...document.querySelectorAll('.ui-banner__count')].reduce((sum, b) => sum + (Number(b.textContent.slice(1)) || 1), 0) === 500, null, { what: 'all counted', timeout: 20000 });
    const shown = await cards();
    assert.equal(shown.length, 20);
    for (const c of shown) assert.equal(c.count, '×25', c.title);
    // Each card says the newest message of its conversation.
    assert.ok(shown.every((c) => /^第(4[89]\d)条$/.test(c.subtitle)), JSON.stringify(shown.map((c) => c.subtitle)));
    assert.ok(await page.evaluate(() => window.__tones) <= 3 * 5, 'a tone or a few, not one per message');
  });

  await t.test('alerts with their own ids fold into three cards', async () => {
    await clearBanners(page);
    for (let n = 0; n < 40; n++) await control(backend, 'events/emit', { event: 'system.alert', data: { id: `flood-${n}`, severity: 'warning', message: `告警 ${n}` }, username: 'alice' });
    await until(page, () => document.querySelector('.ui-banner__count')?.textContent === '×38' || null, null, { what: 'folded count' });
    const shown = await cards();
    assert.deepEqual(shown.map((c) => c.count), ['', '', '×38']);
  });
});
