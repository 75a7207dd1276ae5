import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openShell, setRole, fpState, drag, addPluginWindow, registerBuiltins, desktop } from './lib/shell-page.js';

const VIEWPORT = 1280;
const BUILTIN_ORDER = ['win-workspace', 'win-mail', 'win-handover', 'win-setup', 'win-user', 'win-appstore'];
const ALL_BUILTINS = ['win-workspace', 'win-mail', 'win-handover', 'win-setup', 'win-user', 'win-appstore', 'win-user-mgmt'];

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const opened = (page) => page.evaluate(() => ({ ...window.__opened }));

// The panel width the layout rule gives for a ratio and a navibar width.
const panelPx = (ratio, navibar = 56) => (VIEWPORT - navibar - 5) * ratio;

async function signIn(page, backend, member = 'm1', { role = 'user', clear = true, before } = {}) {
  await openShell(page, backend, { role, clear });
  if (before) await page.evaluate(before);
  await registerBuiltins(page, ALL_BUILTINS);
  await desktop(page, 'init');
  await desktop(page, 'restoreLayout', member);
}

test('function panel: entries, docking, collapse and roles', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('a member without a stored layout', async () => {
    await signIn(page, backend);
    const s = await fpState(page);
    assert.equal(s.fpMode, true);
    assert.deepEqual(s.order, BUILTIN_ORDER);
    assert.equal(s.navibarWidth, 56);
    assert.equal(s.expanded, 'false');
    assert.equal(s.labelShown, false);
    assert.ok(Math.abs(s.panelWidth - panelPx(0.42)) < 1, `panel ${s.panelWidth}`);
    assert.deepEqual(s.docked, []);
    assert.deepEqual(s.visible, []);
    const hidden = await page.evaluate(() =>
      ['.desktop-menubar', '#desktop-icons', '.desktop-dock', '#desktop-divider'].map(
        (sel) => getComputedStyle(document.querySelector(sel)).display,
      ),
    );
    assert.deepEqual(hidden, ['none', 'none', 'none', 'none']);

    // Icon-only entries name themselves in a bubble to their right; labelled ones do not.
    const bubble = () =>
      page.evaluate(() => {
        const b = document.querySelector('.navibar-tooltip');
        return b && b.isConnected ? [b.textContent, parseFloat(b.style.left)] : null;
      });
    const title = () => page.evaluate(() => document.querySelector('.navibar-item[data-win="win-mail"]').getAttribute('title'));
    await page.hover('.navibar-item[data-win="win-mail"]');
    const right = await page.evaluate(() => document.querySelector('.navibar-item[data-win="win-mail"]').getBoundingClientRect().right);
    assert.deepEqual(await bubble(), ['邮件', right + 8]);
    assert.equal(await title(), null, 'no native tooltip beside the bubble');
    await page.mouse.move(600, 400);
    assert.equal(await bubble(), null);
    assert.equal(await title(), '邮件');
    await drag(page, '#navibar-divider', 100);
    await page.hover('.navibar-item[data-win="win-mail"]');
    assert.equal(await bubble(), null);
  });

  await t.test('an entry docks its window; its entry again reloads it; closing collapses, expanding brings it back', async () => {
    await signIn(page, backend);
    await page.click('.navibar-item[data-win="win-setup"]');
    let s = await fpState(page);
    assert.deepEqual(s.docked, ['win-setup']);
    assert.deepEqual(s.visible, ['win-setup']);
    assert.deepEqual(s.active, ['win-setup']);
    assert.equal(await desktop(page, 'isWindowOpen', 'win-setup'), true);
    assert.equal(await stored(page, 'orvel_fp_active_m1'), 'win-setup');
    // The docked window fills the canvas whatever its inline geometry.
    const fill = await page.evaluate(() => {
      const w = document.getElementById('win-setup').getBoundingClientRect();
      const c = document.querySelector('.desktop-canvas').getBoundingClientRect();
      const bar = getComputedStyle(document.querySelector('#win-setup .win-titlebar')).display;
      return [w.left - c.left, w.top - c.top, w.width - c.width, w.height - c.height, bar];
    });
    assert.deepEqual(fill, [0, 0, 0, 0, 'none']);

    await page.click('.navibar-item[data-win="win-setup"]');
    await page.click('.navibar-item[data-win="win-mail"]');
    s = await fpState(page);
    assert.deepEqual(s.docked, ['win-mail']);
    assert.deepEqual(s.active, ['win-mail']);
    assert.deepEqual(await opened(page), { 'win-setup': 2, 'win-mail': 1 });
    assert.deepEqual(
      await page.evaluate(() => window.__events.filter((e) => e[0] === 'open').map((e) => e[1])),
      ['win-setup', 'win-setup', 'win-mail'],
    );

    await desktop(page, 'closeWindow', 'win-setup');
    assert.deepEqual((await fpState(page)).docked, ['win-mail'], 'closing a window that is not docked does nothing');
    await desktop(page, 'closeWindow', 'win-mail');
    s = await fpState(page);
    assert.equal(s.collapsed, true);
    assert.equal(s.panelWidth, 0);
    assert.deepEqual(s.docked, []);
    assert.deepEqual(s.active, []);
    assert.equal(await stored(page, 'orvel_fp_collapsed'), '1');

    await page.click('#desktop-expand-btn');
    s = await fpState(page);
    assert.equal(s.collapsed, false);
    assert.deepEqual(s.docked, ['win-mail']);
    assert.deepEqual(s.active, ['win-mail']);
    assert.equal((await opened(page))['win-mail'], 1, 'expanding shows the window without reloading it');
    assert.equal(await stored(page, 'orvel_fp_collapsed'), null);
    await page.waitForFunction(() => document.getElementById('desktop-panel').style.transition === '');
    assert.ok(Math.abs((await fpState(page)).panelWidth - panelPx(0.42)) < 1);
    assert.equal(await page.evaluate(() => document.getElementById('desktop-panel').style.width), '');

    // Opening a window while collapsed expands the panel first.
    await desktop(page, 'closeWindow', 'win-mail');
    await desktop(page, 'openWindow', 'win-user');
    s = await fpState(page);
    assert.equal(s.collapsed, false);
    assert.deepEqual(s.docked, ['win-user']);
    await desktop(page, 'openWindow', 'win-no-such-window');
    assert.deepEqual((await fpState(page)).docked, ['win-user']);
  });

  await t.test('the docked window restored at sign-in loads its data; a stored window that is gone is ignored', async () => {
    await signIn(page, backend, 'm1', {
      before: () => {
        localStorage.setItem('orvel_fp_active_m1', 'win-handover');
        localStorage.setItem('orvel_fp_active_m2', 'win-gone');
      },
    });
    assert.deepEqual((await fpState(page)).docked, ['win-handover']);
    assert.deepEqual(await opened(page), { 'win-handover': 1 });
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    const s = await fpState(page);
    assert.deepEqual(s.docked, []);
    assert.deepEqual(s.visible, []);
    assert.equal(await stored(page, 'orvel_fp_active_m2'), 'win-gone');
    // Nothing of m1's docked window stays marked in m2's navibar.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.navibar-item.is-active')].map((e) => e.dataset.win)), []);
  });

  await t.test('administrators see member administration; a role change shows after refreshVisibility', async () => {
    const cases = [
      ['user', false],
      ['admin', true],
      ['super-admin', true],
    ];
    for (const [role, seen] of cases) {
      await signIn(page, backend, 'm1', { role });
      const order = (await fpState(page)).order;
      assert.equal(order.includes('win-user-mgmt'), seen, role);
      if (seen) assert.equal(order.at(-1), 'win-user-mgmt');
    }
    await signIn(page, backend, 'm1', { role: 'user' });
    await setRole(page, 'admin');
    assert.equal((await fpState(page)).order.includes('win-user-mgmt'), false);
    await desktop(page, 'refreshVisibility');
    assert.equal((await fpState(page)).order.at(-1), 'win-user-mgmt');
  });

  await t.test('a badge set before a re-render is gone after it', async () => {
    await signIn(page, backend);
    await desktop(page, 'setBadge', 'win-mail', 5);
    const badge = () =>
      page.evaluate(() => document.querySelector('.navibar-item[data-win="win-mail"] .navibar-badge').style.display);
    assert.equal(await badge(), 'flex');
    await desktop(page, 'refreshVisibility');
    assert.equal(await badge(), '');
    const shown = await page.evaluate(
      () => getComputedStyle(document.querySelector('.navibar-item[data-win="win-mail"] .navibar-badge')).display,
    );
    assert.equal(shown, 'none');
  });

  await t.test('the banner stack moves to the chat while the panel is collapsed, and back', async () => {
    await signIn(page, backend);
    await page.evaluate(async () => {
      const { showBanner } = await import('/js/notification.js');
      showBanner({ title: 'kept', duration: 0 });
    });
    const bannersIn = (id) =>
      page.waitForFunction((p) => document.querySelector('.ui-banner-container')?.parentElement?.id === p, id);
    await bannersIn('desktop-canvas');
    await page.click('.navibar-item[data-win="win-mail"]');
    await desktop(page, 'closeWindow', 'win-mail');
    await bannersIn('chat-panel');
    await page.click('#desktop-expand-btn');
    await bannersIn('desktop-canvas');
  });
});

