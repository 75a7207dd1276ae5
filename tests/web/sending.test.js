// Sending from the chat view against the stand-in backend, with the real controller and
// streams: the optimistic bubble's cases, attachments in order, the 20 MiB refusal, the input
// bar, stopping, quoting, the row menu and revoking.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, requests, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const MiB = 1024 * 1024;
const wait = (page, fn, arg, what, timeout = 20000) => until(page, fn, arg, { timeout, what });

async function agentConversation(backend, id) {
  await control(backend, 'conversations', {
    record: { id, kind: 'ai', title: '发送测试', ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } },
  });
  await control(backend, 'agent/script', { conversationID: id, delayMs: 2, reasoning: false, tools: [], deltas: 2, answer: '好的', todos: [], suggestions: [] });
}

// Opens `id` through the controller and waits until its history is shown and its stream is up.
// The catch-up that the stream's connection starts must have run: the input is off during it.
async function open(page, id, backend) {
  const catchups = async () => (await requests(backend, `/conversations/${id}/messages`)).filter((r) => 'after' in r.query).length;
  const before = await catchups();
  // The conversation already open and shown stays as it is: no new stream, no new catch-up.
  const shown = await page.evaluate((cid) => window.app.view.conversationID === cid, id);
  await page.evaluate((cid) => window.app.chat.switchConversation(cid), id);
  if (!shown) await wait(null, async () => (await catchups()) > before, null, `${id} catch-up asked`);
  await wait(page, (cid) => {
    const { view, chat } = window.app;
    const ctx = chat.getOrCreateContext(cid, false);
    return view.conversationID === cid && view._batchRafId === null && view._historyDoneRafId === null
      && chat.getSseClient().connected && !(ctx && ctx.isCatchingUp) && !view.refs.input.disabled;
  }, id, `${id} open`);
}

// Types `text` and sends it with the send button.
function send(page, text) {
  return page.evaluate((t) => {
    const { input, sendBtn } = window.app.view.refs;
    input.value = t;
    sendBtn.click();
  }, text);
}

// The member's own rows and the error rows, as the list shows them.
const rows = () => {
  const list = window.app.view.listEl;
  const mine = [...list.querySelectorAll('.im-message-row.mine')].filter((r) => r.querySelector('.im-bubble')).map((r) => {
    const bubble = r.querySelector('.im-bubble');
    return {
      text: bubble.querySelector('.markdown-body')?.textContent.trim() ?? '',
      id: String(r.getAttribute('data-message-id')).startsWith('optimistic-') ? 'optimistic' : r.getAttribute('data-message-id'),
      pending: bubble.classList.contains('im-bubble--pending'),
      failed: bubble.classList.contains('im-bubble--failed') && Boolean(r.querySelector('.im-send-failed')),
    };
  });
  const errors = [...list.querySelectorAll('.im-message-row.theirs > .im-bubble')].map((b) => b.textContent).filter((t) => t.startsWith('Error: ') || t === '网络连接不可用，消息未发送');
  return { mine, errors, pendingMap: window.app.view.pendingByClientId.size };
};

const lastMine = (n) => async (page) => (await page.evaluate(rows)).mine.slice(-n);

// The stored user messages of a conversation, oldest first.
async function storedUserMessages(backend, token, id) {
  const r = await api(backend, `/conversations/${id}/messages?after=`, { token });
  return r.body.map((m) => (m.info ? { ...m.info, parts: m.parts } : m)).filter((m) => m.role === 'user');
}

