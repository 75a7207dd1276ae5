// The friends tab on the real page: its three sections, the 7-day window of new friends, the
// badge (0 on opening, then the server's count, "99+"), accepting and rejecting without
// starting a chat, the link events, and nothing of one member left for the next. The stand-in
// backend's link rules are checked over plain HTTP.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, until, frames } from './lib/client-page.js';
import { openSignedIn, firstBanner, bannerTitled, clearBanners, requestMark, pageRequests, requestSettled, streamCaughtUp, openId } from './lib/real-page.js';

const DAY = 24 * 60 * 60 * 1000;

// Opens the friends tab and waits for the list it loads (not the one it showed before).
async function openFriends(page) {
  await page.evaluate(() => document.getElementById('friend-list')?.replaceChildren());
  await page.click('#sidebar-tab-friends');
  await until(page, () => document.querySelector('#friend-list .friend-section'), null, { what: 'friend list' });
}

const sections = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#friend-list .friend-section')].map((s) => ({
    title: s.querySelector('.friend-section-header').textContent,
    rows: [...s.querySelectorAll('.friend-item')].map((r) => [r.dataset.peerId, r.querySelector('.friend-name').textContent, r.querySelector('.friend-sub').textContent]),
    empty: s.querySelector('.friend-empty')?.textContent ?? null,
  })),
);

const badge = (page) => page.evaluate(() => {
  const b = document.getElementById('friend-badge');
  return b.style.display === 'none' ? null : b.textContent;
});

