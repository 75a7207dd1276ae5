// Deleting a conversation by touch, on a phone (390 × 844) with the real page signed in as
// alice: a finger held on a conversation opens its menu inside the screen; a short tap opens
// the conversation and no menu.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { until, animationsDone } from './lib/client-page.js';
import { openSignedIn, dialogs, requestMark } from './lib/real-page.js';

const PHONE = { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } };
const ID = 'ses_demo_quick_start';

test('a conversation deleted by a long press', async (t) => {
  const { backend, page } = await setup(t, { browser: PHONE });
  await openSignedIn(page, backend, 'alice');
  const item = `.conversation-item[data-conversation-id="${ID}"]`;
  await until(page, (s) => document.querySelector(s)?.getBoundingClientRect().width > 0, item, { what: 'the list on screen' });
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  const menuOpen = () => page.evaluate(() => document.querySelector('.conversation-ctx-menu')?.classList.contains('open') ?? false);

  // A short tap opens the conversation, no menu.
  await page.tap(item);
  await until(page, (i) => document.querySelector('.conversation-item.active')?.dataset.conversationId === i, ID, { what: 'opened by a tap' });
  assert.equal(await menuOpen(), false);
  // Choosing a conversation folds the list away: the sessions button brings it back.
  const onScreen = (s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return Boolean(r && r.width && r.left >= 0 && r.right <= innerWidth);
  };
  await animationsDone(page);
  if (!(await page.evaluate(onScreen, item))) await page.tap('#mobile-toggle-sessions');
  await until(page, onScreen, item, { what: 'the list on screen again' });

  await animationsDone(page);
  const box = await page.locator(item).boundingBox();
  const point = { x: Math.round(box.x + box.width - 20), y: Math.round(box.y + box.height / 2) };

  // Held: the menu opens while the finger rests, wholly on screen.
  await touch('touchStart', [point]);
  await until(page, () => document.querySelector('.conversation-ctx-menu.open'), null, { what: 'the menu' });
  await touch('touchEnd', []);
  const r = await page.evaluate(() => document.querySelector('.conversation-ctx-menu').getBoundingClientRect().toJSON());
  assert.ok(r.left >= 0 && r.right <= 390 && r.top >= 0 && r.bottom <= 844, JSON.stringify(r));
  assert.equal(await menuOpen(), true, 'the lift left the menu open');

  const answered = dialogs(page, true);
  const since = await requestMark(backend);
  await page.tap('.conversation-ctx-menu .conversation-ctx-item');
  await until(page, (s) => !document.querySelector(s), item, { what: 'the conversation gone' });
  assert.deepEqual(answered.messages, ['确定要删除此会话吗？']);
  assert.equal((await since('DELETE', `/conversations/${ID}`)).length, 1);
});