const CASES = [
  {
    name: 'agent conversation: two quick sends, two pending bubbles, confirmed in order by the echoes',
    conversation: 'ses_send_two',
    async before({ backend }) {
      await control(backend, 'fault', { method: 'POST', path: '/conversations/ses_send_two/chat', delayMs: 300, times: 2 });
    },
    async run({ page }) {
      // Both sent and read in one task: no answer or echo can have arrived in between.
      const shown = await page.evaluate((rowsFn) => {
        for (const t of ['第一条', '第二条']) {
          window.app.view.refs.input.value = t;
          window.app.view.refs.sendBtn.click();
        }
        // eslint-disable-next-line no-new-func
        return new Function(`return (${rowsFn})()`)().mine.slice(-2);
      }, rows.toString());
      assert.deepEqual(shown.map((r) => [r.text, r.pending]), [['第一条', true], ['第二条', true]]);
    },
    expect: [['第一条', 'stored'], ['第二条', 'stored']],
  },
  {
    name: 'agent conversation: a text sent right after an upload does not overtake it',
    conversation: 'ses_send_upload',
    async run({ page }) {
      await page.setInputFiles('.im-file-input', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.alloc(300 * 1024, 97) });
      await send(page, '带附件');
      await send(page, '紧跟着');
    },
    expect: [['带附件', 'stored'], ['紧跟着', 'stored']],
  },
  {
    name: 'member chat: confirmed by the id its send returned, the later echo adds nothing',
    conversation: 'dm_alice_bob',
    async run({ page }) {
      await send(page, '回声在后');
    },
    expect: [['回声在后', 'stored']],
  },
  {
    name: 'member chat: an echo before the answer shows the message once, without an error row',
    conversation: 'dm_alice_bob',
    async before({ backend }) {
      await control(backend, 'sending/echo', { order: 'before', delayMs: 400 });
    },
    async run({ page }) {
      await send(page, '回声在前');
    },
    expect: [['回声在前', 'stored']],
  },
  {
    name: 'member chat: an answer the backend had already accepted (idempotent) confirms the bubble with its id',
    conversation: 'grp_release_team',
    async before({ backend }) {
      await control(backend, 'fault', { method: 'POST', path: '/conversations/grp_release_team/messages', status: 200, body: { id: 'msg_zzzz_idem', idempotent: true } });
    },
    async run({ page }) {
      await send(page, '重复的请求');
    },
    expect: [['重复的请求', 'msg_zzzz_idem']],
  },
  {
    name: 'member chat: another member\'s message arriving first does not confirm the pending bubble',
    conversation: 'dm_alice_bob',
    async before({ backend }) {
      await control(backend, 'fault', { method: 'POST', path: '/conversations/dm_alice_bob/messages', delayMs: 1200 });
    },
    async run({ page, backend }) {
      await send(page, '我先发的');
      const bob = (await api(backend, '/auth/login', { method: 'POST', body: { username: 'bob', password: 'bob1234', deviceId: 'b' } })).body.accessToken;
      await page.waitForResponse((r) => r.url().includes('/messages') && r.request().method() === 'POST', { timeout: 100 }).catch(() => {});
      await api(backend, '/conversations/dm_alice_bob/messages', { method: 'POST', token: bob, body: { text: 'Bob 插一句' } });
      await wait(page, () => [...window.app.view.listEl.querySelectorAll('.im-message-row.theirs')].some((r) => r.textContent.includes('Bob 插一句')), null, 'Bob\'s row');
      const mine = await lastMine(1)(page);
      assert.deepEqual(mine.map((r) => [r.text, r.pending]), [['我先发的', true]]);
    },
    expect: [['我先发的', 'stored']],
  },
  {
    name: 'a refused send is shown as failed, and a later echo confirms only the later bubble',
    conversation: 'ses_send_refused',
    async before({ backend }) {
      await control(backend, 'fault', { method: 'POST', path: '/conversations/ses_send_refused/chat', status: 500, times: 1 });
    },
    async run({ page }) {
      await send(page, '被拒绝');
      await wait(page, () => window.app.view.listEl.querySelector('.im-send-failed'), null, 'failed look');
      await send(page, '之后成功');
    },
    expect: [['被拒绝', 'failed'], ['之后成功', 'stored']],
    errors: ['Error: injected failure'],
  },
  // The backend stores the message and the connection is cut before its answer: the echo
  // confirms the bubble, whichever comes first.
  ...[
    ['agent conversation', 'ses_send_lost', 'chat', { order: 'after' }],
    ['member chat', 'dm_alice_bob', 'messages', { order: 'after' }],
    ['member chat, echo ahead', 'dm_alice_bob', 'messages', { order: 'before', delayMs: 300 }],
  ].map(([kind, conversation, call, echo]) => ({
    name: `${kind}: an answer lost after the message was stored leaves one confirmed row and no error`,
    conversation,
    async before({ backend }) {
      await control(backend, 'sending/echo', echo);
      // Twice: the browser itself may send a request cut on a reused connection once more.
      await control(backend, 'fault', { method: 'POST', path: `/conversations/${conversation}/${call}`, cut: true, times: 2 });
    },
    async run({ page, backend }) {
      await send(page, `答复丢失 ${kind}`);
      await wait(page, () => window.app.view.pendingByClientId.size === 0, null, 'bubble settled');
      await control(backend, 'fault', { path: `/conversations/${conversation}/${call}`, off: true });
    },
    expect: [[`答复丢失 ${kind}`, 'stored']],
    errors: [],
  })),
  {
    name: 'agent conversation: a send while the network is down says so, keeps its bubble and goes out once on retry',
    conversation: 'ses_send_lost',
    async run({ page }) {
      await page.context().setOffline(true);
      try {
        await send(page, '离线时发的');
        await wait(page, () => window.app.view.listEl.querySelector('.im-send-retry'), null, 'retry offered');
        const shown = await page.evaluate(rows);
        assert.deepEqual(shown.mine.slice(-1), [{ text: '离线时发的', id: 'optimistic', pending: false, failed: true }]);
        assert.equal(await page.evaluate(() => [...window.app.view.listEl.querySelectorAll('.im-message-row.theirs > .im-bubble')].at(-1).textContent), '网络连接不可用，消息未发送');
      } finally {
        await page.context().setOffline(false);
      }
      await page.click('.im-send-retry');
    },
    expect: [['离线时发的', 'stored']],
    errors: [],
  },
  // The member types the failed message again instead of pressing retry: the new send's echo
  // belongs to its own bubble, and the failed bubble goes once that send is confirmed.
  ...[
    ['agent conversation', 'ses_send_lost'],
    ['member chat', 'dm_alice_bob'],
  ].map(([kind, conversation]) => ({
    name: `${kind}: a message that failed offline and is typed again is shown once, confirmed`,
    conversation,
    async run({ page }) {
      const text = `离线后重打 ${kind}`;
      await page.context().setOffline(true);
      try {
        await send(page, text);
        await wait(page, () => window.app.view.listEl.querySelector('.im-send-retry'), null, 'retry offered');
      } finally {
        await page.context().setOffline(false);
      }
      await wait(page, () => {
        const { view, chat } = window.app;
        const ctx = chat.getOrCreateContext(view.conversationID, false);
        return chat.getSseClient().connected && !(ctx && ctx.isCatchingUp) && !view.refs.input.disabled;
      }, null, 'stream back');
      await page.fill('.im-input', text);
      await page.press('.im-input', 'Enter');
    },
    expect: [[`离线后重打 ${kind}`, 'stored']],
    errors: [],
  })),
];

