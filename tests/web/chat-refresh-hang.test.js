// An outage in which the token refresh that a reconnect waits for is never answered (the
// network swallows it): the refresh gives up after its time limit and the reconnect schedule
// goes on by itself, the page's requests that waited on the same refresh are answered, the
// member stays signed in, and the conversation then ends as a fresh history open renders it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, requests, until } from './lib/client-page.js';
import { signedIn, pageToken } from './lib/conversations-page.js';

const CID = 'ses_refresh_hang';
// Longer than any time limit a refresh may have: the request stands for one the network
// swallowed.
const SWALLOWED = 10 * 60 * 1000;

// Which refreshes the network swallows, and whether the access token had expired too (so the
// page's own requests wait on the same refresh).
const CASES = [
  { name: 'the first reconnect\'s refresh swallowed', swallowed: 1 },
  { name: 'two refreshes in a row swallowed', swallowed: 2 },
  { name: 'the refresh swallowed with an expired access token and a request waiting on it', swallowed: 1, expired: true },
];

function listDom() {
  const list = window.app.view.listEl;
  return [...list.querySelectorAll('.im-message-row')].filter((n) => !n.parentElement.closest('.im-message-row')).map((n) => {
    const c = n.cloneNode(true);
    for (const g of c.querySelectorAll('.steps-group')) g.removeAttribute('id');
    for (const t of c.querySelectorAll('.im-time')) t.textContent = '';
    for (const s of c.querySelectorAll('.suggestion-list')) s.remove();
    return c.outerHTML;
  });
}

test('a refresh swallowed during an outage: the stream comes back by itself', async (t) => {
  const { backend, browser } = await setup(t);
  for (const c of CASES) {
    await t.test(c.name, async () => {
      await control(backend, 'reset');
      await control(backend, 'conversations', { record: { id: CID, kind: 'ai', title: CID, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + 60000 } } });
      await control(backend, 'agent/script', { conversationID: CID, delayMs: 0, deltas: 4, tools: [], suggestions: ['好的'] });
      const page = await browser.newPage();
      await page.clock.install();
      await signedIn(page, backend, 'alice');
      await until(page, (cid) => window.app.view.conversationID === cid && window.app.chat.getSseClient().connected && !window.app.view._catchingUp, CID, { what: 'open' });

      // The stream goes away; a prompt is answered while it is away.
      await control(backend, 'fault', { method: 'POST', path: '/auth/refresh', delayMs: SWALLOWED, times: c.swallowed });
      await control(backend, 'events/drop', { username: 'alice', kind: 'session' });
      await until(page, () => !window.app.chat.getSseClient().connected, null, { what: 'stream lost' });
      await api(backend, `/conversations/${CID}/messages`, { method: 'POST', token: await pageToken(page), body: { text: '断线时的问题' } });
      await until(null, async () => (await api(backend, '/__test/agent/runs')).body[0]?.state === 'done', null, { what: 'run done' });
      let waiting = null;
      if (c.expired) {
        await control(backend, 'auth/expire', { username: 'alice' });
        waiting = page.evaluate(async (url) => (await window.app.chat.getFetchWithAuth()(url)).status, `${backend.url}/conversations/${CID}`);
      }

      // Each reconnect waits its turn of the schedule (2 s, 4 s, 8 s ...), then its refresh.
      // A swallowed refresh must give up by itself: the clock moves a second at a time until
      // the next attempt is scheduled, within a minute. The answered refresh is left to come
      // back in real time (moving the clock on could time it out).
      const refreshes = async () => (await requests(backend, '/auth/refresh')).length;
      const scheduled = () => Boolean(window.app.chat.getSseClient().reconnectTimer);
      for (let i = 1; i <= c.swallowed + 1; i++) {
        await until(page, scheduled, null, { what: `attempt ${i} scheduled` });
        await page.clock.runFor(1000 * 2 ** i);
        await until(null, async () => (await refreshes()) >= i, null, { what: `refresh ${i} sent` });
        if (i > c.swallowed) break;
        let waited = 0;
        while (!(await page.evaluate(scheduled))) {
          assert.ok(waited < 60, 'the swallowed refresh gave up within a minute');
          await page.clock.runFor(1000);
          waited += 1;
        }
      }
      await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'stream back' });
      // An outage says nothing about the sign-in: the caller gets its 401, it does not wait for good.
      if (waiting) assert.equal(await waiting, 401, 'the request that waited on the swallowed refresh is answered');
      assert.equal(await page.evaluate(() => window.app.chat.auth.isLoggedIn()), true, 'still signed in');
      await until(page, () => !window.app.view._catchingUp && window.app.view.listEl.querySelector('.message-actions'), null, { what: 'caught up' });
      const live = await page.evaluate(listDom);

      const fresh = await browser.newPage();
      await signedIn(fresh, backend, 'alice');
      await until(fresh, (cid) => window.app.view.conversationID === cid && window.app.view._batchRafId === null && window.app.view.listEl.querySelector('.message-actions'), CID, { what: 'history open' });
      assert.deepEqual(live, await fresh.evaluate(listDom));
      await fresh.close();
      await page.close();
    });
  }
});
