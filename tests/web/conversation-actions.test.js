// Acting on conversations on the real page: switching (the open one again does nothing, the
// last switch wins), read marks on one debounce timer, deleting through the list's menu, a
// plug-in app's request for a direct chat, and share-card imports with every outcome.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until, frames, streams } from './lib/client-page.js';
import { openSignedIn, banners, firstBanner, clearBanners, requestMark, dialogs, pageRequests, openId } from './lib/real-page.js';

const DAY = 24 * 60 * 60 * 1000;

function agentRecord(id, title, owner, extra = {}) {
  return { record: { id, kind: 'ai', title, ownerID: owner, participants: [{ userID: owner, displayName: owner }], ...extra }, agent: { turns: 1, ownerID: owner } };
}

const title = (page) => page.evaluate(() => document.querySelector('.im-chat-view .im-chat-title').textContent);
const activeItem = (page) => page.evaluate(() => document.querySelector('.conversation-item.active')?.dataset.conversationId ?? null);
const listed = (page, id) => page.evaluate((cid) => Boolean(document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`)), id);
const sessionStreams = async (backend) => (await streams(backend)).opened.filter((s) => s.kind === 'session');

test('switching: the open conversation again opens no second stream; an overtaken switch changes nothing', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const first = await openId(page);

  await t.test('the open one clicked again', async () => {
    const before = (await sessionStreams(backend)).length;
    const since = await requestMark(backend);
    await page.click(`.conversation-item[data-conversation-id="${first}"]`);
    // A switch would have asked for the conversation before anything else.
    await frames(page);
    assert.equal((await since('GET', `/conversations/${first}`)).length, 0);
    assert.equal((await sessionStreams(backend)).length, before);
    assert.equal(await openId(page), first);
  });

  // A switch to the unlisted conversation, whose record answers slowly, overtaken by one to
  // `target`; resolves once the slow answer is in.
  await control(backend, 'conversations', agentRecord('ses_unlisted', '未列出的会话', 'u-alice'));
  const overtaken = async (target) => {
    await control(backend, 'fault', { method: 'GET', path: '/conversations/ses_unlisted', delayMs: 1000 });
    const slow = page.waitForResponse((r) => new URL(r.url()).pathname === '/conversations/ses_unlisted');
    await page.evaluate(async (id) => {
      const chat = await import('/js/chat.js');
      chat.switchConversation('ses_unlisted');
      await chat.switchConversation(id);
    }, target);
    await slow;
    await frames(page);
  };

  await t.test('a slow unlisted id, then a listed one, ends on the listed one', async () => {
    const target = first === 'ses_demo_quick_start' ? 'ses_demo_wecom_sync' : 'ses_demo_quick_start';
    await overtaken(target);
    assert.equal(await openId(page), target);
    assert.equal(await activeItem(page), target);
    assert.notEqual(await title(page), '未列出的会话');
    assert.equal((await sessionStreams(backend)).at(-1).query.sessionID, target, 'the stream follows the listed one');
  });

  await t.test('clicking back to the one still open in the view while a switch loads keeps it', async () => {
    const open = await openId(page);
    await overtaken(open);
    assert.equal(await openId(page), open);
  });
});

test('read marks: two completions 1.5 s apart give one mark, 2 s after the second', async (t) => {
  const { backend, page } = await setup(t);
  // The page's read marks are counted as it sends them: a timer of the fake clock that fires
  // sends its mark before runFor returns, so that no wait is needed to see that none went.
  await page.addInitScript(() => {
    window.__readMarks = 0;
    const send = window.fetch;
    window.fetch = function (input, init) {
      if (String(input).endsWith('/read') && init?.method === 'POST') window.__readMarks += 1;
      return send.apply(this, arguments);
    };
  });
  const opened = await requestMark(backend);
  await openSignedIn(page, backend, 'alice');
  const open = await openId(page);
  // The mark of the opening itself is done with.
  await until(null, async () => (await opened('POST', `/conversations/${open}/read`)).length > 0, null, { what: 'the opening mark' });
  const since = await requestMark(backend);
  const sent = await page.evaluate(() => window.__readMarks);
  await page.evaluate(async () => {
    window.__completions = 0;
    (await import('/js/chat.js')).getSseClient().on('message-completed', () => (window.__completions += 1));
  });
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const complete = async (n) => {
    await control(backend, 'events/emit', {
      event: 'message-completed',
      data: { message: { id: `msg_zzzzzzzz_${n}`, sessionID: open, conversationID: open, role: 'assistant', finish: 'stop', parts: [] } },
      username: 'alice',
      kind: 'session',
    });
    // Delivery over the network is real time.
    await until(page, (count) => window.__completions === count, n, { what: `completion ${n}` });
  };
  const marks = async () => (await page.evaluate(() => window.__readMarks)) - sent;
  await complete(1);
  await page.clock.runFor(1500);
  await complete(2);
  await page.clock.runFor(1999);
  assert.equal(await marks(), 0, 'nothing before 2 s of quiet');
  await page.clock.runFor(2);
  assert.equal(await marks(), 1, 'a mark after 2 s of quiet');
  await until(null, async () => (await since('POST', `/conversations/${open}/read`)).length === 1, null, { what: 'one mark' });
  await page.clock.runFor(5000);
  assert.equal(await marks(), 1, 'one mark only');
});

test('deleting a conversation through the list\'s menu', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'conversations', agentRecord('ses_yesterday', '昨天的会话', 'u-alice', { time: { updated: Date.now() - DAY } }));
  await control(backend, 'conversations', agentRecord('ses_second', '第二个会话', 'u-alice', { time: { updated: Date.now() - DAY - 60000 } }));
  const alice = await openSignedIn(page, backend, 'alice');
  const d = dialogs(page);
  const menuDelete = async (id) => {
    await page.click(`.conversation-item[data-conversation-id="${id}"]`, { button: 'right' });
    assert.equal(await page.evaluate(() => document.querySelector('.conversation-ctx-menu').classList.contains('open')), true);
    await page.click('.conversation-ctx-menu .conversation-ctx-item--danger');
  };
  const count = (key) => page.evaluate((k) => document.querySelector(`.conversation-group[data-group="${k}"] .conversation-group-count`).textContent, key);

  const failures = [
    { name: 'declined', arrange: async () => { d.answer = false; }, alert: null },
    { name: 'a 500 answer', arrange: () => control(backend, 'fault', { method: 'DELETE', path: '/conversations/ses_yesterday', status: 500 }), alert: '删除失败: HTTP 500' },
    {
      name: 'a network failure',
      arrange: () => page.route('**/conversations/ses_yesterday', (route) => (route.request().method() === 'DELETE' ? route.abort() : route.continue())),
      alert: /^删除失败: .+/,
    },
  ];
  for (const c of failures) {
    await t.test(`${c.name}: nothing changes`, async () => {
      d.messages.length = 0;
      const before = { yesterday: await count('yesterday'), today: await count('today') };
      await c.arrange();
      await menuDelete('ses_yesterday');
      // The confirm, then the alert of a failure.
      await until(null, async () => d.messages.length >= (c.alert === null ? 1 : 2), null, { what: 'dialogs' });
      await frames(page);
      await page.unrouteAll();
      d.answer = true;
      assert.equal(d.messages[0], '确定要删除此会话吗？');
      if (c.alert === null) assert.equal(d.messages.length, 1, 'no alert');
      else assert.match(d.messages[1], c.alert instanceof RegExp ? c.alert : new RegExp(`^${c.alert}$`));
      assert.equal(await listed(page, 'ses_yesterday'), true);
      assert.deepEqual({ yesterday: await count('yesterday'), today: await count('today') }, before);
      assert.equal((await api(backend, '/conversations/ses_yesterday', { token: alice.accessToken })).status, 200);
    });
  }

  await t.test('one of "昨天": only yesterday\'s count goes down', async () => {
    const before = { yesterday: Number(await count('yesterday')), today: await count('today') };
    await menuDelete('ses_yesterday');
    await until(page, () => !document.querySelector('.conversation-item[data-conversation-id="ses_yesterday"]'), null, { what: 'row gone' });
    assert.deepEqual({ yesterday: Number(await count('yesterday')), today: await count('today') }, { yesterday: before.yesterday - 1, today: before.today });
    assert.equal((await api(backend, '/conversations/ses_yesterday', { token: alice.accessToken })).status, 404);
  });

  await t.test('a second delete while the first is under way sends nothing', async () => {
    const since = await requestMark(backend);
    await control(backend, 'fault', { method: 'DELETE', path: '/conversations/ses_second', delayMs: 600 });
    await page.evaluate(async () => {
      const chat = await import('/js/chat.js');
      const first = chat.deleteSessionById('ses_second');
      chat.deleteSessionById('ses_second');
      await first;
    });
    assert.equal((await since('DELETE', '/conversations/ses_second')).length, 1);
    assert.equal(await listed(page, 'ses_second'), false);
  });

  await t.test('the open one: the first remaining one opens, the deleted one is not marked read', async () => {
    const open = await openId(page);
    const sent = pageRequests(page);
    await menuDelete(open);
    await until(page, async (id) => {
      const cur = (await import('/js/os-core.js')).getCurrentSessionId();
      return cur && cur !== id && document.querySelector('.conversation-item.active')?.dataset.conversationId === cur;
    }, open, { what: 'next one open' });
    const first = await page.evaluate(() => document.querySelector('.conversation-item').dataset.conversationId);
    assert.equal(await openId(page), first);
    assert.deepEqual(sent.filter((r) => r.startsWith(`POST /conversations/${open}/`)), []);
    assert.equal(await page.evaluate((id) => localStorage.getItem(`orvel:cursor:${id}`), open), null, 'its cursor went');
  });
});

test('deleting the last conversation leaves a blank agent conversation; a send then creates one', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'conversations', agentRecord('ses_dave_only', '唯一的会话', 'u-dave'));
  await openSignedIn(page, backend, 'dave');
  dialogs(page);
  await page.click('.conversation-item[data-conversation-id="ses_dave_only"]', { button: 'right' });
  await page.click('.conversation-ctx-menu .conversation-ctx-item--danger');
  await until(page, () => document.getElementById('conversation-list').textContent.includes('暂无会话'), null, { what: 'list empty' });
  assert.equal(await openId(page), null);
  assert.equal(await title(page), '新建会话');
  assert.equal(await page.evaluate(() => document.querySelector('.im-todo-container').childElementCount), 0, 'plan cleared');
  await until(null, async () => (await sessionStreams(backend)).at(-1).query.sessionID === undefined, null, { what: 'stream without a conversation' });
  const since = await requestMark(backend);
  await page.fill('.im-chat-view .im-input', '你好');
  await page.click('.im-chat-view .im-send-btn');
  await until(null, async () => (await since('POST', '/conversations/web-chat')).length === 1, null, { what: 'a new conversation' });
  assert.deepEqual((await since()).filter((r) => r.path.includes('ses_dave_only')), []);
});

test('orvel:start-chat opens a direct chat only for a registered plug-in frame, once per request in flight', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await page.evaluate(() => {
    const f = document.createElement('iframe');
    f.id = 'stranger';
    f.srcdoc = '<p>stranger</p>';
    document.body.appendChild(f);
  });
  const frameOf = (sel) => until(null, async () => {
    const handle = await page.$(sel);
    const frame = handle && (await handle.contentFrame());
    return frame && (await frame.evaluate(() => document.readyState === 'complete').catch(() => false)) ? frame : null;
  }, null, { what: `frame ${sel}` });
  const appFrame = await frameOf('#win-plugin-notes iframe');
  const stranger = await frameOf('#stranger');
  // The page's own listener runs before this one, which counts the requests it has handled.
  await page.evaluate(() => {
    window.__startChats = 0;
    addEventListener('message', (e) => {
      if (e.data?.type === 'orvel:start-chat') window.__startChats += 1;
    });
  });
  const post = (frame) => frame.evaluate(() => window.parent.postMessage({ type: 'orvel:start-chat', userId: 'u-bob' }, '*'));
  const cases = [
    { name: 'the page itself', send: () => page.evaluate(() => window.postMessage({ type: 'orvel:start-chat', userId: 'u-bob' }, '*')), messages: 1, opens: false },
    { name: 'an unregistered srcdoc frame', send: () => post(stranger), messages: 1, opens: false },
    { name: 'a registered plug-in frame, twice while the first is under way', send: async () => { await post(appFrame); await post(appFrame); }, messages: 2, opens: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const since = await requestMark(backend);
      const sent = pageRequests(page);
      await control(backend, 'fault', { method: 'POST', path: '/conversations', delayMs: 300 });
      const handled = await page.evaluate(() => window.__startChats);
      const created = c.opens ? page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/conversations') : null;
      await c.send();
      await until(page, (n) => window.__startChats === n, handled + c.messages, { what: 'messages handled' });
      await created;
      await frames(page);
      assert.equal(sent.filter((r) => r === 'POST /conversations').length, c.opens ? 1 : 0);
      assert.equal((await since('POST', '/conversations')).length, c.opens ? 1 : 0);
      if (c.opens) await until(page, async () => (await import('/js/os-core.js')).getCurrentSessionId() === 'dm_alice_bob', null, { what: 'direct chat open' });
    });
  }
});

test('share-card imports: every answer has its banner; a hostile receiver sends nothing', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const importCard = (detail) => page.evaluate((d) => {
    document.querySelector('.im-chat-view').dispatchEvent(new CustomEvent('im-card-import', { bubbles: true, detail: d }));
  }, detail);
  const note = { cardType: 'note', sourceApp: 'notes', payload: { noteId: 'n-7' }, title: '周会纪要' };
  const cases = [
    { name: 'no receiver', card: { ...note, cardType: 'sheet' }, banner: { title: '无法导入', description: '没有注册处理 "sheet" 的应用' } },
    { name: 'imported', card: note, banner: { title: '已导入', description: '"周会纪要" 已添加到 笔记' } },
    { name: 'duplicate', card: note, banner: { title: '已存在', description: '"周会纪要" 已在 笔记 中' } },
    {
      name: 'an error answer',
      arrange: () => control(backend, 'fault', { method: 'POST', path: '/plugin/notes/api/import-note', status: 500, body: { error: '笔记已满' } }),
      card: { ...note, payload: { noteId: 'n-8' } },
      banner: { title: '导入失败', description: '笔记已满' },
    },
    {
      name: 'an answer without error text',
      arrange: () => control(backend, 'fault', { method: 'POST', path: '/plugin/notes/api/import-note', status: 502, body: { ok: false } }),
      card: { ...note, payload: { noteId: 'n-9' } },
      banner: { title: '导入失败', description: '未知错误' },
    },
    {
      name: 'a network failure',
      arrange: () => page.route('**/plugin/notes/api/import-note', (route) => route.abort()),
      card: { ...note, payload: { noteId: 'n-10' } },
      banner: { title: '导入失败', description: /.+/ },
    },
    {
      name: 'the receiver list unavailable',
      arrange: () => control(backend, 'fault', { method: 'GET', path: '/im/share/receivers', status: 500 }),
      card: note,
      banner: { title: '无法导入', description: '没有注册处理 "note" 的应用' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await clearBanners(page);
      if (c.arrange) await c.arrange();
      await importCard(c.card);
      const shown = await firstBanner(page);
      await page.unrouteAll();
      assert.equal(shown.title, c.banner.title);
      if (c.banner.description instanceof RegExp) assert.match(shown.description, c.banner.description);
      else assert.equal(shown.description, c.banner.description);
    });
  }

  await t.test('a card without a kind does nothing', async () => {
    await clearBanners(page);
    const sent = pageRequests(page);
    await importCard({ ...note, cardType: '' });
    await frames(page);
    assert.deepEqual(await banners(page), []);
    assert.deepEqual(sent, []);
  });

  const hostile = [
    { pluginName: '../auth', importRoute: 'logout' },
    { pluginName: 'notes', importRoute: '../../../auth/logout' },
    { pluginName: 'notes', importRoute: 'a/./b' },
    { pluginName: 'notes', importRoute: 'x?y=1' },
    { pluginName: 'notes', importRoute: '' },
    { pluginName: 'notes', importRoute: 'a//b' },
    { pluginName: '', importRoute: 'import-note' },
    { pluginName: 'notes%2F..', importRoute: 'import-note' },
    { pluginName: 'notes', importRoute: 'https://elsewhere.example/x' },
    { pluginName: 'notes', importRoute: ['import-note'] },
  ];
  for (const r of hostile) {
    await t.test(`a receiver ${JSON.stringify(r)} counts as none`, async () => {
      await clearBanners(page);
      await control(backend, 'im/receivers', [{ cardType: 'note', displayName: '笔记', ...r }]);
      const since = await requestMark(backend);
      await importCard(note);
      const shown = await firstBanner(page);
      assert.equal(shown.title, '无法导入');
      const sent = (await since()).filter((x) => x.path !== '/im/share/receivers');
      assert.deepEqual(sent.map((x) => `${x.method} ${x.path}`), []);
    });
  }
});