test('sending: the optimistic bubble', async (t) => {
  const { backend, page } = await setup(t);
  for (const id of ['ses_send_two', 'ses_send_upload', 'ses_send_refused', 'ses_send_lost']) await agentConversation(backend, id);
  await signedIn(page, backend, 'alice');
  const token = await pageToken(page);
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await control(backend, 'sending/echo', { order: 'after' });
      await open(page, c.conversation, backend);
      const { mine: { length: before }, errors: { length: errorsBefore } } = await page.evaluate(rows);
      if (c.before) await c.before({ backend, page });
      await c.run({ backend, page });
      await wait(page, () => window.app.view.pendingByClientId.size === 0, null, 'no bubble pending');
      // Let late echoes arrive: the stored messages are all shown.
      const stored = await storedUserMessages(backend, token, c.conversation);
      const storedIds = new Map(stored.map((m) => [(m.parts || []).find((p) => p.type === 'text')?.text ?? m.text, m.id]));
      const storedCount = c.expect.filter(([, w]) => w === 'stored').length;
      if (storedCount) await wait(page, (ids) => ids.every((id) => document.getElementById('msg-' + id)), [...storedIds.values()].slice(-storedCount), 'stored messages shown');
      const now = await page.evaluate(rows);
      const shown = now.mine.slice(before);
      const want = c.expect.map(([text, what]) => ({
        text,
        id: what === 'stored' ? storedIds.get(text) : what === 'failed' ? 'optimistic' : what,
        pending: false,
        failed: what === 'failed',
      }));
      assert.deepEqual(shown, want);
      assert.deepEqual(now.errors.slice(errorsBefore), c.errors || []);
    });
  }

  // The first message's echo may reach the blank page (its stream follows no conversation
  // yet) before the answer that names the new conversation.
  for (const echo of [{ order: 'after' }, { order: 'before', delayMs: 300 }]) {
    await t.test(`a blank agent conversation, echo ${echo.order} the answer: two quick sends create one conversation`, async () => {
      await control(backend, 'sending/echo', echo);
      // Quick runs, all ended before the check: a run still going on in another conversation
      // would move that one above the new conversation.
      await control(backend, 'agent/script', { delayMs: 2, reasoning: false, tools: [], deltas: 2, answer: '好的', todos: [], suggestions: [] });
      const created = (await requests(backend, '/conversations/web-chat')).length;
      await page.evaluate(() => window.app.chat.createSession());
      // Both in one task, before the answer naming the conversation can arrive (the catch-up
      // that follows it locks the input).
      await page.evaluate(() => {
        for (const t of ['新的对话', '再补一句']) {
          window.app.view.refs.input.value = t;
          window.app.view.refs.sendBtn.click();
        }
      });
      await wait(page, () => window.app.view.pendingByClientId.size === 0 && window.app.view.conversationID, null, 'both confirmed');
      const id = await page.evaluate(() => window.app.view.conversationID);
      assert.equal((await requests(backend, '/conversations/web-chat')).length, created + 1);
      assert.equal((await requests(backend, `/conversations/${id}/chat`)).length, 1);
      const stored = await storedUserMessages(backend, token, id);
      assert.deepEqual(stored.map((m) => m.parts.find((p) => p.type === 'text').text), ['新的对话', '再补一句']);
      const now = await page.evaluate(rows);
      assert.deepEqual(now.mine.slice(-2), stored.map((m) => ({ text: m.parts[0].text, id: m.id, pending: false, failed: false })));
      assert.equal(now.mine.filter((r) => r.text === '新的对话').length, 1);
      assert.deepEqual(now.errors.filter((e) => e.includes('新的对话') || e.includes('再补一句')), []);
      await wait(null, async () => (await control(backend, 'agent/runs', null)).body.every((r) => r.state !== 'running'), null, 'runs ended');
      await wait(page, (cid) => document.querySelector('.conversation-group[data-group="today"] .conversation-item')?.dataset.conversationId === cid, id, 'new conversation at the top');
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.conversation-item.active')].map((n) => [n.dataset.conversationId, Boolean(n.querySelector('.conversation-unread-dot'))])), [[id, false]]);
      // The member is not told of their own message as activity elsewhere.
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.ui-banner--channel')].map((b) => b.textContent).filter((t) => t.includes('新的对话'))), []);
    });
  }
});

