// The new-conversation dialog on the real page: one search per pause in typing, only the
// newest answer shown, selections making a direct chat or a group in selection order, link
// requests for members of another tenant who are not friends, names shown as text, and one
// creation per click however fast the clicks come.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, frames } from './lib/client-page.js';
import { openSignedIn, firstBanner, clearBanners, requestMark, openId } from './lib/real-page.js';

const SEARCH = '/im/members/search';

async function openDialog(page) {
  await page.click('#btn-new-session');
  await page.waitForSelector('.new-conv-dialog .new-conv-search');
  await until(page, () => document.activeElement?.classList.contains('new-conv-search'), null, { what: 'search focused' });
}

async function closeDialog(page) {
  await page.evaluate(async () => (await import('/js/new-conversation.js')).closeNewConversationDialog());
}

// Types `text` and resolves once its search went out; the function it answers resolves once
// that search's answer has come and the page has drawn what it does with it.
async function lateSearch(page, text) {
  const answered = page.waitForResponse(searchFor(text));
  const sent = page.waitForRequest(searchFor(text));
  await page.fill('.new-conv-search', text);
  await sent;
  return async () => {
    await answered;
    await frames(page);
  };
}

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('.new-conv-user-item')].map((r) => r.dataset.userId));
const resultText = (page) => page.evaluate(() => document.querySelector('.new-conv-results').textContent);

// Whether `r` is the member search for `text`.
const searchFor = (text) => (r) => r.url().includes(SEARCH) && new URL(r.url()).searchParams.get('q') === text;

async function search(page, text) {
  // Past the typing pause, so that the results read are this search's.
  const sent = page.waitForRequest(searchFor(text));
  await page.fill('.new-conv-search', text);
  await sent;
  await until(page, (t) => {
    const r = document.querySelector('.new-conv-results');
    return r && !r.querySelector('.new-conv-searching') && r.childElementCount > 0 && document.querySelector('.new-conv-search').value === t;
  }, text, { what: `results for ${text}` });
}

test('searching: one request per pause in typing, and only the newest answer is shown', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await openDialog(page);
  const dialog = await page.evaluate(() => ({
    title: document.querySelector('.ui-modal__title').textContent,
    agent: document.querySelector('.new-conv-orvel-btn').textContent,
    divider: document.querySelector('.new-conv-divider').textContent,
    placeholder: document.querySelector('.new-conv-search').placeholder,
    create: getComputedStyle(document.getElementById('btn-create-conv')).display,
  }));
  assert.deepEqual(dialog, { title: '新建会话', agent: '和 Orvel 对话', divider: '或选择联系人', placeholder: '搜索用户 ID 或姓名...', create: 'none' });

  await t.test('"b" then "bo" within 200 ms sends one search, for "bo"', async () => {
    const since = await requestMark(backend);
    // The pause is the page's clock: held still, "o" comes 150 ms after "b" however busy the
    // machine, and the search goes out once the clock has run past the pause after "o".
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.focus('.new-conv-search');
    await page.keyboard.type('b');
    await page.clock.runFor(150);
    await page.keyboard.type('o');
    await page.clock.runFor(250);
    await page.clock.resume();
    // A search for "b" would have gone out before the one for "bo" whose results are on show.
    await until(page, () => document.querySelectorAll('.new-conv-user-item').length > 0, null, { what: 'results' });
    assert.deepEqual((await since('GET', SEARCH)).map((r) => r.query), [{ q: 'bo', scope: 'all', limit: '10' }]);
    assert.deepEqual(await rows(page), ['u-bob']);
  });

  await t.test('an older answer arriving last never replaces the newer one', async () => {
    await control(backend, 'im/search-delay', { text: 'root', delayMs: 1200 });
    const late = await lateSearch(page, 'root');
    await search(page, 'dave');
    await late();
    assert.deepEqual(await rows(page), ['u-dave']);
  });

  await t.test('an emptied field shows nothing, even when a search answers late', async () => {
    const late = await lateSearch(page, 'root');
    await page.fill('.new-conv-search', '  ');
    await late();
    assert.equal(await resultText(page), '');
  });

  await t.test('the status texts', async () => {
    await search(page, 'nobody-here');
    assert.equal(await resultText(page), '未找到匹配的用户');
    await control(backend, 'fault', { method: 'GET', path: SEARCH, status: 500 });
    await search(page, 'failing');
    assert.equal(await resultText(page), '搜索失败，请重试');
  });

  await t.test('a late answer after the dialog closed renders nothing, nor a logout\'s next dialog', async () => {
    await control(backend, 'im/search-delay', { text: 'carol', delayMs: 800 });
    const late = await lateSearch(page, 'carol');
    await closeDialog(page);
    await openDialog(page);
    await late();
    assert.equal(await resultText(page), '');
    await closeDialog(page);
  });
});