test('the three sections, with the 7-day window of new friends', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'im/link', { user_a: 'u-alice', user_b: 'u-x6', status: 'accepted', ageMs: 6 * DAY, peerName: '六天' });
  await control(backend, 'im/link', { user_a: 'u-alice', user_b: 'u-x8', status: 'accepted', ageMs: 8 * DAY, peerName: '八天' });
  await openSignedIn(page, backend, 'alice');
  await openFriends(page);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('conversation-list')).display), 'none');
  const [fresh, contacts, blocked] = await sections(page);
  assert.equal(fresh.title, '新的好友');
  assert.deepEqual(fresh.rows.map((r) => r[0]).sort(), ['u-carol', 'u-dave', 'u-visitor', 'u-x6']);
  const sub = Object.fromEntries(fresh.rows.map((r) => [r[0], r[2]]));
  assert.deepEqual(sub, { 'u-carol': '✓ 已添加', 'u-dave': '请求添加你为好友', 'u-visitor': '等待验证', 'u-x6': '✓ 已添加' });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#friend-list .friend-accept-btn').length), 1, 'only the received request has buttons');
  assert.equal(contacts.title, '好友 (3)');
  assert.deepEqual(contacts.rows, [['u-root', 'Root', '@u-root · Alpha 工作室'], ['u-bob', 'Bob', '@u-bob · Alpha 工作室'], ['u-carol', 'Carol', '@u-carol · Beta 实验室']]);
  assert.deepEqual(blocked, { title: '黑名单 (1)', rows: [['u-spam', 'Spam Bot', '已屏蔽']], empty: null });
  if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/friends.png` });

  await t.test('a header folds its section', async () => {
    await page.click('#friend-list .friend-section:nth-child(3) .friend-section-header');
    const body = () => page.evaluate(() => document.querySelector('#friend-list .friend-section:nth-child(3) .friend-section-body').style.display);
    assert.equal(await body(), 'none');
    await page.click('#friend-list .friend-section:nth-child(3) .friend-section-header');
    assert.equal(await body(), '');
  });

  await t.test('a contact click opens the direct chat', async () => {
    await page.click('#friend-list .friend-item[data-peer-id="u-bob"]');
    await until(page, async () => (await import('/js/os-core.js')).getCurrentSessionId() === 'dm_alice_bob', null, { what: 'chat open' });
  });

  await t.test('unblocking', async () => {
    await clearBanners(page);
    await page.click('.friend-unblock-btn');
    assert.equal((await firstBanner(page)).title, '已解除屏蔽');
    await until(page, () => document.querySelectorAll('#friend-list .friend-section')[2]?.querySelector('.friend-empty')?.textContent === '暂无', null, { what: 'list reloaded' });
  });

  await t.test('markup in names stays text', async () => {
    await control(backend, 'im/link', { user_a: 'u-evil', user_b: 'u-alice', status: 'pending', peerName: '<img src=x onerror="window.__hit=1">' });
    await page.click('.sidebar-tab[data-tab="chats"]');
    await openFriends(page);
    const s = await page.evaluate(() => {
      const row = document.querySelector('.friend-item[data-peer-id="u-evil"]');
      return { name: row.querySelector('.friend-name').textContent, avatar: row.querySelector('.friend-avatar').textContent, imgs: document.querySelectorAll('#friend-list img').length };
    });
    assert.deepEqual(s, { name: '<img src=x onerror="window.__hit=1">', avatar: '<', imgs: 0 });
  });
});

test('the badge: 0 on opening, then the server\'s count; "99+" above 99', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'im/link', { user_a: 'u-root', user_b: 'u-alice', status: 'pending' });
  await control(backend, 'im/link', { user_a: 'u-bob', user_b: 'u-alice', status: 'pending' });
  await openSignedIn(page, backend, 'alice');
  // A received request on the stream counts up first.
  await control(backend, 'events/emit', { event: 'im.link-requested', data: { toUserID: 'u-alice', fromUserName: 'Root' }, username: 'alice', kind: 'session' });
  await until(page, () => document.getElementById('friend-badge').textContent === '1', null, { what: 'badge 1' });
  await control(backend, 'fault', { method: 'GET', path: '/im/links', delayMs: 800 });
  await page.click('#sidebar-tab-friends');
  assert.equal(await badge(page), null, 'hidden at 0 while loading');
  await until(page, () => document.getElementById('friend-badge').textContent === '3', null, { what: 'three received requests' });

  await t.test('150 pending requests show "99+"', async () => {
    await control(backend, 'im/pending', { toUserID: 'u-alice', count: 150 });
    await page.click('.sidebar-tab[data-tab="chats"]');
    await page.click('#sidebar-tab-friends');
    await until(page, () => document.getElementById('friend-badge').textContent === '99+', null, { what: '99+' });
  });
});

test('link events: banners, the badge, and reloads while the tab is open', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const emit = (event, data) => control(backend, 'events/emit', { event, data, username: 'alice', kind: 'session' });
  const cases = [
    { name: 'a request to alice', event: 'im.link-requested', data: { toUserID: 'u-alice', fromUserName: 'Dave' }, banner: 'Dave 请求添加你为好友', badge: '1' },
    { name: 'a request without a sender name', event: 'im.link-requested', data: { toUserID: 'u-alice' }, banner: '有人 请求添加你为好友', badge: '2' },
    { name: 'a request to another member', event: 'im.link-requested', data: { toUserID: 'u-bob', fromUserName: 'Dave' }, banner: null, badge: '2' },
    { name: 'an acceptance of alice\'s request', event: 'im.link-updated', data: { toUserID: 'u-alice', fromUserName: 'Carol', status: 'accepted' }, banner: 'Carol 已接受你的好友请求', badge: '2' },
    { name: 'an acceptance without a name', event: 'im.link-updated', data: { toUserID: 'u-alice', status: 'accepted' }, banner: '对方 已接受你的好友请求', badge: '2' },
    { name: 'a removal', event: 'im.link-removed', data: { userIDs: ['u-alice', 'u-bob'] }, banner: '好友关系已解除', badge: '2' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await clearBanners(page);
      await emit(c.event, c.data);
      if (c.banner) assert.equal((await firstBanner(page)).title, c.banner);
      else {
        await streamCaughtUp(page, backend, 'alice');
        assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-banner').length), 0);
      }
      assert.equal(await badge(page), c.badge);
    });
  }
  await t.test('with the tab open an event reloads the list', async () => {
    await openFriends(page);
    const since = await requestMark(backend);
    await emit('im.link-removed', { userIDs: ['u-alice', 'u-bob'] });
    await until(null, async () => (await since('GET', '/im/links')).length === 1, null, { what: 'reload' });
  });
});

test('accepting and rejecting a request never also starts a chat', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'im/link', { user_a: 'u-root', user_b: 'u-alice', status: 'pending' });
  await openSignedIn(page, backend, 'alice');
  const open = await openId(page);
  await openFriends(page);
  for (const c of [{ peer: 'u-dave', btn: '.friend-accept-btn', banner: '已接受好友请求', status: 'accepted' }, { peer: 'u-root', btn: '.friend-reject-btn', banner: '已拒绝好友请求', also: '好友关系已解除', status: undefined }]) {
    await t.test(`${c.btn} for ${c.peer}`, async () => {
      await clearBanners(page);
      const since = await requestMark(backend);
      const sent = pageRequests(page);
      await page.click(`.friend-item[data-peer-id="${c.peer}"] ${c.btn}`);
      await bannerTitled(page, c.banner);
      // A rejection also ends the link: its event's banner shows beside the first, in
      // either order, and must be in before the next case clears the banners.
      if (c.also) await bannerTitled(page, c.also);
      await frames(page);
      assert.deepEqual(sent.filter((r) => r === 'POST /conversations'), []);
      assert.deepEqual(await since('POST', '/conversations'), []);
      assert.equal(await openId(page), open);
      const rows = (await api(backend, '/im/links', { token: (await login(backend, 'alice', 'alice1234')).accessToken })).body;
      assert.equal(rows.find((r) => r.user_a === c.peer || r.user_b === c.peer)?.status, c.status);
    });
  }
  await t.test('a refused accept shows nothing and does not reload', async () => {
    await control(backend, 'im/link', { user_a: 'u-x', user_b: 'u-alice', status: 'pending', peerName: 'X' });
    await page.click('.sidebar-tab[data-tab="chats"]');
    await openFriends(page);
    await clearBanners(page);
    await control(backend, 'fault', { method: 'PATCH', path: '/im/links/u-x', status: 500 });
    const since = await requestMark(backend);
    const refused = requestSettled(page, 'PATCH', '/im/links/u-x');
    await page.click('.friend-item[data-peer-id="u-x"] .friend-accept-btn');
    await refused;
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-banner').length), 0);
    assert.deepEqual(await since('GET', '/im/links'), []);
  });
});

test('a long contact list: drawn as it is scrolled, in order, every contact reachable, the blocked section below', async (t) => {
  const { backend, page } = await setup(t);
  const COUNT = 400;
  // Contacts of the list answered by the page's route; the last is a real one, whose chat opens.
  const contacts = Array.from({ length: COUNT - 1 }, (_, i) => ({ userID: `u-c${i}`, displayName: `联系人 ${i}`, tenantName: 'Alpha 工作室' }));
  contacts.push({ userID: 'u-bob', displayName: 'Bob', tenantName: 'Alpha 工作室' });
  await page.route('**/im/contacts*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(contacts) }));
  await openSignedIn(page, backend, 'alice');
  await openFriends(page);
  const drawn = () => page.evaluate(() => [...document.querySelectorAll('#friend-list .friend-section')[1].querySelectorAll('.friend-item')].map((r) => r.dataset.peerId));
  const toEnd = (what) => until(page, () => {
    const list = document.getElementById('friend-list');
    list.scrollTop = list.scrollHeight;
    return document.querySelector('#friend-list .friend-item[data-peer-id="u-bob"]') && !document.querySelector('#friend-list .friend-more');
  }, null, { what });
  assert.equal(await page.textContent('#friend-list .friend-section:nth-child(2) .friend-section-header'), `好友 (${COUNT})`);
  const first = await drawn();
  assert.ok(first.length > 0 && first.length < COUNT, `a first part is drawn (${first.length})`);
  assert.deepEqual(first, contacts.slice(0, first.length).map((c) => c.userID));

  await t.test('scrolled to the end, every contact is there once and in order, and the blocked section follows', async () => {
    await toEnd('the last contact');
    assert.deepEqual(await drawn(), contacts.map((c) => c.userID));
    const layout = await page.evaluate(() => {
      const [, mine, blocked] = document.querySelectorAll('#friend-list .friend-section');
      const last = [...mine.querySelectorAll('.friend-item')].at(-1).getBoundingClientRect();
      return { gap: blocked.getBoundingClientRect().top - last.bottom, blocked: blocked.querySelector('.friend-item')?.dataset.peerId };
    });
    assert.equal(layout.blocked, 'u-spam');
    assert.ok(layout.gap >= 0 && layout.gap < 40, `the blocked section right below the last contact (${layout.gap}px)`);
    await page.click('#friend-list .friend-item[data-peer-id="u-bob"]');
    await until(page, async () => (await import('/js/os-core.js')).getCurrentSessionId() === 'dm_alice_bob', null, { what: 'the chat with the last contact' });
  });

  await t.test('a reload while the list is being drawn draws the new list only', async () => {
    await page.click('.sidebar-tab[data-tab="chats"]');
    await openFriends(page);
    await page.evaluate(() => {
      const list = document.getElementById('friend-list');
      list.scrollTop = list.scrollHeight / 3;
    });
    // The list on show is marked: the end is looked for in the new list only, once drawn.
    await page.evaluate(() => (document.querySelector('#friend-list .friend-section').dataset.old = '1'));
    const since = await requestMark(backend);
    await control(backend, 'events/emit', { event: 'im.link-removed', data: { userIDs: ['u-alice', 'u-bob'] }, username: 'alice', kind: 'session' });
    await until(null, async () => (await since('GET', '/im/links')).length === 1, null, { what: 'the reload' });
    await until(page, () => !document.querySelector('#friend-list [data-old]'), null, { what: 'the new list drawn' });
    await toEnd('the last contact of the new list');
    assert.deepEqual(await drawn(), contacts.map((c) => c.userID));
  });
});

test('logout empties the tab and the badge; a sign-in with the tab open loads the new member\'s list', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await openFriends(page);
  await control(backend, 'events/emit', { event: 'im.link-requested', data: { toUserID: 'u-alice', fromUserName: 'Dave' }, username: 'alice', kind: 'session' });
  await until(page, () => document.getElementById('friend-badge').textContent === '1', null, { what: 'badge' });
  await control(backend, 'fault', { method: 'GET', path: '/im/links', delayMs: 800 });
  const late = requestSettled(page, 'GET', '/im/links');
  await page.evaluate(async () => {
    const chat = await import('/js/chat.js');
    (await import('/js/friends.js')).loadFriendList();
    await chat.auth.logout();
  });
  await late;
  assert.equal(await page.evaluate(() => document.getElementById('friend-list').childElementCount), 0, 'a late answer renders nothing');
  assert.equal(await badge(page), null);
  // A banner being dismissed may still be fading out.
  assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-banner:not(.is-dismiss)').length), 0, 'alice\'s banners went');
  await page.fill('#overlay-username', 'carol');
  await page.fill('#overlay-password', 'carol1234');
  await page.click('#overlay-btn-login');
  await until(page, () => [...document.querySelectorAll('#friend-list .friend-item')].some((r) => r.dataset.peerId === 'u-alice'), null, { timeout: 20000, what: 'carol\'s list' });
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('#friend-list .friend-item')].some((r) => r.dataset.peerId === 'u-spam')), false, 'nothing of alice\'s');
});

test('the stand-in\'s link rules', async (t) => {
  const { backend } = await setup(t);
  const token = async (u) => (await login(backend, u, `${u}1234`)).accessToken;
  const [bob, dave, carol] = [await token('bob'), await token('dave'), await token('carol')];
  const call = (tk, method, path, body) => api(backend, path, { method, token: tk, body });
  const cases = [
    ['bob asks dave', bob, 'POST', '/im/links', { toUserID: 'u-dave' }, 200],
    ['bob asks again', bob, 'POST', '/im/links', { toUserID: 'u-dave' }, 409],
    ['a request without toUserID', bob, 'POST', '/im/links', {}, 400],
    ['the requester accepts his own request', bob, 'PATCH', '/im/links/u-dave', { status: 'accepted' }, 403],
    ['a chat before the link', bob, 'POST', '/conversations', { kind: 'direct', withUserID: 'u-dave' }, 403],
    ['the recipient accepts', dave, 'PATCH', '/im/links/u-bob', { status: 'accepted' }, 200],
    ['a chat once linked', bob, 'POST', '/conversations', { kind: 'direct', withUserID: 'u-dave' }, 200],
    ['a direct chat without withUserID', bob, 'POST', '/conversations', { kind: 'direct' }, 400],
    ['a group with memberIds spelled otherwise', bob, 'POST', '/conversations', { kind: 'group', memberIds: ['u-alice'] }, 400],
    ['removing the link', carol, 'DELETE', '/im/links/u-alice', undefined, 200],
    ['removing it again', carol, 'DELETE', '/im/links/u-alice', undefined, 404],
  ];
  for (const [name, tk, method, path, body, status] of cases) {
    await t.test(name, async () => {
      assert.equal((await call(tk, method, path, body)).status, status);
    });
  }
  await t.test('concurrent direct chats of one pair are one conversation', async () => {
    const answers = await Promise.all(Array.from({ length: 5 }, () => call(bob, 'POST', '/conversations', { kind: 'direct', withUserID: 'u-root' })));
    assert.equal(new Set(answers.map((a) => a.body.id)).size, 1);
  });
  await t.test('the links are a bare list of snake-case rows', async () => {
    const rows = (await call(bob, 'GET', '/im/links')).body;
    assert.ok(Array.isArray(rows));
    assert.deepEqual(Object.keys(rows[0]).sort(), ['peerName', 'requested_by', 'status', 'updated_at', 'user_a', 'user_b']);
  });
});
