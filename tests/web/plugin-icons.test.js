// A plug-in whose icon does not load, on the real page in the desktop display mode: its
// desktop icon and its dock button show the fallback glyph on their coloured box, not an empty
// square.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, seedSignIn, until } from './lib/client-page.js';

const NO_ICON = { name: 'noicon', displayName: '无图标', builtin: true, enabled: true, window: { label: '无图标', desktopIcon: true } };

// The box of `selector`: whether an image is left in it, its glyph, and whether a colour or a
// gradient is painted behind it.
const box = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const style = getComputedStyle(el);
    const painted = style.backgroundImage !== 'none' || !/rgba\(0, 0, 0, 0\)|transparent/.test(style.backgroundColor);
    return { img: Boolean(el.querySelector('img')), glyph: el.querySelector('i')?.className || '', painted };
  }, selector);

test('an icon that does not load falls back to a glyph on its coloured box', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'plugins', [NO_ICON]);
  await seedSignIn(page, backend, 'alice', undefined, { 'orvel_display_mode_u-alice': 'desktop' });
  await page.goto(backend.url + '/');
  const icon = '.desktop-icon[data-win="win-plugin-noicon"] .icon-img';
  await until(page, (sel) => document.querySelector(sel) && !document.querySelector(`${sel} img`), icon, { timeout: 30000, what: 'the icon fallen back' });
  const shown = await box(page, icon);
  assert.equal(shown.img, false);
  assert.ok(shown.glyph.startsWith('ri-'), shown.glyph);
  assert.equal(shown.painted, true, 'a colour behind the glyph');
  await page.click('.desktop-icon[data-win="win-plugin-noicon"]');
  const dock = '.dock-item[data-win="win-plugin-noicon"] .dock-icon';
  await until(page, (sel) => document.querySelector(sel) && !document.querySelector(`${sel} img`), dock, { what: 'the dock button fallen back' });
  assert.equal((await box(page, dock)).painted, true, 'the dock button too');
});