test('selecting: chips, the create button and a group titled "群聊" in selection order', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await openDialog(page);
  // "o" finds Root and Bob of alice's tenant and Carol, a friend of the other tenant.
  await search(page, 'o');
  assert.deepEqual(await rows(page), ['u-root', 'u-bob', 'u-carol']);
  const marks = await page.evaluate(() => [...document.querySelectorAll('.new-conv-user-item')].map((r) => [r.dataset.isExternal, r.querySelector('.new-conv-status')?.textContent ?? null, r.querySelector('.new-conv-user-id').textContent]));
  assert.deepEqual(marks, [['0', null, '@u-root'], ['0', null, '@u-bob'], ['1', '✓', '@u-carol · Beta 实验室']]);
  const button = () => page.evaluate(() => {
    const b = document.getElementById('btn-create-conv');
    return getComputedStyle(b).display === 'none' ? null : b.textContent;
  });
  const chips = () => page.evaluate(() => [...document.querySelectorAll('.new-conv-chip')].map((c) => [c.textContent, c.title]));
  const pick = (id) => page.click(`.new-conv-user-item[data-user-id="${id}"]`);
  await pick('u-carol');
  assert.equal(await button(), '发起聊天');
  await pick('u-root');
  await pick('u-bob');
  assert.equal(await button(), '创建群聊 (3)');
  assert.deepEqual(await chips(), [['C', 'Carol'], ['R', 'Root'], ['B', 'Bob']]);
  await pick('u-root');
  assert.equal(await button(), '创建群聊 (2)', 'a second click takes the member out');
  await pick('u-root');
  const since = await requestMark(backend);
  await page.click('#btn-create-conv');
  const created = await until(null, async () => (await since('POST', '/conversations'))[0], null, { what: 'group created' });
  assert.equal(created.method, 'POST');
  await until(page, () => document.querySelector('.im-chat-view .im-chat-title')?.textContent === '群聊', null, { what: 'group open' });
  const open = await openId(page);
  const top = await page.evaluate(() => document.querySelector('.conversation-group[data-group="today"] .conversation-item').dataset.conversationId);
  assert.equal(top, open, 'at the top of today');
  const body = await page.evaluate(async (id) => {
    const res = await (await import('/js/os-core.js')).fetchWithAuth(`/conversations/${id}`);
    return res.json();
  }, open);
  // Root left the selection and came back: he is the last one chosen.
  assert.deepEqual(body.participants.map((p) => p.userID), ['u-alice', 'u-carol', 'u-bob', 'u-root']);
  assert.equal(await page.locator('.new-conv-dialog').count(), 0, 'the dialog closed');
});

