// What the chat view does with stream events beyond the turn itself: share-card imports (only
// cards the view rendered itself can be imported) and the typing indicator's timing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { login, until } from './lib/client-page.js';

async function chatPage(t) {
  const ctx = await setup(t);
  const { accessToken, user } = await login(ctx.backend, 'alice', 'alice1234');
  await openChatPage(ctx.page, ctx.backend, { token: accessToken, me: user.id });
  return ctx;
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
      const present = await page.evaluate((sel) => window.view.listEl.querySelectorAll(sel).length, c.selector);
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
