// The names under the desktop's icons stay readable on every wallpaper: the desktop display
// mode's canvas and the phone's desktop screen, on no picture, on each preset and on a dark
// picture of the member's own. Each name's colour is measured against what is drawn behind
// it (the page shot with the names' text made transparent), darkest and lightest pixel alike.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { until, animationsDone, frames } from './lib/client-page.js';
import { openSignedIn } from './lib/real-page.js';

const SCREENS = [
  {
    name: 'the desktop display mode',
    browser: { viewport: { width: 1280, height: 800 } },
    labels: '#desktop-icons .desktop-icon .icon-label',
    show: (page) => page.evaluate(async () => (await import('/js/desktop.js')).Desktop.switchMode('desktop')),
  },
  {
    name: 'the phone\'s desktop screen',
    browser: { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } },
    labels: '.mobile-icon-grid .mobile-icon-label',
    show: (page) => page.tap('#mobile-tabbar-to-desktop'),
  },
];

const WALLPAPERS = [
  { name: 'no picture', type: 'default', value: null },
  { name: 'preset 1', type: 'preset', value: 'preset-1' },
  { name: 'preset 2', type: 'preset', value: 'preset-2' },
  { name: 'preset 3', type: 'preset', value: 'preset-3' },
  { name: 'a dark picture of the member\'s', type: 'custom', colour: '#15161c' },
];

// Sets the desktop zone's wallpaper and resolves once its picture is drawn.
async function chooseWallpaper(page, w) {
  await page.evaluate(async ({ type, value, colour }) => {
    const m = await import('/js/wallpaper.js');
    if (type !== 'custom') return m.setWallpaper('desktop', type, value);
    const c = document.createElement('canvas');
    c.width = 160;
    c.height = 100;
    const g = c.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, c.width, c.height);
    const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
    return m.uploadWallpaper('desktop', new File([blob], 'night.png', { type: 'image/png' }));
  }, w);
  await page.evaluate(async () => {
    const layer = document.querySelector('#desktop-panel > .wallpaper-layer');
    const url = layer && /url\("?(.*?)"?\)/.exec(layer.style.backgroundImage)?.[1];
    if (url) {
      const img = new Image();
      img.src = url;
      await img.decode();
    }
  });
  await animationsDone(page);
  await frames(page);
}

// [{text, ratio}] per shown name: its colour's contrast ratio against the pixel behind it
// that contrasts least.
async function contrasts(page, selector) {
  const labels = await page.evaluate((sel) => {
    const style = document.createElement('style');
    style.id = 'label-probe';
    style.textContent = `${sel} { color: transparent !important; text-shadow: none !important; }`;
    const shown = [...document.querySelectorAll(sel)].filter((l) => l.getClientRects().length && l.textContent).map((l) => {
      // The box of the text itself: a backing's rounded corners lie outside it.
      const range = document.createRange();
      range.selectNodeContents(l);
      const r = range.getBoundingClientRect();
      return { text: l.textContent, colour: getComputedStyle(l).color, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
    });
    document.head.append(style);
    return shown;
  }, selector);
  await frames(page);
  const shot = (await page.screenshot()).toString('base64');
  await page.evaluate(() => document.getElementById('label-probe')?.remove());
  return page.evaluate(async ({ shot, labels }) => {
    const bytes = Uint8Array.from(atob(shot), (ch) => ch.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const luminance = ([r, gr, b]) => 0.2126 * lin(r / 255) + 0.7152 * lin(gr / 255) + 0.0722 * lin(b / 255);
    const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    return labels.map(({ text, colour, x, y, w, h }) => {
      const ink = luminance(colour.match(/[\d.]+/g).map(Number));
      const px = g.getImageData(x, y, w, h).data;
      let worst = Infinity;
      for (let i = 0; i < px.length; i += 4) worst = Math.min(worst, ratio(ink, luminance([px[i], px[i + 1], px[i + 2]])));
      return { text, ratio: Math.round(worst * 100) / 100 };
    });
  }, { shot, labels });
}

for (const screen of SCREENS) {
  test(`the icon names of ${screen.name} read on every wallpaper`, async (t) => {
    const { backend, page } = await setup(t, { browser: screen.browser });
    await openSignedIn(page, backend, 'alice');
    await screen.show(page);
    await until(page, (sel) => document.querySelector(sel)?.getClientRects().length, screen.labels, { what: 'the icon names' });
    for (const w of WALLPAPERS) {
      await chooseWallpaper(page, w);
      const shown = await contrasts(page, screen.labels);
      assert.ok(shown.some((l) => l.text === '工作区'), `names measured on ${w.name}`);
      const poor = shown.filter((l) => !(l.ratio >= 4.5));
      assert.deepEqual(poor, [], `names under 4.5:1 on ${w.name}`);
    }
  });
}