// The agent may answer in a conversation that the page is creating before the answer that names
// it arrives: its messages are no news from elsewhere, while a message of another conversation
// that comes meanwhile still raises its banner.
test('a blank agent conversation: the agent\'s answer ahead of the creation\'s answer raises no channel banner', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'agent/script', { delayMs: 2, reasoning: '先想一想。', tools: [], deltas: 2, answer: '好的', todos: [], suggestions: [] });
  await signedIn(page, backend, 'alice');
  let created = null;
  const foreign = { id: 'msg_zzzz_wecom', sessionID: 'ses_demo_wecom_sync', role: 'user', time: { created: Date.now() }, source: { channel: 'wecom', displayName: '张三' } };
  await page.route('**/conversations/web-chat', async (route) => {
    const response = await route.fetch();
    created = (await response.json()).sessionID;
    // Held until the page has taken in the agent's first message of the new conversation.
    await until(page, (id) => [...(window.app.chat.getOrCreateContext(id, false)?.messageMap.values() || [])].some((m) => m.role === 'assistant'), created, { what: 'agent message seen' });
    await control(backend, 'events/emit', { event: 'message-created', data: { message: foreign, text: '企业微信来的消息' }, username: 'alice' });
    await until(page, () => window.app.chat.getOrCreateContext('ses_demo_wecom_sync', false)?.messageMap.has('msg_zzzz_wecom'), null, { what: 'foreign message seen' });
    await route.fulfill({ response });
  });
  await page.evaluate(() => window.app.chat.createSession());
  await page.fill('.im-input', '新对话的第一句');
  await page.press('.im-input', 'Enter');
  await wait(page, () => window.app.view.conversationID && window.app.view.listEl.querySelector('.message-actions'), null, 'answer shown');
  assert.equal(await page.evaluate(() => window.app.view.conversationID), created);
  await wait(page, () => document.querySelector('.ui-banner--channel'), null, 'the foreign banner');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.ui-banner--channel')].map((b) => b.querySelector('.ui-banner__title')?.textContent)), ['张三 via wecom']);
});

