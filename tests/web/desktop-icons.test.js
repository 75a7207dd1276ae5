import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { desktop, addPluginWindow } from './lib/shell-page.js';
import { openDesktop, win, icons, centre, mouseDrag, MEMBER } from './lib/desktop-page.js';
import { eventually, frames } from './lib/client-page.js';

const ORDER_KEY = `orvel_desktop_icons_${MEMBER}`;
const iconSel = (id) => `#desktop-icons .desktop-icon[data-win="${id}"]`;

test('desktop icon grid', async (t) => {
  // 660 px of viewport leave a 560 px canvas between the menubar (28) and the dock (72).
  const { backend, page } = await setup(t, { browser: { viewport: { width: 1280, height: 660 } } });

  await t.test('a 560 px canvas holds 5 rows; the sixth icon starts the second column at 104 px', async () => {
    await openDesktop(page, backend);
    assert.equal(await page.evaluate(() => document.getElementById('desktop-canvas').clientHeight), 560);
    const shown = await icons(page);
    assert.deepEqual(
      shown.map((i) => [i.left, i.top]),
      [
        [20, 20],
        [20, 120],
        [20, 220],
        [20, 320],
        [20, 420],
        [104, 20],
      ],
    );
    assert.equal(shown[5].win, 'win-appstore');
  });

  await t.test('a 250 ms hold starts a drag and opens nothing; a click and Enter open', async () => {
    await openDesktop(page, backend);
    const p = await centre(page, iconSel('win-mail'));
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    // The long press starts the drag.
    await page.waitForSelector('.desktop-icon-ghost');
    assert.equal(await page.locator('.desktop-icon-ghost').count(), 1);
    assert.equal(await page.locator('.desktop-slot-indicator').count(), 1);
    await page.mouse.up();
    await frames(page);
    assert.equal((await win(page, 'win-mail')).hidden, true);
    assert.equal(await page.locator('.desktop-icon-ghost').count(), 0);

    await page.click(iconSel('win-mail'));
    await eventually(async () => assert.equal((await win(page, 'win-mail')).hidden, false));

    await page.focus(iconSel('win-setup'));
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal((await win(page, 'win-setup')).hidden, false));
  });

  await t.test('a drop on another slot moves the icon and is stored; a drop outside or Escape restores', async () => {
    await openDesktop(page, backend);
    const before = (await icons(page)).map((i) => i.win);
    const from = await centre(page, iconSel('win-workspace'));
    // The target slot is the one whose corner lies nearest the pointer.
    const box = await page.locator(iconSel('win-setup')).boundingBox();
    await mouseDrag(page, from, { x: box.x + 5, y: box.y + 5 }, { steps: 12 });
    await frames(page);
    const moved = (await icons(page)).map((i) => i.win);
    assert.deepEqual(moved.slice(0, 4), ['win-mail', 'win-handover', 'win-setup', 'win-workspace']);
    assert.deepEqual((await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ORDER_KEY)).order.slice(0, 4), moved.slice(0, 4));
    assert.notDeepEqual(moved, before);

    // Out of the canvas over the dock: the order stays as it was.
    const a = await centre(page, iconSel('win-mail'));
    await mouseDrag(page, a, { x: a.x + 300, y: 640 }, { steps: 12 });
    await frames(page);
    assert.deepEqual((await icons(page)).map((i) => i.win), moved);

    // Escape mid-drag cancels it.
    const b = await centre(page, iconSel('win-mail'));
    await mouseDrag(page, b, { x: b.x, y: b.y + 220 }, { steps: 12, release: false });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    await frames(page);
    assert.deepEqual((await icons(page)).map((i) => i.win), moved);
    assert.equal(await page.locator('.desktop-icon-ghost, .desktop-slot-indicator, .desktop-icon.dragging').count(), 0);

    // The stored order comes back after a reload.
    await openDesktop(page, backend, { clear: false });
    assert.deepEqual((await icons(page)).map((i) => i.win), moved);
  });

  await t.test('plug-in icons join the grid, one without its image shows the glyph, unregistering moves later icons up', async () => {
    await openDesktop(page, backend);
    await addPluginWindow(page, 'one', { label: 'One <b>x</b>', iconImg: '/no-such-icon.png' });
    await addPluginWindow(page, 'two', { label: 'Two' });
    await addPluginWindow(page, 'three', { label: 'Three' });
    await page.waitForFunction(() => document.querySelector('[data-win="win-plugin-one"] .icon-img i'));
    assert.equal(await page.locator(`${iconSel('win-plugin-one')} .icon-label`).textContent(), 'One <b>x</b>');
    await frames(page);
    const pos = async (id) => (await icons(page)).find((i) => i.win === id);
    const twoBefore = await pos('win-plugin-two');
    const threeBefore = await pos('win-plugin-three');
    await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      Desktop.unregisterWindow('win-plugin-one');
    });
    await frames(page);
    assert.equal(await page.locator(iconSel('win-plugin-one')).count(), 0);
    assert.equal(await page.locator('.dock-item[data-win="win-plugin-one"]').count(), 0);
    const twoAfter = await pos('win-plugin-two');
    const threeAfter = await pos('win-plugin-three');
    assert.notDeepEqual([twoAfter.left, twoAfter.top], [twoBefore.left, twoBefore.top]);
    assert.deepEqual([threeAfter.left, threeAfter.top], [twoBefore.left, twoBefore.top]);
    assert.notDeepEqual(threeAfter, threeBefore);
  });

  await t.test('a late plug-in icon takes its stored slot', async () => {
    const order = ['win-plugin-late', 'win-workspace', 'win-mail'];
    await openDesktop(page, backend, { before: (pg) => pg.evaluate(([k, o]) => localStorage.setItem(k, JSON.stringify({ order: o })), [ORDER_KEY, order]) });
    assert.equal((await icons(page))[0].win, 'win-workspace');
    // A drag before the plug-in arrives keeps its place in storage.
    const hand = await page.locator(iconSel('win-handover')).boundingBox();
    await mouseDrag(page, await centre(page, iconSel('win-setup')), { x: hand.x + 5, y: hand.y + 5 }, { steps: 12 });
    await frames(page);
    assert.equal((await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ORDER_KEY)).order[0], 'win-plugin-late');
    await addPluginWindow(page, 'late', { label: 'Late' });
    await frames(page);
    assert.equal((await icons(page))[0].win, 'win-plugin-late');
  });

  await t.test('icons stay unplaced until the canvas has a size, and appear without flying in', async () => {
    await openDesktop(page, backend);
    const transitions = await page.evaluate(() => [...document.querySelectorAll('#desktop-icons .desktop-icon')].map((i) => i.style.transition));
    assert.ok(transitions.every((v) => v === ''), JSON.stringify(transitions));
    await desktop(page, 'switchMode', 'fp');
    await desktop(page, 'switchMode', 'desktop');
    assert.equal(await page.locator('#desktop-icons .desktop-icon.laid-out').count() >= 6, true);
  });
});
