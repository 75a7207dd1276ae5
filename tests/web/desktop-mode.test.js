import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { desktop, addPluginWindow } from './lib/shell-page.js';
import { openDesktop, win, stored, centre, mouseDrag, titlebarPoint, settled, MEMBER } from './lib/desktop-page.js';

const LAYOUT_KEY = `orvel_desktop_windows_${MEMBER}`;

function frameEvents(page, id) {
  return page.evaluate((winId) => [...document.querySelectorAll(`#${winId} iframe`)].map((f) => f.style.pointerEvents), id);
}

test('window chrome', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('a title-bar drag stops at the canvas edges; a west resize keeps the right edge', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-setup');
    await settled(page);
    const start = await titlebarPoint(page, 'win-setup');
    await mouseDrag(page, start, { x: start.x - 2000, y: start.y - 2000 });
    let w = await win(page, 'win-setup');
    assert.deepEqual([w.left, w.top], [0, 0]);
    const again = await titlebarPoint(page, 'win-setup');
    await mouseDrag(page, again, { x: again.x + 3000, y: again.y + 3000 });
    w = await win(page, 'win-setup');
    assert.equal(w.right, w.canvasW);
    assert.equal(w.bottom, w.canvasH);
    assert.equal((await stored(page, LAYOUT_KEY))['win-setup'].left, `${w.left}px`);

    // Back into the middle, then squeeze it from the west edge far past the minimum.
    const mid = await titlebarPoint(page, 'win-setup');
    await mouseDrag(page, mid, { x: mid.x - 300, y: mid.y - 200 });
    const before = await win(page, 'win-setup');
    const west = await centre(page, '#win-setup > .win-resize-w');
    await mouseDrag(page, west, { x: west.x + 600, y: west.y });
    const after = await win(page, 'win-setup');
    assert.equal(after.width, 220);
    assert.equal(after.right, before.right);
    // The north handle likewise keeps the bottom edge.
    const north = await centre(page, '#win-setup > .win-resize-n');
    await mouseDrag(page, north, { x: north.x, y: north.y + 900 });
    const shorter = await win(page, 'win-setup');
    assert.equal(shorter.height, 160);
    assert.equal(shorter.bottom, after.bottom);
    assert.equal(await page.locator('#win-setup > .win-resize-handle').count(), 8);
  });

  await t.test('frames lose pointer events while dragged and get them back on release and on a cancelled touch', async () => {
    await openDesktop(page, backend);
    await addPluginWindow(page, 'frames', { frame: '<p>frame</p>' });
    await desktop(page, 'openWindow', 'win-plugin-frames');
    await settled(page);
    const p = await titlebarPoint(page, 'win-plugin-frames');
    await mouseDrag(page, p, { x: p.x - 50, y: p.y + 30 }, { release: false });
    assert.deepEqual(await frameEvents(page, 'win-plugin-frames'), ['none']);
    await page.mouse.up();
    assert.deepEqual(await frameEvents(page, 'win-plugin-frames'), ['']);

    // A touch the system cancels mid-drag ends the drag like a release.
    const cdp = await page.context().newCDPSession(page);
    const q = await titlebarPoint(page, 'win-plugin-frames');
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: q.x, y: q.y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: q.x - 20, y: q.y + 10 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: q.x - 40, y: q.y + 20 }] });
    assert.deepEqual(await frameEvents(page, 'win-plugin-frames'), ['none']);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchCancel', touchPoints: [] });
    await page.waitForFunction(() => document.querySelector('#win-plugin-frames iframe').style.pointerEvents === '');
    await cdp.detach();
  });

  await t.test('a drag follows the pointer per frame and ends at the release point even when no frame came between', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-setup');
    await settled(page);
    // While held, the window stands where the pointer is once a frame has passed.
    const p = await titlebarPoint(page, 'win-setup');
    const start = await win(page, 'win-setup');
    await mouseDrag(page, p, { x: p.x + 60, y: p.y + 40 }, { release: false });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    let w = await win(page, 'win-setup');
    assert.deepEqual([w.left, w.top], [start.left + 60, start.top + 40]);
    await page.mouse.up();

    // Frames held back: the moves and the release all land before any frame, so only the
    // release can put the window (and the zone) where the pointer was let go.
    await page.evaluate(() => {
      window.__frames = [];
      window.__raf = [window.requestAnimationFrame, window.cancelAnimationFrame];
      window.requestAnimationFrame = (fn) => window.__frames.push(fn);
      window.cancelAnimationFrame = () => {};
    });
    try {
      const q = await titlebarPoint(page, 'win-setup');
      const before = await win(page, 'win-setup');
      await mouseDrag(page, q, { x: q.x + 70, y: q.y - 25 }, { steps: 7 });
      w = await win(page, 'win-setup');
      assert.deepEqual([w.left, w.top], [before.left + 70, before.top - 25]);
      const saved = (await stored(page, LAYOUT_KEY))['win-setup'];
      assert.deepEqual([saved.left, saved.top], [`${w.left}px`, `${w.top}px`]);

      const divider = await centre(page, '#desktop-divider');
      const zone = await page.locator('#desktop-panel').boundingBox();
      await mouseDrag(page, divider, { x: divider.x - 100, y: divider.y }, { steps: 7 });
      const width = (await page.locator('#desktop-panel').boundingBox()).width;
      assert.ok(Math.abs(width - (zone.width - 100)) <= 1, `zone ${width}`);
      const ratio = Number(await page.evaluate(() => localStorage.getItem('orvel_desktop_ratio')));
      assert.ok(Math.abs(ratio * (1280 - 5) - width) <= 1, `ratio ${ratio}`);
    } finally {
      await page.evaluate(() => {
        [window.requestAnimationFrame, window.cancelAnimationFrame] = window.__raf;
        for (const fn of window.__frames) fn(performance.now());
      });
    }
    // A frame left over from the drag moves nothing afterwards.
    const after = await win(page, 'win-setup');
    assert.deepEqual([after.left, after.top], [w.left, w.top]);
  });

  await t.test('closing then opening within 140 ms leaves the window open', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-mail');
    await settled(page);
    await page.click('#win-mail .win-btn-close');
    await desktop(page, 'openWindow', 'win-mail');
    await settled(page);
    const w = await win(page, 'win-mail');
    assert.equal(w.hidden, false);
    assert.equal((await stored(page, LAYOUT_KEY))['win-mail'].open, true);
    assert.equal(await page.evaluate(() => document.querySelector('.dock-item[data-win="win-mail"]').classList.contains('active')), true);
  });

  await t.test('the divider keeps 260 px at 120, collapses at 90 and stays collapsed after a reload', async () => {
    await openDesktop(page, backend);
    const divider = await centre(page, '#desktop-divider');
    const zone = await page.locator('#desktop-panel').boundingBox();
    await mouseDrag(page, divider, { x: divider.x - (zone.width - 120), y: divider.y });
    await settled(page);
    const width = (await page.locator('#desktop-panel').boundingBox()).width;
    assert.ok(Math.abs(width - 260) <= 1, `zone ${width}`);
    const ratio = Number(await page.evaluate(() => localStorage.getItem('orvel_desktop_ratio')));
    assert.ok(Math.abs(ratio - 260 / (1280 - 5)) < 1e-6, `ratio ${ratio}`);

    const d2 = await centre(page, '#desktop-divider');
    await mouseDrag(page, d2, { x: d2.x - (260 - 90), y: d2.y });
    await page.waitForFunction(() => document.getElementById('app').classList.contains('desktop-collapsed'));
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_desktop_collapsed')), '1');
    await openDesktop(page, backend, { clear: false });
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('desktop-collapsed')), true);
    assert.equal(await page.locator('#desktop-expand-btn').isVisible(), true);

    // Opening a window while collapsed expands the zone and fits the window to the expanded
    // canvas, not to the collapsed one.
    await desktop(page, 'openWindow', 'win-setup');
    await settled(page);
    const w = await win(page, 'win-setup');
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('desktop-collapsed')), false);
    assert.ok(w.width > 220 && w.height > 160, JSON.stringify(w));
    assert.ok(w.right <= w.canvasW && w.bottom <= w.canvasH, JSON.stringify(w));
  });

  await t.test('a collapse and an expand move no window', async () => {
    await openDesktop(page, backend);
    await page.evaluate(() => localStorage.setItem('orvel_desktop_ratio', '0.68'));
    await desktop(page, 'openWindow', 'win-setup');
    await desktop(page, 'openWindow', 'win-appstore');
    await settled(page);
    const before = [await win(page, 'win-setup'), await win(page, 'win-appstore')];
    const divider = await centre(page, '#desktop-divider');
    const zone = await page.locator('#desktop-panel').boundingBox();
    await mouseDrag(page, divider, { x: divider.x - (zone.width - 50), y: divider.y });
    await page.waitForFunction(() => document.getElementById('app').classList.contains('desktop-collapsed'));
    await page.click('#desktop-expand-btn');
    await settled(page);
    const after = [await win(page, 'win-setup'), await win(page, 'win-appstore')];
    assert.deepEqual(
      after.map((w) => w.style),
      before.map((w) => w.style),
    );
  });

  await t.test('"最大" fills the canvas for windows opened later; "标准" brings back their geometry', async () => {
    await openDesktop(page, backend);
    await page.click('#menubar-view');
    await page.hover('#menu-win-mode');
    await page.locator('#desktop-view-submenu .menubar-entry[data-mode="maximized"]').click();
    assert.equal(await page.locator('#desktop-view-menu').isVisible(), false);
    await desktop(page, 'openWindow', 'win-handover');
    await settled(page);
    let w = await win(page, 'win-handover');
    assert.deepEqual([w.left, w.top, w.width, w.height], [0, 0, w.canvasW, w.canvasH]);
    await page.click('#win-handover .win-btn-close');
    await settled(page);
    await page.click('#menubar-view');
    await page.hover('#menu-win-mode');
    assert.equal(await page.locator('#desktop-view-submenu .menubar-entry[data-mode="maximized"] .menubar-check').textContent(), '✓');
    await page.locator('#desktop-view-submenu .menubar-entry[data-mode="standard"]').click();
    w = await win(page, 'win-handover');
    assert.deepEqual(w.style, { left: '20px', top: '320px', width: '300px', height: '320px' });
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_desktop_win_mode')), 'standard');
  });

  await t.test('the dock: minimise keeps the dot, close hides the button, show desktop twice restores what it hid', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-setup');
    await desktop(page, 'openWindow', 'win-mail');
    await settled(page);
    await page.click('#win-mail .win-btn-min');
    await settled(page);
    const dock = (id) => page.evaluate((w) => {
      const b = document.querySelector(`.dock-item[data-win="${w}"]`);
      return { shown: b.style.display !== 'none', active: b.classList.contains('active') };
    }, id);
    assert.deepEqual(await dock('win-mail'), { shown: true, active: true });
    await page.click('#dock-showdesktop');
    assert.equal((await win(page, 'win-setup')).hidden, true);
    assert.equal(await page.locator('#dock-showdesktop i').getAttribute('class'), 'ri-layout-grid-fill');
    await page.click('#dock-showdesktop');
    assert.equal((await win(page, 'win-setup')).hidden, false);
    assert.equal((await win(page, 'win-mail')).hidden, true);
    await page.click('.dock-item[data-win="win-mail"]');
    await settled(page);
    assert.equal((await win(page, 'win-mail')).hidden, false);
    await page.click('.dock-item[data-win="win-setup"]');
    await page.click('#win-setup .win-btn-close');
    await settled(page);
    assert.deepEqual(await dock('win-setup'), { shown: false, active: false });
  });
});