test('attachments go in the order chosen; a message of only files has an empty text', async (t) => {
  const { backend, page } = await setup(t);
  await agentConversation(backend, 'ses_send_files');
  await signedIn(page, backend, 'alice');
  await open(page, 'ses_send_files', backend);
  const file = (name, size) => ({ name, mimeType: 'text/plain', buffer: Buffer.alloc(size, 120) });
  await page.setInputFiles('.im-file-input', [file('c.txt', 10), file('a.txt', 2000)]);
  await page.setInputFiles('.im-file-input', [file('x.txt', 5), file('b.txt', 3 * MiB)]);
  const preview = () => page.evaluate(() => [...document.querySelectorAll('.im-attachment-preview .attachment-preview-item')].map((i) => [
    i.querySelector('.attachment-preview-name').textContent, i.querySelector('.attachment-size').textContent, i.querySelector('.remove-btn').title,
  ]));
  assert.deepEqual((await preview()).map(([n]) => n), ['c.txt', 'a.txt', 'x.txt', 'b.txt']);
  await page.evaluate(() => document.querySelectorAll('.im-attachment-preview .remove-btn')[2].click());
  const shown = await preview();
  assert.deepEqual(shown.map(([n]) => n), ['c.txt', 'a.txt', 'b.txt']);
  assert.ok(shown.every(([, size, title]) => /^\(.+\)$/.test(size) && title === 'Remove'));

  await page.evaluate(() => window.app.view.refs.sendBtn.click());
  assert.equal(await page.evaluate(() => window.app.view.refs.attachmentPreview.style.display), 'none');
  await wait(page, () => window.app.view.pendingByClientId.size === 0, null, 'confirmed');
  const token = await pageToken(page);
  const [msg] = (await api(backend, '/conversations/ses_send_files/messages?after=', { token })).body.filter((m) => m.role === 'user');
  assert.deepEqual(msg.parts.map((p) => [p.type, p.filename, p.size]), [['file', 'c.txt', 10], ['file', 'a.txt', 2000], ['file', 'b.txt', 3 * MiB]]);
  const uploads = await requests(backend, '/conversations/ses_send_files/attachment');
  assert.equal(uploads.length, 1, 'one upload of all files');
  // The stored files are the ones uploaded, byte for byte in size, and served as content: no
  // type guessing, and no scripts or origin when one is opened directly.
  const got = await fetch(`${backend.url}/conversations/ses_send_files/attachment/${msg.parts[2].id}?token=${token}`);
  assert.equal((await got.arrayBuffer()).byteLength, 3 * MiB);
  assert.deepEqual([got.headers.get('x-content-type-options'), got.headers.get('content-security-policy')], ['nosniff', 'sandbox']);
});

test('a file over 20 MiB is refused with the alert and the other files stay; 20 MiB is accepted', async (t) => {
  const { backend, page } = await setup(t);
  await agentConversation(backend, 'ses_send_big');
  await signedIn(page, backend, 'alice');
  await open(page, 'ses_send_big', backend);
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push([d.type(), d.message()]);
    d.accept();
  });
  // Large files are made in the page and chosen through the file input's change event.
  await page.evaluate((MiB) => {
    const input = window.app.view.refs.fileInput;
    const dt = new DataTransfer();
    dt.items.add(new File(['ok'], 'ok.txt', { type: 'text/plain' }));
    dt.items.add(new File([new Uint8Array(25 * 1000 * 1000)], 'big.bin'));
    dt.items.add(new File([new Uint8Array(20 * MiB)], 'limit.bin'));
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  }, MiB);
  assert.deepEqual(alerts, [['alert', '文件 big.bin 超过 20MB 限制']]);
  assert.deepEqual(await page.evaluate(() => window.app.view.pendingFiles.map((f) => f.name)), ['ok.txt', 'limit.bin']);
  assert.equal((await requests(backend, '/conversations/ses_send_big/attachment')).length, 0, 'nothing sent');

  // The backend refuses an oversized upload that did not come through the view.
  const token = await pageToken(page);
  const form = new FormData();
  form.append('files', new Blob([Buffer.alloc(20 * MiB + 1)]), 'over.bin');
  const r = await fetch(`${backend.url}/conversations/ses_send_big/attachment`, { method: 'POST', body: form, headers: { Authorization: `Bearer ${token}` } });
  assert.equal(r.status, 413);
});

