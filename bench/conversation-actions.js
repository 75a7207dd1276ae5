// Benchmark: conversation actions with a long list against a short one, in one Chromium run
// against the stand-in backend, on the real page. A member with 2,000 loaded conversations
// and one with 20 each time: a click on a conversation to its first history row, a confirmed
// delete of the open conversation to the next one's first row, and the dialog's create button
// to the open group; then the friends tab with 1,000 contacts against 10, from the click to the
// list shown with all contacts counted, and from there a scroll to the end until the last
// contact is drawn. Prints the median of each over the rounds, the longest task seen, and the
// ratios long / short. Aim: at most 1.5, with no task over 50 ms.
//
//   node bench/conversation-actions.js [--rounds N] [--friends-only]

import { setup } from '../tests/web/lib/harness.js';
import { control } from '../tests/web/lib/client-page.js';
import { openSignedIn } from '../tests/web/lib/real-page.js';

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 15;
const LONG = Number(process.env.BENCH_LONG) || 2000;
const SHORT = 20;
const CONTACTS_LONG = 1000;
const CONTACTS_SHORT = 10;
const friendsOnly = process.argv.includes('--friends-only');

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// `count` agent conversations of one turn for `owner`, all of today, plus one per round to delete.
async function seed(backend, owner, count) {
  const now = Date.now();
  const total = count + rounds + 2;
  for (let i = 0; i < total; i++) {
    const id = `ses_bench_${owner}_${String(i).padStart(5, '0')}`;
    await control(backend, 'conversations', {
      record: { id, kind: 'ai', title: `会话 ${i}`, ownerID: owner, participants: [{ userID: owner, displayName: owner }], time: { updated: now - i * 1000 } },
      agent: { turns: 1, ownerID: owner },
    });
  }
}

// Loads every page of today's group into the list.
async function loadAll(page) {
  for (;;) {
    const more = await page.$('.conversation-group[data-group="today"] .conversation-load-more');
    if (!more) return;
    await more.click();
    await page.waitForFunction(() => !document.querySelector('.conversation-load-more[disabled]'));
  }
}

// Runs `act` in the page and resolves with {ms, longest}: the time until `done` holds and the
// longest task seen meanwhile (a chain of zero-delay timers measures it).
function timed(page, act, done, arg) {
  return page.evaluate(async ([actSrc, doneSrc, a]) => {
    const actFn = new Function('arg', `return (${actSrc})(arg)`);
    const doneFn = new Function('arg', `return (${doneSrc})(arg)`);
    let probing = true;
    let longest = 0;
    let last = performance.now();
    const probe = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (probing) setTimeout(probe, 0);
    };
    setTimeout(probe, 0);
    const start = performance.now();
    await actFn(a);
    await new Promise((resolve, reject) => {
      const check = () => {
        if (doneFn(a)) resolve();
        else if (performance.now() - start > 20000) reject(new Error(`not done: ${doneSrc} ${JSON.stringify({ a, active: document.querySelector('.conversation-item.active')?.dataset.conversationId, shown: document.querySelector('.im-chat-view')?.style.display, rows: document.querySelectorAll('.im-chat-view .im-message-row').length })}`));
        else requestAnimationFrame(check);
      };
      check();
    });
    const ms = performance.now() - start;
    probing = false;
    return { ms, longest };
  }, [act.toString(), done.toString(), arg]);
}

// Installed in the page: whether `id` is open with its first history row shown, and a scroll
// of the list that brings the row of `id` into view (the list draws only the rows in view).
function installFirstRow(page) {
  return page.evaluate(() => {
    window.scrollToRow = async (id) => {
      const { knownConversations } = await import('/js/conversation-list.js');
      const i = knownConversations().findIndex((c) => c.id === id);
      const list = document.getElementById('conversation-list');
      const head = document.querySelector('.conversation-group[data-group="today"] .conversation-window-spacer');
      const row = document.querySelector('.conversation-item');
      const top = head.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
      list.scrollTop = top + i * row.getBoundingClientRect().height - list.clientHeight / 2;
      while (!document.querySelector(`.conversation-item[data-conversation-id="${id}"]`)) await new Promise((r) => requestAnimationFrame(r));
    };
    window.firstRowOf = (id) => {
      const view = document.querySelector('.im-chat-view');
      return view && view.style.display === 'flex' && document.querySelector('.conversation-item.active')?.dataset.conversationId === id && view.querySelector('.im-message-row');
    };
  });
}