test('the zone across drags', async (t) => {
  const { backend, page } = await setup(t);
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  // What a drag may change while held: the blur of the menubar, the dock and every title bar,
  // the windows' shadows, and the classes that switch them.
  const look = () =>
    page.evaluate(() => {
      const css = (el, prop) => getComputedStyle(el)[prop];
      const windows = [...document.querySelectorAll('.desktop-canvas > .desktop-window:not(.hidden)')];
      return {
        menubar: css(document.querySelector('.desktop-menubar'), 'backdropFilter'),
        dock: css(document.querySelector('.dock-bar'), 'backdropFilter'),
        zone: document.getElementById('desktop-panel').className,
        windows: windows.map((w) => ({ id: w.id, className: w.className, shadow: css(w, 'boxShadow'), bar: css(w.querySelector('.win-titlebar'), 'backdropFilter') })),
      };
    });

  await t.test('after a move, a resize, a cancelled touch and a divider drag the zone looks as before', async () => {
    await openDesktop(page, backend);
    await addPluginWindow(page, 'looks', { frame: '<p>frame</p>' });
    await desktop(page, 'openWindow', 'win-plugin-looks');
    await desktop(page, 'openWindow', 'win-setup');
    await settled(page);
    const before = await look();
    assert.match(before.menubar, /blur/);
    assert.ok(before.windows.length === 2 && before.windows.every((w) => /blur/.test(w.bar) && w.shadow !== 'none'), JSON.stringify(before));

    const drags = [
      ['title bar', () => titlebarPoint(page, 'win-setup'), { x: -60, y: 40 }],
      ['south-east corner', () => centre(page, '#win-setup > .win-resize-se'), { x: 30, y: 20 }],
      ['divider', () => centre(page, '#desktop-divider'), { x: -70, y: 0 }],
    ];
    for (const [what, point, by] of drags) {
      const p = await point();
      await mouseDrag(page, p, { x: p.x + by.x, y: p.y + by.y }, { release: false });
      await frame();
      assert.notDeepEqual(await look(), before, `${what}: nothing dropped while held`);
      await page.mouse.up();
      await frame();
      assert.deepEqual(await look(), before, `${what}: after the release`);
    }

    const cdp = await page.context().newCDPSession(page);
    const q = await titlebarPoint(page, 'win-setup');
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: q.x, y: q.y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: q.x - 20, y: q.y + 10 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: q.x - 40, y: q.y + 20 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchCancel', touchPoints: [] });
    await page.waitForFunction(() => !document.getElementById('desktop-panel').classList.contains('dragging'));
    await frame();
    assert.deepEqual(await look(), before, 'after a cancelled touch');
    await cdp.detach();
  });

  // Widths whose ratio, multiplied back, falls a hair below the width itself.
  await t.test('a divider release leaves the zone at the width it was held at', async () => {
    for (const dx of [-210, -207, -206, -203]) {
      await openDesktop(page, backend);
      await page.evaluate(() => localStorage.setItem('orvel_desktop_ratio', '0.4'));
      await openDesktop(page, backend, { clear: false });
      assert.equal(await page.evaluate(() => document.getElementById('desktop-panel').getBoundingClientRect().width), 510);
      const divider = await centre(page, '#desktop-divider');
      await mouseDrag(page, divider, { x: divider.x + dx, y: divider.y }, { release: false });
      await frame();
      const held = await page.evaluate(() => document.getElementById('desktop-panel').getBoundingClientRect().width);
      await page.mouse.up();
      await frame();
      const released = await page.evaluate(() => document.getElementById('desktop-panel').getBoundingClientRect().width);

      assert.equal(released, held, `moved by ${dx}`);
    }
  });
});