test('the input bar: the input method guard, Shift+Enter, the growing input, stop', async (t) => {
  const { backend, page } = await setup(t);
  await agentConversation(backend, 'ses_send_input');
  await signedIn(page, backend, 'alice');
  await open(page, 'ses_send_input', backend);
  const input = page.locator('.im-input');

  await input.fill('组合中');
  await page.evaluate(() => {
    const el = window.app.view.refs.input;
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, bubbles: true, cancelable: true }));
  });
  assert.equal(await input.inputValue(), '组合中', 'Enter while composing does not send');
  await input.press('Shift+Enter');
  await input.type('第二行');
  assert.equal(await input.inputValue(), '组合中\n第二行');

  const heights = [];
  for (const lines of [1, 4, 30]) {
    await input.fill(Array.from({ length: lines }, (_, i) => `行 ${i}`).join('\n'));
    heights.push(await page.evaluate(() => {
      const el = window.app.view.refs.input;
      return [parseFloat(el.style.height), getComputedStyle(el).overflowY];
    }));
  }
  assert.ok(heights[1][0] > heights[0][0], 'grows with its content');
  assert.deepEqual(heights[2], [200, 'auto'], 'up to 200 px, then it scrolls');
  assert.equal(heights[1][1], 'hidden');

  await input.fill('用回车发送');
  await input.press('Enter');
  await wait(page, () => window.app.view.pendingByClientId.size === 0, null, 'sent with Enter');
  assert.equal(await input.inputValue(), '');

  // Stop: the confirmation's text, a dismissal that sends nothing, a failure that alerts.
  const dialogs = [];
  let accept = false;
  page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message()]);
    if (d.type() === 'confirm' && !accept) d.dismiss();
    else d.accept();
  });
  const stop = () => page.evaluate(() => window.app.view._stop());
  await stop();
  assert.deepEqual(dialogs[0], ['confirm', '确定要停止此会话吗？\n\n此操作将：\n• 停止 AI 执行\n• 关闭浏览器\n• 取消所有待处理的问题\n• 清除会话状态\n\n对话历史将会保留。']);
  assert.equal((await requests(backend, '/conversations/ses_send_input/stop')).length, 0);
  accept = true;
  await stop();
  assert.equal((await requests(backend, '/conversations/ses_send_input/stop')).length, 1);
  await control(backend, 'fault', { method: 'POST', path: '/conversations/ses_send_input/stop', status: 500 });
  await stop();
  assert.deepEqual(dialogs.at(-1), ['alert', '停止会话失败，请重试。']);
});

test('the stop button stops a running answer', async (t) => {
  const { backend, page } = await setup(t);
  await agentConversation(backend, 'ses_send_stop');
  await control(backend, 'agent/script', { conversationID: 'ses_send_stop', delayMs: 150, deltas: 200, answer: '很长的回答'.repeat(40) });
  await signedIn(page, backend, 'alice');
  await open(page, 'ses_send_stop', backend);
  page.on('dialog', (d) => d.accept());
  await send(page, '开始');
  await wait(page, () => window.app.view.refs.stopBtn.style.display !== 'none', null, 'stop button shown');
  await page.click('.im-stop-btn');
  await wait(page, () => window.app.view.refs.stopBtn.style.display === 'none', null, 'stop button hidden when idle');
  const runs = (await control(backend, 'agent/runs', null)).body;
  assert.equal(runs.at(-1).state, 'stopped');
});

