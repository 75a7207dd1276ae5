// Helpers for the desktop-mode browser tests: the shell page in the desktop display mode for
// member m1 with the built-in windows registered, and read-backs of windows and icons.

import { openShell, registerBuiltins, desktop } from './shell-page.js';

const BUILTIN_IDS = ['win-workspace', 'win-mail', 'win-handover', 'win-setup', 'win-user', 'win-appstore', 'win-user-mgmt'];
const MEMBER = 'm1';

// Opens the shell in the desktop mode. `before(page)` runs after local storage is ready and
// before the layout is restored (to seed stored layouts).
async function openDesktop(page, backend, { clear = true, before = null, member = MEMBER } = {}) {
  await openShell(page, backend, { clear });
  await page.evaluate((m) => localStorage.setItem(`orvel_display_mode_${m}`, 'desktop'), member);
  if (before) await before(page);
  await registerBuiltins(page, BUILTIN_IDS);
  await desktop(page, 'init');
  await desktop(page, 'restoreLayout', member);
  // The icon grid lays out once the canvas has its size.
  await page.waitForFunction(() => document.querySelector('#desktop-icons .desktop-icon.laid-out'));
}

// A window's box relative to the canvas, with its inline stacking value and state.
function win(page, id) {
  return page.evaluate((winId) => {
    const el = document.getElementById(winId);
    const c = document.getElementById('desktop-canvas').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return {
      left: Math.round(r.left - c.left),
      top: Math.round(r.top - c.top),
      right: Math.round(r.right - c.left),
      bottom: Math.round(r.bottom - c.top),
      width: Math.round(r.width),
      height: Math.round(r.height),
      z: el.style.zIndex,
      style: { left: el.style.left, top: el.style.top, width: el.style.width, height: el.style.height },
      hidden: el.classList.contains('hidden'),
      focused: el.classList.contains('focused'),
      canvasW: Math.round(c.width),
      canvasH: Math.round(c.height),
    };
  }, id);
}

function stored(page, key) {
  return page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
}

// Icon positions by window id, in slot order.
function icons(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#desktop-icons .desktop-icon')]
      .filter((i) => i.style.display !== 'none')
      .map((i) => ({ win: i.dataset.win, left: parseInt(i.style.left, 10), top: parseInt(i.style.top, 10) }))
      .sort((a, b) => a.left - b.left || a.top - b.top),
  );
}

async function centre(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  if (!box) throw new Error(`nothing at ${selector}`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Presses at `from`, moves to `to` in `steps`, and releases, all through the mouse.
async function mouseDrag(page, from, to, { steps = 10, release = true } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  if (release) await page.mouse.up();
}

// Resolves once no window and not the zone is animating: an opening, a hiding and the zone's
// collapse or expansion each set an inline transition, and the timer that ends them clears it.
function settled(page) {
  return page.waitForFunction(() =>
    [...document.querySelectorAll('.desktop-window'), document.getElementById('desktop-panel')].every((el) => !el || !el.style.transition),
  );
}

// A point on a window's title bar clear of its buttons.
async function titlebarPoint(page, id) {
  const box = await page.locator(`#${id} > .win-titlebar`).boundingBox();
  return { x: box.x + box.width - 40, y: box.y + box.height / 2 };
}

export { openDesktop, win, stored, icons, centre, mouseDrag, titlebarPoint, settled, BUILTIN_IDS, MEMBER };