test('a member of another tenant who is not a friend gets a link request, never a selection', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'bob');
  await openDialog(page);
  await search(page, 'dave');
  assert.equal(await page.evaluate(() => document.querySelector('.new-conv-user-item .new-conv-status.add')?.textContent), '添加');
  const cases = [
    { name: 'sent', banner: '好友请求已发送' },
    { name: 'already sent', banner: '请求已发送，等待验证' },
    { name: 'an answer without ok or error', arrange: () => control(backend, 'fault', { method: 'POST', path: '/im/links', status: 500, body: { ok: false } }), banner: '请求失败' },
    { name: 'a network failure', arrange: () => page.route('**/im/links', (r) => (r.request().method() === 'POST' ? r.abort() : r.continue())), banner: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await clearBanners(page);
      if (c.arrange) await c.arrange();
      const since = await requestMark(backend);
      const failed = c.banner ? null : page.waitForEvent('requestfailed', (r) => r.url().includes('/im/links'));
      await page.click('.new-conv-user-item[data-user-id="u-dave"]');
      if (c.banner) {
        const shown = await firstBanner(page);
        assert.equal(shown.title, c.banner);
        assert.deepEqual((await since('POST', '/im/links')).length, 1);
      } else {
        await failed;
        await frames(page);
        assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-banner').length), 0);
      }
      await page.unrouteAll();
      assert.equal(await page.evaluate(() => document.querySelector('.new-conv-user-item').classList.contains('selected')), false);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('btn-create-conv')).display), 'none');
    });
  }
});

test('names and ids from the server stay text, in attributes too', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const hostile = { userID: 'x" onmouseover="window.__hit=1', displayName: '<img src=x onerror="window.__hit=1">', isExternal: 1, tenantName: '<b>租户</b>' };
  await page.route('**/im/members/search*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify([hostile]) }));
  await openDialog(page);
  await search(page, 'x');
  const s = await page.evaluate(() => {
    const row = document.querySelector('.new-conv-user-item');
    return {
      id: row.dataset.userId,
      name: row.querySelector('.new-conv-user-name').firstChild.textContent,
      line: row.querySelector('.new-conv-user-id').textContent,
      avatar: row.querySelector('.new-conv-user-avatar').textContent,
      elements: row.querySelectorAll('img, b').length,
      attrs: row.getAttributeNames(),
    };
  });
  assert.deepEqual(s, {
    id: hostile.userID,
    name: hostile.displayName,
    line: `@${hostile.userID} · ${hostile.tenantName}`,
    avatar: '<',
    elements: 0,
    attrs: ['class', 'data-user-id', 'data-is-external'],
  });
  await page.hover('.new-conv-user-item');
  assert.equal(await page.evaluate(() => window.__hit), undefined);
});

test('a double click on the create button makes one conversation', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  for (const c of [{ name: 'direct', ids: ['u-root'] }, { name: 'group', ids: ['u-root', 'u-bob'] }]) {
    await t.test(c.name, async () => {
      await openDialog(page);
      await search(page, 'o');
      for (const id of c.ids) await page.click(`.new-conv-user-item[data-user-id="${id}"]`);
      const since = await requestMark(backend);
      await control(backend, 'fault', { method: 'POST', path: '/conversations', delayMs: 300 });
      const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/conversations');
      await page.dblclick('#btn-create-conv', { force: true }).catch(() => {});
      // The second click came before the first creation answered.
      await created;
      await frames(page);
      assert.equal((await since('POST', '/conversations')).length, 1);
    });
  }
  await t.test('the direct chat of a peer asked for twice at once is created once', async () => {
    const since = await requestMark(backend);
    await control(backend, 'fault', { method: 'POST', path: '/conversations', delayMs: 300 });
    const ids = await page.evaluate(async () => {
      const chat = await import('/js/chat.js');
      return Promise.all([chat.startDirectChat('u-bob'), chat.startDirectChat('u-bob')]);
    });
    assert.deepEqual(ids, ['dm_alice_bob', 'dm_alice_bob']);
    assert.equal((await since('POST', '/conversations')).length, 1);
  });
});

test('the agent button shows a blank agent conversation', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await openDialog(page);
  await page.click('.new-conv-orvel-btn');
  assert.equal(await page.locator('.new-conv-dialog').count(), 0);
  assert.equal(await openId(page), null);
  assert.equal(await page.evaluate(() => document.querySelector('.im-chat-view .im-chat-title').textContent), '新建会话');
});