test('window layout', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('a reload restores places and focus, and the next focus stacks above', async () => {
    await openDesktop(page, backend);
    await page.evaluate(() => {
      window.__opens = [];
      addEventListener('desktop:window-open', (e) => window.__opens.push(e.detail.winId));
    });
    await desktop(page, 'openWindow', 'win-setup');
    await desktop(page, 'openWindow', 'win-mail');
    await settled(page);
    const p = await titlebarPoint(page, 'win-setup');
    await mouseDrag(page, p, { x: p.x + 100, y: p.y + 50 });
    const before = { setup: await win(page, 'win-setup'), mail: await win(page, 'win-mail') };
    assert.equal(before.setup.focused, true);

    await openDesktop(page, backend, {
      clear: false,
      before: (pg) =>
        pg.evaluate(() => {
          window.__opens = [];
          addEventListener('desktop:window-open', (e) => window.__opens.push(e.detail.winId));
        }),
    });
    const after = { setup: await win(page, 'win-setup'), mail: await win(page, 'win-mail') };
    assert.deepEqual(after.setup.style, before.setup.style);
    assert.deepEqual(after.mail.style, before.mail.style);
    assert.equal(after.setup.focused, true);
    assert.equal(after.mail.focused, false);
    assert.deepEqual((await page.evaluate(() => window.__opens)).sort(), ['win-mail', 'win-setup']);
    const bar = await titlebarPoint(page, 'win-mail');
    await page.mouse.click(bar.x, bar.y);
    const m = await win(page, 'win-mail');
    assert.ok(Number(m.z) > Number(after.setup.z));
  });

  const HOSTILE = [
    ['junk JSON', '{not json'],
    ['calc() and garbage', { 'win-setup': { left: 'calc(100% + 500px)', top: 'expression(1)', width: '1e9px', height: 'url(x)', open: true, zIndex: '5' } }],
    ['far off-screen', { 'win-setup': { left: '-99999px', top: '99999px', width: '520px', height: '560px', open: true, zIndex: '' } }],
    ['huge sizes', { 'win-setup': { left: '5000px', top: '4000px', width: '9000px', height: '8000px', open: true, zIndex: '250' } }],
    ['huge zIndex', { 'win-setup': { left: '10px', top: '10px', width: '300px', height: '300px', open: true, zIndex: '99999999' } }],
    ['wrong types', { 'win-setup': { left: 10, top: null, width: ['1px'], height: {}, open: 'yes', zIndex: { a: 1 }, savedStyle: 'x' } }],
    ['stored on a larger screen', { 'win-setup': { left: '1200px', top: '900px', width: '1800px', height: '1000px', open: true, zIndex: '230' } }],
  ];

  await t.test('hostile stored layouts keep windows inside the canvas and under the page layers', async () => {
    for (const [name, value] of HOSTILE) {
      await openDesktop(page, backend, {
        before: (pg) => pg.evaluate(([k, v]) => localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v)), [LAYOUT_KEY, value]),
      });
      const w = await win(page, 'win-setup');
      if (!w.hidden) {
        assert.ok(w.left >= 0 && w.top >= 0, `${name}: ${JSON.stringify(w)}`);
        assert.ok(w.right <= w.canvasW && w.bottom <= w.canvasH, `${name}: ${JSON.stringify(w)}`);
        assert.ok(w.width >= 220 && w.height >= 160, `${name}: ${JSON.stringify(w)}`);
        assert.ok(w.z === '' || Number(w.z) <= 800, `${name}: z ${w.z}`);
      }
      assert.equal(w.hidden, name === 'junk JSON' || name === 'wrong types', name);
    }
  });

  await t.test('a viewport shrink keeps open windows inside without saving', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-setup');
    await settled(page);
    const p = await titlebarPoint(page, 'win-setup');
    await mouseDrag(page, p, { x: p.x + 2000, y: p.y + 2000 });
    const saved = (await stored(page, LAYOUT_KEY))['win-setup'];
    await page.setViewportSize({ width: 900, height: 600 });
    await page.waitForFunction(() => {
      const c = document.getElementById('desktop-canvas').getBoundingClientRect();
      const r = document.getElementById('win-setup').getBoundingClientRect();
      return r.right <= c.right + 0.5 && r.bottom <= c.bottom + 0.5;
    });
    const w = await win(page, 'win-setup');
    assert.ok(w.left >= 0 && w.top >= 0);
    assert.deepEqual((await stored(page, LAYOUT_KEY))['win-setup'], saved);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await t.test('after 3,000 focus changes a banner and a modal still lie on top', async () => {
    await openDesktop(page, backend);
    await desktop(page, 'openWindow', 'win-setup');
    await desktop(page, 'openWindow', 'win-appstore');
    await settled(page);
    const z = await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      for (let i = 0; i < 3000; i++) Desktop.openWindow(i % 2 ? 'win-setup' : 'win-appstore');
      return [document.getElementById('win-setup').style.zIndex, document.getElementById('win-appstore').style.zIndex].map(Number);
    });
    assert.ok(z.every((v) => v >= 200 && v <= 800), `z ${z}`);
    assert.ok(z[0] > z[1], 'the last focused window is in front');
    await page.evaluate(async () => {
      const { showBanner } = await import('/js/notification.js');
      showBanner({ title: 'banner on top', duration: 60000 });
    });
    await page.waitForFunction(() => {
      const b = document.querySelector('.ui-banner');
      return b?.classList.contains('is-show') && b.getAnimations().every((a) => a.playState !== 'running');
    });
    const onTop = await page.evaluate(async () => {
      const { createModal } = await import('/js/ui-kit/modal.js');
      const banner = document.querySelector('.ui-banner');
      const br = banner.getBoundingClientRect();
      const bannerHit = banner.contains(document.elementFromPoint(br.left + br.width / 2, br.top + br.height / 2));
      const modal = createModal({ title: 'modal on top', body: 'x' });
      const mr = modal.modal.getBoundingClientRect();
      const modalHit = modal.modal.contains(document.elementFromPoint(mr.left + mr.width / 2, mr.top + mr.height / 2));
      modal.dispose();
      return { bannerHit, modalHit };
    });
    assert.deepEqual(onTop, { bannerHit: true, modalHit: true });
  });

  await t.test('a plug-in window registered after the restore gets its stored place and open state', async () => {
    const layout = { 'win-plugin-late': { left: '123px', top: '45px', width: '300px', height: '250px', open: true, zIndex: '260', savedStyle: null } };
    await openDesktop(page, backend, { before: (pg) => pg.evaluate(([k, v]) => localStorage.setItem(k, JSON.stringify(v)), [LAYOUT_KEY, layout]) });
    // A save before the plug-in arrives keeps its entry.
    await desktop(page, 'openWindow', 'win-mail');
    await settled(page);
    assert.equal((await stored(page, LAYOUT_KEY))['win-plugin-late'].left, '123px');
    await addPluginWindow(page, 'late', { frame: '<p>late</p>' });
    const w = await win(page, 'win-plugin-late');
    assert.deepEqual(w.style, { left: '123px', top: '45px', width: '300px', height: '250px' });
    assert.equal(w.hidden, false);
    assert.equal(await page.evaluate(() => document.querySelector('.dock-item[data-win="win-plugin-late"]').style.display), '');
  });

  await t.test('one clock for the page, however often the mode is mounted', async () => {
    await page.addInitScript(() => {
      window.__clockTimers = 0;
      const orig = window.setInterval;
      window.setInterval = function (fn, ms, ...rest) {
        if (ms === 15000) window.__clockTimers += 1;
        return orig.call(this, fn, ms, ...rest);
      };
    });
    await openDesktop(page, backend);
    await desktop(page, 'switchMode', 'fp');
    await desktop(page, 'switchMode', 'desktop');
    await desktop(page, 'restoreLayout', MEMBER);
    assert.equal(await page.evaluate(() => window.__clockTimers), 1);
    assert.match(await page.locator('#desktop-menubar-time').textContent(), /^\d\d:\d\d$/);
  });
});
