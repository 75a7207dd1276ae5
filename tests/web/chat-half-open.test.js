// A session stream that goes silent while its connection stays open (half-open) is replaced
// by the heartbeat watchdog on the real page, whether the page is visible or hidden, even when
// the network also swallows the first attempt to replace it: the lamp returns to connected and
// the loss alert goes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, streams, until } from './lib/client-page.js';
import { signedIn } from './lib/conversations-page.js';

const lamp = () => document.documentElement.dataset.chatConnection;
const lossShown = () => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].some((b) => b.textContent.includes('连接已断开'));
const lossGone = () => ![...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].some((b) => b.textContent.includes('连接已断开'));

for (const visibility of ['visible', 'hidden']) {
  test(`a half-open session stream of a ${visibility} page is replaced by the watchdog`, async (t) => {
    const { backend, page } = await setup(t);
    await page.clock.install();
    await signedIn(page, backend, 'alice');
    await page.evaluate((state) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }, visibility);
    const opened = (await streams(backend)).opened.length;
    await control(backend, 'events/stall', { username: 'alice', kind: 'session' });
    await control(backend, 'events/hang', { count: 1 });

    await page.clock.runFor(90000);
    await until(page, () => !window.app.chat.getSseClient().connected, null, { what: 'silent stream dropped' });
    await page.clock.runFor(5000);
    await until(null, async () => (await streams(backend)).held === 1, null, { what: 'replacement attempt swallowed' });
    assert.equal(await page.evaluate(lamp), 'reconnecting');
    assert.equal(await page.evaluate(lossShown), true, 'the loss alert is up');

    await page.clock.runFor(90000);
    await page.clock.runFor(4000);
    await until(page, () => window.app.chat.getSseClient().connected, null, { what: 'replaced' });
    await until(page, () => document.documentElement.dataset.chatConnection === 'connected', null, { what: 'lamp connected' });
    await until(page, lossGone, null, { what: 'loss alert gone' });
    const s = await streams(backend);
    assert.equal(s.opened.length, opened + 1, 'one new stream');
    assert.equal(s.open.filter((x) => x.kind === 'session' && !x.stalled).length, 1);
  });
}