async function measureMember(browser, backend, username, owner, count) {
  const page = await browser.newPage();
  page.on('dialog', (d) => d.accept());
  await openSignedIn(page, backend, username);
  await loadAll(page);
  await installFirstRow(page);
  const loaded = await page.evaluate(async () => (await import('/js/conversation-list.js')).knownConversations().length);
  const open = { ms: [], longest: 0 };
  const del = { ms: [], longest: 0 };
  const group = { ms: [], longest: 0 };
  const add = (m, r) => {
    m.ms.push(r.ms);
    m.longest = Math.max(m.longest, r.longest);
  };
  for (let i = 0; i < rounds; i++) {
    const ids = await page.evaluate(async () => (await import('/js/conversation-list.js')).knownConversations().map((c) => c.id).filter((id) => id.startsWith('ses_bench_')));
    // A conversation far down the list, then a delete of it (the next one opens). Its row is
    // scrolled into view first, untimed, as the member would.
    const target = ids[Math.min(ids.length - 1, Math.floor(ids.length / 2) + i)];
    await page.evaluate((id) => window.scrollToRow(id), target);
    add(open, await timed(page, (id) => document.querySelector(`.conversation-item[data-conversation-id="${id}"]`).click(), (id) => window.firstRowOf(id), target));
    add(del, await timed(page, async (id) => (await import('/js/chat.js')).deleteSessionById(id), (id) => {
      const cur = document.querySelector('.conversation-item.active')?.dataset.conversationId;
      return cur && cur !== id && !document.querySelector(`.conversation-item[data-conversation-id="${id}"]`) && window.firstRowOf(cur);
    }, target));
    // The dialog with two members chosen (neither of them measured here, so that no group
    // lands in the other member's list); timed from the create button to the open group.
    await page.click('#btn-new-session');
    await page.fill('.new-conv-search', 'a');
    await page.waitForSelector('.new-conv-user-item[data-user-id="u-carol"]');
    for (const id of ['u-alice', 'u-carol']) await page.click(`.new-conv-user-item[data-user-id="${id}"]`);
    add(group, await timed(page, () => document.getElementById('btn-create-conv').click(), () => document.querySelector('.im-chat-view .im-chat-title')?.textContent === '群聊' && document.querySelector('.conversation-item.active')));
    // The group leaves this member's list again, so that the next delete opens a conversation
    // with a history.
    await page.evaluate(async () => {
      const gid = (await import('/js/os-core.js')).getCurrentSessionId();
      await (await import('/js/os-core.js')).fetchWithAuth(`/conversations/${gid}`, { method: 'DELETE' });
      (await import('/js/conversation-list.js')).removeConversation(gid);
      await (await import('/js/chat.js')).switchConversation(document.querySelector('.conversation-item').dataset.conversationId);
    });
  }
  await page.close();
  return { loaded, open, del, group, count, owner };
}

async function measureFriends(browser, backend, username, contacts) {
  const page = await browser.newPage();
  const rows = Array.from({ length: contacts }, (_, i) => ({ userID: `u-contact-${i}`, displayName: `联系人 ${i}`, tenantName: 'Alpha 工作室' }));
  await page.route('**/im/contacts*', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(rows) }));
  await openSignedIn(page, backend, username);
  const m = { ms: [], longest: 0 };
  const end = { ms: [], longest: 0 };
  for (let i = 0; i < rounds; i++) {
    await page.click('.sidebar-tab[data-tab="chats"]');
    // The rows of the last round must not count for this one.
    await page.evaluate(() => document.getElementById('friend-list').replaceChildren());
    // Shown: the contacts' section counts them all and its first row is drawn.
    const r = await timed(page, () => document.getElementById('sidebar-tab-friends').click(), (n) => {
      const s = document.querySelectorAll('#friend-list .friend-section')[1];
      return s && s.querySelector('.friend-section-header').textContent === `好友 (${n})` && s.querySelector('.friend-item');
    }, contacts);
    m.ms.push(r.ms);
    m.longest = Math.max(m.longest, r.longest);
    const e = await timed(page, () => {
      const list = document.getElementById('friend-list');
      list.scrollTop = list.scrollHeight;
    }, (n) => {
      const list = document.getElementById('friend-list');
      list.scrollTop = list.scrollHeight;
      return document.querySelector(`#friend-list .friend-item[data-peer-id="u-contact-${n - 1}"]`);
    }, contacts);
    end.ms.push(e.ms);
    end.longest = Math.max(end.longest, e.longest);
  }
  await page.close();
  return { shown: m, end };
}

function line(name, long, short) {
  const a = median(long.ms);
  const b = median(short.ms);
  const worst = Math.max(long.longest, short.longest);
  return `${name.padEnd(24)} long ${a.toFixed(1).padStart(7)} ms  short ${b.toFixed(1).padStart(7)} ms  ratio ${(a / b).toFixed(2)}  longest task ${worst.toFixed(0)} ms`;
}

async function main() {
  const fakeT = { after: (fn) => (fakeT.cleanup = fn) };
  const { backend, browser, page } = await setup(fakeT);
  await page.close();
  try {
    if (!friendsOnly) {
      await seed(backend, 'u-root', LONG);
      await seed(backend, 'u-bob', SHORT);
      // Carol, of the other tenant, is a friend of both, so that both can put her in a group.
      for (const me of ['u-root', 'u-bob']) await control(backend, 'im/link', { user_a: me, user_b: 'u-carol', status: 'accepted', ageMs: 30 * 24 * 3600 * 1000 });
      const long = await measureMember(browser, backend, 'root', 'u-root', LONG);
      const short = await measureMember(browser, backend, 'bob', 'u-bob', SHORT);
      console.log(`conversation actions: ${rounds} rounds, ${long.loaded} loaded conversations against ${short.loaded}`);
      console.log(line('click to first row', long.open, short.open));
      console.log(line('delete to next first row', long.del, short.del));
      console.log(line('create to open group', long.group, short.group));
    }
    const friendsLong = await measureFriends(browser, backend, 'alice', CONTACTS_LONG);
    const friendsShort = await measureFriends(browser, backend, 'alice', CONTACTS_SHORT);
    console.log(`friends tab: ${rounds} rounds, ${CONTACTS_LONG} contacts against ${CONTACTS_SHORT}`);
    console.log(line('friends tab', friendsLong.shown, friendsShort.shown));
    // The short list has nothing left to draw at its end: this figure stands alone.
    console.log(`${'friends: scroll to last'.padEnd(24)} long ${median(friendsLong.end.ms).toFixed(1).padStart(7)} ms  longest task ${friendsLong.end.longest.toFixed(0)} ms`);
  } finally {
    await fakeT.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