test('function panel: navibar order and plug-in entries', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('stored order merge rule', async () => {
    const [ws, mail, hand, setup_, user, store] = BUILTIN_ORDER;
    const cases = [
      ['nothing stored', null, BUILTIN_ORDER],
      ['stored ids first, the rest after', { order: [setup_, mail] }, [setup_, mail, ws, hand, user, store]],
      ['unknown ids dropped', { order: ['win-gone', user, 'win-plugin-gone'] }, [user, ws, mail, hand, setup_, store]],
      ['a duplicated id counts once', { order: [hand, hand, ws] }, [hand, ws, mail, setup_, user, store]],
      ['every id stored', { order: [...BUILTIN_ORDER].reverse() }, [...BUILTIN_ORDER].reverse()],
      ['unreadable JSON', '{"order": [', BUILTIN_ORDER],
      ['order is not an array', { order: 'win-mail' }, BUILTIN_ORDER],
      ['no order member', [mail, ws], BUILTIN_ORDER],
      ['role-hidden entry stays hidden', { order: ['win-user-mgmt', store] }, [store, ws, mail, hand, setup_, user]],
    ];
    for (const [name, value, expected] of cases) {
      await signIn(page, backend, 'm1', {
        before: `${value === null ? '' : `localStorage.setItem('orvel_navibar_order_m1', ${JSON.stringify(typeof value === 'string' ? value : JSON.stringify(value))})`}`,
      });
      assert.deepEqual((await fpState(page)).order, expected, name);
    }
  });

  await t.test('plug-in entries: appended, or at their stored place; only windows asking for an icon', async () => {
    await signIn(page, backend, 'm1', {
      before: () =>
        localStorage.setItem('orvel_navibar_order_m1', JSON.stringify({ order: ['win-mail', 'win-plugin-late'] })),
    });
    await addPluginWindow(page, 'early', { label: 'Early' });
    await addPluginWindow(page, 'hidden', { label: 'No icon', desktopIcon: false });
    let s = await fpState(page);
    assert.deepEqual(s.order, ['win-mail', 'win-workspace', 'win-handover', 'win-setup', 'win-user', 'win-appstore', 'win-plugin-early']);
    await addPluginWindow(page, 'late', { label: 'Late' });
    s = await fpState(page);
    assert.deepEqual(s.order.slice(0, 3), ['win-mail', 'win-plugin-late', 'win-workspace']);
    assert.equal(s.order.at(-1), 'win-plugin-early');

    // Label, image and its fallback, and markup shown as text.
    await addPluginWindow(page, 'markup', { label: '<img src=x onerror="window.__pwned=1">', iconImg: '/no-such-icon.png' });
    await page.waitForFunction(() => document.querySelector('.navibar-item[data-win="win-plugin-markup"] .navibar-icon i'));
    const entry = await page.evaluate(() => {
      const b = document.querySelector('.navibar-item[data-win="win-plugin-markup"]');
      return {
        title: b.title,
        label: b.querySelector('.navibar-label').textContent,
        glyph: b.querySelector('.navibar-icon i').className,
        images: b.querySelectorAll('img').length,
        pwned: window.__pwned === 1,
      };
    });
    assert.deepEqual(entry, {
      title: '<img src=x onerror="window.__pwned=1">',
      label: '<img src=x onerror="window.__pwned=1">',
      glyph: 'ri-apps-line',
      images: 0,
      pwned: false,
    });

    // Re-registering a plug-in without its icon removes its entry; unregistering the docked
    // plug-in window empties the panel.
    await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      Desktop.registerWindow({ id: 'win-plugin-early', title: 'Early', desktopIcon: false });
    });
    assert.equal((await fpState(page)).order.includes('win-plugin-early'), false);
    await desktop(page, 'openWindow', 'win-plugin-late');
    assert.deepEqual((await fpState(page)).docked, ['win-plugin-late']);
    await desktop(page, 'unregisterWindow', 'win-plugin-late');
    s = await fpState(page);
    assert.deepEqual(s.docked, []);
    assert.deepEqual(s.visible, []);
    assert.equal(s.order.includes('win-plugin-late'), false);
    assert.equal(s.collapsed, false);
  });

  await t.test('a plug-in window whose list arrives after the restore gets its docked place back', async () => {
    await signIn(page, backend, 'm1', {
      before: () => localStorage.setItem('orvel_fp_active_m1', 'win-plugin-notes'),
    });
    assert.deepEqual((await fpState(page)).docked, []);
    assert.equal(await stored(page, 'orvel_fp_active_m1'), 'win-plugin-notes', 'the late list must not lose it');
    await addPluginWindow(page, 'other');
    assert.deepEqual((await fpState(page)).docked, []);
    await addPluginWindow(page, 'notes', { label: 'Notes' });
    const s = await fpState(page);
    assert.deepEqual(s.docked, ['win-plugin-notes']);
    assert.deepEqual(s.active, ['win-plugin-notes']);
    assert.deepEqual(
      await page.evaluate(() => window.__events.filter((e) => e[0] === 'open').map((e) => e[1])),
      ['win-plugin-notes'],
    );

    // A window chosen before the list arrives wins over the stored one.
    await signIn(page, backend, 'm1', {
      clear: false,
      before: () => localStorage.setItem('orvel_fp_active_m1', 'win-plugin-notes'),
    });
    await page.click('.navibar-item[data-win="win-mail"]');
    await addPluginWindow(page, 'notes', { label: 'Notes' });
    assert.deepEqual((await fpState(page)).docked, ['win-mail']);
  });
});

