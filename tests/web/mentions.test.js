// Mentions and presence on the real page, signed in as alice: the "@" selector of a group
// chat (matching, keys, insertion, what the send carries), and a peer's presence in a direct
// chat's header from a real second member's stream.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, login, seedSignIn, until } from './lib/client-page.js';
import { streamCaughtUp, streamFollows } from './lib/real-page.js';

const BOOT = { timeout: 30000 };
const GROUP = 'grp_release_team';
const PARTICIPANTS = [
  { userID: 'u-alice', displayName: 'Alice' },
  { userID: 'u-bob', displayName: 'Bob' },
  { userID: 'u-root', displayName: '李雷' },
  { userID: 'u-carol', displayName: 'liLy <b>x</b>' },
];

async function openChat(page, id) {
  await page.click(`.conversation-item[data-conversation-id="${id}"]`);
  await until(page, (id) => document.querySelector('.conversation-item.active')?.dataset.conversationId === id && !document.querySelector('.im-input').disabled, id, { ...BOOT, what: `${id} open` });
}

// The stored message of the group holding `text`, once it is there.
async function storedWith(backend, token, text) {
  const found = await until(null, async () => {
    const list = (await api(backend, `/conversations/${GROUP}/messages?limit=3`, { token })).body;
    const items = Array.isArray(list) ? list : list.items || [];
    return items.find((m) => JSON.stringify(m).includes(text));
  }, null, { what: `"${text}" stored` });
  return found.info || found;
}

const shown = (page) =>
  page.evaluate(() => {
    const d = document.querySelector('.im-mention-popover');
    if (!d || d.style.display === 'none') return null;
    return [...d.querySelectorAll('.ui-menu__item')].map((i) => i.querySelector('.im-mention-name').textContent);
  });

// What is wrong with the open list's place: any part outside the window, over the input or
// over the phone's tab bar.
function fitsBesideInput(page) {
  return page.evaluate(() => {
    const d = document.querySelector('.im-mention-popover').getBoundingClientRect();
    const input = document.querySelector('.im-input-wrapper').getBoundingClientRect();
    const out = [];
    if (d.top < 0 || d.left < 0 || d.bottom > innerHeight || d.right > innerWidth) out.push(`list at ${Math.round(d.left)},${Math.round(d.top)}..${Math.round(d.right)},${Math.round(d.bottom)} outside ${innerWidth} × ${innerHeight}`);
    if (d.bottom > input.top && d.top < input.bottom) out.push('list over the input');
    const bar = [...document.querySelectorAll('#mobile-tabbar-chat')].find((b) => b.getBoundingClientRect().height);
    if (bar && d.bottom > bar.getBoundingClientRect().top) out.push('list over the tab bar');
    const items = [...document.querySelectorAll('.im-mention-popover .ui-menu__item')];
    if (!items.length) out.push('no items');
    return out;
  });
}