test('quoting, the row menu and revoking', async (t) => {
  const { backend, page } = await setup(t, { browser: { contextOptions: { hasTouch: true } } });
  await signedIn(page, backend, 'alice');
  await open(page, 'dm_alice_bob', backend);
  const menuAt = async (selector) => {
    await page.evaluate(() => document.querySelectorAll('.ui-menu').forEach((m) => m.remove()));
    await page.locator(selector).last().click({ button: 'right' });
    return page.evaluate(() => [...document.querySelectorAll('.ui-menu .ui-menu__item')].map((i) => [i.textContent, i.classList.contains('ui-menu__item--danger')]));
  };
  const bobRow = '.im-message-row.theirs:not(:has(.im-revoked))';
  assert.deepEqual(await menuAt(bobRow), [['引用', false], ['复制', false]], 'no revoke on another member\'s message');

  // Quote Bob's message: the bar names him, the next send carries the quote.
  const quoted = await page.evaluate((sel) => [...document.querySelectorAll(sel)].at(-1).getAttribute('data-message-id'), bobRow);
  await page.click('.ui-menu .ui-menu__item:text("引用")');
  const bar = await page.evaluate(() => [window.app.view.refs.replyBar.style.display, window.app.view.refs.replyContent.textContent]);
  assert.equal(bar[0], 'flex');
  assert.match(bar[1], /^Bob：.+/);
  assert.equal(await page.evaluate(() => document.activeElement === window.app.view.refs.input), true);
  await send(page, '回复你');
  await wait(page, () => window.app.view.pendingByClientId.size === 0, null, 'sent');
  assert.equal(await page.evaluate(() => window.app.view.refs.replyBar.style.display), 'none');
  const token = await pageToken(page);
  const mine = (await api(backend, '/conversations/dm_alice_bob/messages?after=', { token })).body.map((m) => m.info || m).filter((m) => m.senderID === 'u-alice').at(-1);
  assert.equal(mine.replyTo, quoted);

  // Own message: revoke, refused first (nothing changes), then accepted.
  const ownRow = `#msg-${mine.id}`;
  assert.deepEqual(await menuAt(ownRow), [['引用', false], ['复制', false], ['撤回', true]]);
  await control(backend, 'fault', { method: 'DELETE', path: `/messages/${mine.id}`, status: 500 });
  const refused = page.waitForResponse((r) => r.url().includes(`/messages/${mine.id}`));
  await page.click('.ui-menu .ui-menu__item:text("撤回")');
  assert.equal((await refused).status(), 500);
  assert.equal(await page.evaluate((sel) => Boolean(document.querySelector(sel + ' .im-revoked')), ownRow), false);
  await menuAt(ownRow);
  await page.click('.ui-menu .ui-menu__item:text("撤回")');
  await wait(page, (sel) => document.querySelector(sel + ' .im-revoked')?.textContent === '消息已撤回', ownRow, 'revoked');
  // Bob cannot revoke Alice's message.
  const bob = (await api(backend, '/auth/login', { method: 'POST', body: { username: 'bob', password: 'bob1234', deviceId: 'b' } })).body.accessToken;
  assert.equal((await api(backend, `/messages/${quoted}`, { method: 'DELETE', token: bob })).status, 200, 'his own');
  const aliceMsg = (await api(backend, '/conversations/dm_alice_bob/messages?after=', { token })).body.map((m) => m.info || m).find((m) => m.senderID === 'u-alice' && !m.revoked);
  assert.equal((await api(backend, `/messages/${aliceMsg.id}`, { method: 'DELETE', token: bob })).status, 403);

  // A long press opens the menu only after 500 ms.
  await page.evaluate(() => document.querySelectorAll('.ui-menu').forEach((m) => m.remove()));
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const touch = (type) => page.evaluate(([type, sel]) => {
    const row = [...document.querySelectorAll(sel)].at(-1);
    const r = row.getBoundingClientRect();
    const t = new Touch({ identifier: 1, target: row, clientX: r.left + 20, clientY: r.top + 10 });
    row.dispatchEvent(new TouchEvent(type, { touches: type === 'touchend' ? [] : [t], changedTouches: [t], bubbles: true }));
  }, [type, bobRow]);
  const menus = () => page.evaluate(() => document.querySelectorAll('.ui-menu .ui-menu__item').length);
  await touch('touchstart');
  await page.clock.runFor(499);
  await touch('touchend');
  await page.clock.runFor(1000);
  assert.equal(await menus(), 0, 'a short press opens nothing');
  await touch('touchstart');
  await page.clock.runFor(500);
  assert.equal(await menus(), 2);
});