test('function panel: pointer drags', async (t) => {
  const { backend, page } = await setup(t);
  const entry = (id) => `.navibar-item[data-win="${id}"]`;

  await t.test('dragging an entry reorders the navibar and stores the order; a short press opens', async () => {
    await signIn(page, backend, 'm1', {
      before: () => localStorage.setItem('orvel_navibar_order_m1', JSON.stringify({ order: ['win-plugin-later', 'win-user'] })),
    });
    assert.deepEqual((await fpState(page)).order, ['win-user', ...BUILTIN_ORDER.filter((id) => id !== 'win-user')]);
    // Grab the first entry and let go below the third one's middle.
    await drag(page, entry('win-user'), 0, 48 * 2 + 10);
    let s = await fpState(page);
    assert.deepEqual(s.order, ['win-workspace', 'win-mail', 'win-user', 'win-handover', 'win-setup', 'win-appstore']);
    assert.deepEqual(s.docked, [], 'a drag opens nothing');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.navibar-item-ghost, .navibar-item.dragging').length), 0);
    assert.deepEqual(JSON.parse(await stored(page, 'orvel_navibar_order_m1')).order, [...s.order, 'win-plugin-later']);

    // Dragging to the end of the list.
    await drag(page, entry('win-workspace'), 0, 48 * 8);
    s = await fpState(page);
    assert.equal(s.order.at(-1), 'win-workspace');

    // A press that travels less than 6 px is a click. Whether the page saw it end within the
    // 200 ms of a long press depends on how loaded the machine is, so a slow try is repeated.
    await page.evaluate(() => {
      for (const type of ['pointerdown', 'pointerup']) {
        addEventListener(type, (e) => (window[`__${type}`] = e.timeStamp), true);
      }
    });
    for (let attempt = 0; ; attempt++) {
      await drag(page, entry('win-setup'), 3, 3, { steps: 1 });
      const held = await page.evaluate(() => window.__pointerup - window.__pointerdown);
      if (held < 180) break;
      assert.ok(attempt < 10, `every press was held ${held} ms or more`);
      if (await desktop(page, 'isWindowOpen', 'win-setup')) await desktop(page, 'closeWindow', 'win-setup');
    }
    assert.deepEqual((await fpState(page)).docked, ['win-setup']);

    // A press held past 200 ms becomes a drag even without moving: the ghost shows, nothing opens.
    const box = await page.locator(entry('win-mail')).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.waitForFunction(() => document.querySelector('.navibar-item-ghost'));
    const during = await page.evaluate(() => ({
      ghost: document.querySelectorAll('.navibar-item-ghost').length,
      dragging: document.querySelector('.navibar-item[data-win="win-mail"]').classList.contains('dragging'),
    }));
    await page.mouse.up();
    assert.deepEqual(during, { ghost: 1, dragging: true });
    s = await fpState(page);
    assert.deepEqual(s.docked, ['win-setup']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.navibar-item-ghost').length), 0);

    // The order survives a reload.
    const order = s.order;
    await signIn(page, backend, 'm1', { clear: false });
    assert.deepEqual((await fpState(page)).order, order);
  });

  await t.test('the navibar divider sets the width between 56 and 280 px, labels from 110 px, per member', async () => {
    await signIn(page, backend);
    await drag(page, '#navibar-divider', 64);
    let s = await fpState(page);
    assert.equal(s.navibarWidth, 120);
    assert.equal(s.expanded, 'true');
    assert.equal(s.labelShown, true);
    assert.equal(await stored(page, 'orvel_navibar_width_m1'), '120');
    assert.ok(Math.abs(s.panelWidth - panelPx(0.42, 120)) < 1, 'the panel keeps its share of the rest');

    await signIn(page, backend, 'm1', { clear: false });
    s = await fpState(page);
    assert.equal(s.navibarWidth, 120);
    assert.equal(s.labelShown, true);

    await drag(page, '#navibar-divider', 300);
    assert.equal((await fpState(page)).navibarWidth, 280);
    assert.equal(await stored(page, 'orvel_navibar_width_m1'), '280');
    await drag(page, '#navibar-divider', -500);
    s = await fpState(page);
    assert.equal(s.navibarWidth, 56);
    assert.equal(s.expanded, 'false');

    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    assert.equal((await fpState(page)).navibarWidth, 56);
    await page.evaluate(() => localStorage.setItem('orvel_navibar_width_m3', '999'));
    await desktop(page, 'restoreLayout', 'm3');
    assert.equal((await fpState(page)).navibarWidth, 280, 'a stored width is clamped');
  });

  await t.test('the panel divider keeps at least 220 px, fades below 160 px and collapses below 110 px', async () => {
    await signIn(page, backend);
    await page.click(entry('win-setup'));
    const start = (await fpState(page)).panelWidth;
    const box = await page.locator('#fp-divider').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;

    // Down to 150 px: the panel follows in pixels and fades.
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x - (start - 150), y, { steps: 6 });
    const fading = await page.evaluate(() => {
      const p = document.getElementById('desktop-panel');
      return { width: p.getBoundingClientRect().width, opacity: p.style.opacity, fading: p.classList.contains('fading') };
    });
    assert.ok(Math.abs(fading.width - 150) < 1, `width ${fading.width}`);
    assert.ok(Math.abs(Number(fading.opacity) - 150 / 160) < 0.01, `opacity ${fading.opacity}`);
    assert.equal(fading.fading, true);
    await page.mouse.up();
    let s = await fpState(page);
    assert.ok(Math.abs(s.panelWidth - 220) < 1, `released at 150 keeps 220, got ${s.panelWidth}`);
    assert.ok(Math.abs(Number(await stored(page, 'orvel_fp_ratio')) - 220 / (VIEWPORT - 61)) < 1e-9);
    assert.equal(await page.evaluate(() => document.getElementById('desktop-panel').classList.contains('fading')), false);

    // Far to the right: the chat keeps 280 px.
    await drag(page, '#fp-divider', 2000);
    s = await fpState(page);
    assert.ok(Math.abs(s.panelWidth - (VIEWPORT - 61 - 280)) < 1, `panel ${s.panelWidth}`);

    // Below 110 px: collapsed after the animation, and still collapsed after a reload.
    await drag(page, '#fp-divider', -(s.panelWidth - 90));
    await page.waitForFunction(() => document.getElementById('app').classList.contains('fp-collapsed'));
    s = await fpState(page);
    assert.equal(s.collapsed, true);
    assert.equal(s.panelWidth, 0);
    assert.equal(await stored(page, 'orvel_fp_collapsed'), '1');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('fp-divider')).display), 'none');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('desktop-expand-btn')).display), 'flex');

    await signIn(page, backend, 'm1', { clear: false });
    s = await fpState(page);
    assert.equal(s.collapsed, true);
    assert.equal(s.panelWidth, 0);
    assert.deepEqual(s.docked, ['win-setup'], 'the stored window is docked behind the collapsed panel');
    await page.click('#desktop-expand-btn');
    await page.waitForFunction(() => document.getElementById('desktop-panel').style.transition === '');
    s = await fpState(page);
    assert.equal(s.collapsed, false);
    assert.ok(Math.abs(s.panelWidth - (VIEWPORT - 61 - 280)) < 1, 'expanding returns to the stored share');
  });
});

test('function panel: switching to the desktop mode and back', async (t) => {
  const { backend, page } = await setup(t);
  await signIn(page, backend);
  await page.click('.navibar-item[data-win="win-workspace"]');
  await desktop(page, 'switchMode', 'desktop');
  let s = await fpState(page);
  assert.equal(s.fpMode, false);
  assert.deepEqual(s.docked, []);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('navibar')).display), 'none');
  // Floating windows of the desktop mode are taken out of the panel when it comes back.
  await desktop(page, 'openWindow', 'win-mail');
  await desktop(page, 'switchMode', 'fp');
  s = await fpState(page);
  assert.deepEqual(s.docked, ['win-workspace']);
  assert.deepEqual(s.visible, ['win-workspace']);
  assert.deepEqual(s.active, ['win-workspace']);
});