test('the mention selector of a group chat', async (t) => {
  const { backend, page } = await setup(t);
  const alice = await seedSignIn(page, backend, 'alice');
  // The group as the members would name themselves, markup included.
  await page.route(`${backend.url}/conversations/${GROUP}`, async (route) => {
    const res = await route.fetch();
    const record = await res.json();
    route.fulfill({ response: res, json: { ...record, participants: PARTICIPANTS } });
  });
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode'), null, { ...BOOT, what: 'signed in' });
  await openChat(page, GROUP);
  const input = page.locator('.im-input');

  // The selector loads the participants after the chat opened.
  await until(null, async () => {
    await input.fill('');
    await input.pressSequentially('@');
    return shown(page);
  }, null, { timeout: 15000, what: 'the participants' });

  await t.test('what "@" offers', async () => {
    const cases = [
      ['@', ['Alice', 'Bob', '李雷', 'liLy <b>x</b>']],
      ['@li', ['Alice', 'liLy <b>x</b>']],
      ['@LI', ['Alice', 'liLy <b>x</b>']],
      ['@李', ['李雷']],
      ['@bob ', null],
      ['@zz', null],
      ['mail@', ['Alice', 'Bob', '李雷', 'liLy <b>x</b>']],
      ['no at', null],
    ];
    for (const [typed, expected] of cases) {
      await input.fill('');
      await input.pressSequentially(typed);
      assert.deepEqual(await shown(page), expected, typed);
    }
    assert.equal(await page.locator('.im-mention-popover b').count(), 0, 'names are text');
    await input.fill('');
    await input.pressSequentially('@');
    const avatars = await page.evaluate(() => [...document.querySelectorAll('.im-mention-avatar')].map((a) => a.textContent));
    assert.deepEqual(avatars, ['A', 'B', '李', 'L']);
  });

  await t.test('keys: arrows choose, Enter inserts and does not send, Escape closes', async () => {
    await input.fill('');
    await input.pressSequentially('hello @b');
    const active = () => page.evaluate(() => document.getElementById(document.querySelector('.im-input').getAttribute('aria-activedescendant'))?.dataset.userId);
    assert.equal(await active(), 'u-bob', 'the first match is chosen from the start');
    await input.press('ArrowDown');
    assert.equal(await active(), 'u-carol');
    await input.press('ArrowDown');
    assert.equal(await active(), 'u-carol', 'stops at the last');
    await input.press('ArrowUp');
    assert.equal(await active(), 'u-bob');
    const before = (await api(backend, '/__test/requests')).body.filter((r) => r.method === 'POST' && r.path === `/conversations/${GROUP}/messages`).length;
    // An input method still composing owns its Enter: nothing is inserted or sent.
    await page.evaluate(() => document.querySelector('.im-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })));
    assert.equal(await input.inputValue(), 'hello @b');
    assert.deepEqual(await shown(page), ['Bob', 'liLy <b>x</b>']);
    await input.press('Enter');
    assert.equal(await input.inputValue(), 'hello @Bob ');
    assert.equal(await shown(page), null);
    await input.pressSequentially('@');
    await input.press('Escape');
    assert.equal(await shown(page), null);
    await input.press('Backspace');
    const sentBefore = (await api(backend, '/__test/requests')).body.filter((r) => r.method === 'POST' && r.path === `/conversations/${GROUP}/messages`).length;
    assert.equal(sentBefore, before, 'Enter on the selection sent nothing');
    // The next Enter sends, with the mention.
    await input.press('Enter');
    assert.deepEqual((await storedWith(backend, alice.accessToken, 'hello @Bob')).mentions, ['u-bob']);
  });

  await t.test('the list opens wholly inside the window, beside the input, and "@b" Enter picks Bob', async () => {
    await input.fill('');
    await input.pressSequentially('@');
    assert.deepEqual(await fitsBesideInput(page), []);
    await input.fill('');
    await input.pressSequentially('@b');
    await input.press('Enter');
    assert.equal(await input.inputValue(), '@Bob ');
    assert.equal(await shown(page), null);
  });

  await t.test('a mention deleted from the text is not sent; the same member twice is one id', async () => {
    await input.fill('');
    await input.pressSequentially('@Bo');
    await page.locator('.im-mention-popover .ui-menu__item').first().dispatchEvent('mousedown');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.im-input')), true, 'the input kept the focus');
    await input.pressSequentially('@Bo');
    await page.locator('.im-mention-popover .ui-menu__item').first().dispatchEvent('mousedown');
    assert.equal(await input.inputValue(), '@Bob @Bob ');
    await input.fill('just text');
    await input.press('Enter');
    assert.deepEqual((await storedWith(backend, alice.accessToken, 'just text')).mentions || [], []);
  });

  await t.test('a forged mention of someone outside the chat is dropped by the server', async () => {
    const r = await api(backend, `/conversations/${GROUP}/messages`, { method: 'POST', token: alice.accessToken, body: { text: 'forged', mentions: ['u-dave', 'u-bob', 'u-bob'] } });
    assert.equal(r.status, 200);
    assert.deepEqual((await storedWith(backend, alice.accessToken, 'forged')).mentions, ['u-bob']);
  });

  await t.test('an agent conversation has no selector', async () => {
    await openChat(page, 'ses_demo_quick_start');
    await input.pressSequentially('@');
    assert.equal(await shown(page), null);
    assert.equal(await page.locator('.im-mention-popover').count(), 0, 'the old dropdown is gone');
  });
});

test('on the phone the list opens above the input and shows every participant', async (t) => {
  const { backend, page } = await setup(t, { browser: { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } } });
  await seedSignIn(page, backend, 'alice');
  await page.route(`${backend.url}/conversations/${GROUP}`, async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), participants: PARTICIPANTS } });
  });
  await page.goto(backend.url + '/');
  await openChat(page, GROUP);
  const input = page.locator('.im-input');
  await input.tap();
  await until(null, async () => {
    await input.fill('');
    await input.pressSequentially('@');
    return shown(page);
  }, null, { timeout: 15000, what: 'the participants' });
  assert.deepEqual(await fitsBesideInput(page), []);
  // Every participant can be reached: the last one lies inside the list's visible box.
  const lastInside = await page.evaluate(() => {
    const d = document.querySelector('.im-mention-popover');
    d.scrollTop = d.scrollHeight;
    const last = [...d.querySelectorAll('.ui-menu__item')].pop().getBoundingClientRect();
    return last.bottom <= Math.min(d.getBoundingClientRect().bottom, innerHeight) + 0.5;
  });
  assert.ok(lastInside);
});

test('a peer\'s presence in the direct chat\'s header', async (t) => {
  const { backend, page } = await setup(t);
  await seedSignIn(page, backend, 'alice');
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode'), null, { ...BOOT, what: 'signed in' });
  const subtitle = () => page.evaluate(() => document.querySelector('.im-chat-subtitle')?.textContent || '');

  // Alice's page listens on its session stream before Bob comes online.
  await until(null, async () => (await api(backend, '/__test/events/streams')).body.open.some((s) => s.username === 'alice' && s.kind === 'session'), null, { timeout: 30000, what: "alice's stream" });
  // Bob opens a stream of his own, as his page would.
  const bob = await login(backend, 'bob', 'bob1234');
  const controller = new AbortController();
  t.after(() => controller.abort());
  fetch(`${backend.url}/events?token=${bob.accessToken}`, { signal: controller.signal }).catch(() => {});
  await until(null, async () => (await api(backend, '/__test/events/streams')).body.open.some((s) => s.username === 'bob'), null, { what: "bob's stream" });
  // The header reads the presence when the chat opens: another conversation first, so that
  // the page has heard of Bob by the time his chat is opened.
  await openChat(page, GROUP);
  await streamCaughtUp(page, backend, 'alice');
  await openChat(page, 'dm_alice_bob');
  await until(page, () => document.querySelector('.im-chat-subtitle')?.textContent === '在线', null, { what: 'online' });
  // Bob's going is told on the stream of the chat just opened, once the page reads it.
  await streamFollows(page);

  controller.abort();
  await until(null, async () => !(await api(backend, '/__test/events/streams')).body.open.some((s) => s.username === 'bob'), null, { what: 'bob gone' });
  await streamCaughtUp(page, backend, 'alice');
  await openChat(page, GROUP);
  await openChat(page, 'dm_alice_bob');
  assert.equal(await subtitle(), '');
});
