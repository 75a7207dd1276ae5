// The desktop display mode in the real program: a title-bar drag given by the X server's own
// pointer over a plug-in frame from the backend's origin, windows kept inside a shrunk program
// window, and a custom wallpaper uploaded and shown.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { signInHost, startHost, waitFor, PROGRAM } from './lib/host-harness.js';

const X_INPUT = path.join(path.dirname(PROGRAM), 'test-tools', 'x_input');

// The box of a window relative to the canvas, and the canvas's size.
function windowBox(session, id) {
  return session.execute((winId) => {
    const c = document.getElementById('desktop-canvas').getBoundingClientRect();
    const r = document.getElementById(winId).getBoundingClientRect();
    return { left: r.left - c.left, top: r.top - c.top, right: r.right - c.left, bottom: r.bottom - c.top, cw: c.width, ch: c.height, hidden: document.getElementById(winId).classList.contains('hidden') };
  }, id);
}

test('the desktop mode in the program', async (t) => {
  const { backend, session } = await startHost(t);
  const tokens = await signInHost(session, backend, 'alice', 'host-desktop');
  await waitFor(() => session.execute(() => !!document.getElementById('win-plugin-notes') && !!document.querySelector('.navibar-item')), 'the signed-in page', 60000);
  await session.executeAsync(async () => {
    const { Desktop } = await import('/js/desktop.js');
    await Desktop.switchMode('desktop');
    Desktop.openWindow('win-plugin-notes');
  });
  await waitFor(() => session.execute(() => document.getElementById('app').classList.contains('desktop-mode') && !document.getElementById('win-plugin-notes').classList.contains('hidden')), 'the open plug-in window', 20000);
  const frameSrc = await session.execute(() => document.querySelector('#win-plugin-notes iframe').src);
  assert.ok(frameSrc.startsWith(backend.url), frameSrc);
  await new Promise((r) => setTimeout(r, 500));

  await t.test('a title-bar drag follows the pointer across the frame', async () => {
    const before = await windowBox(session, 'win-plugin-notes');
    const bar = await session.execute(() => {
      const r = document.querySelector('#win-plugin-notes > .win-titlebar').getBoundingClientRect();
      return { x: Math.round(r.right - 60), y: Math.round(r.top + r.height / 2) };
    });
    const dx = 180;
    const dy = 140;
    execFileSync(X_INPUT, ['pointer', 'Orvel', String(bar.x), String(bar.y), String(bar.x + dx), String(bar.y + dy)]);
    await waitFor(async () => {
      const now = await windowBox(session, 'win-plugin-notes');
      return Math.abs(now.left - before.left - dx) <= 2 && Math.abs(now.top - before.top - dy) <= 2;
    }, 'the window to follow the pointer', 5000);
    assert.equal(await session.execute(() => document.querySelector('#win-plugin-notes iframe').style.pointerEvents), '');
  });

  await t.test('a shrunk program window keeps the windows inside', async () => {
    // Against the far corner first, then the program window shrinks.
    const bar = await session.execute(() => {
      const r = document.querySelector('#win-plugin-notes > .win-titlebar').getBoundingClientRect();
      return { x: Math.round(r.right - 60), y: Math.round(r.top + r.height / 2) };
    });
    execFileSync(X_INPUT, ['pointer', 'Orvel', String(bar.x), String(bar.y), String(bar.x + 2000), String(bar.y + 2000)]);
    const rect = await session.rect();
    await session.setRect({ width: 920, height: 620 });
    await waitFor(async () => {
      const b = await windowBox(session, 'win-plugin-notes');
      return b.cw < 700 && b.right <= b.cw + 0.5 && b.bottom <= b.ch + 0.5 && b.left >= 0 && b.top >= 0;
    }, 'the window inside the smaller canvas', 10000);
    await session.setRect({ width: rect.width, height: rect.height });
  });

  await t.test('a custom wallpaper uploads and shows', async () => {
    const shown = await session.executeAsync(async () => {
      const c = document.createElement('canvas');
      c.width = 48;
      c.height = 30;
      const g = c.getContext('2d');
      g.fillStyle = '#d0889e';
      g.fillRect(0, 0, 48, 30);
      const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
      const m = await import('/js/wallpaper.js');
      const name = await m.uploadWallpaper('desktop', new File([blob], 'rose.png', { type: 'image/png' }));
      const layer = document.querySelector('#desktop-panel > .wallpaper-layer');
      const url = layer.style.backgroundImage.replace(/^url\("|"\)$/g, '');
      const size = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => resolve(null);
        img.src = url;
      });
      return { name, size, opacity: getComputedStyle(layer).opacity };
    });
    assert.deepEqual(shown, { name: 'rose.png', size: [48, 30], opacity: '0.88' });
    const state = await fetch(`${backend.url}/api/app-state/wallpaper`, { headers: { Authorization: `Bearer ${tokens.accessToken}` } }).then((r) => r.json());
    assert.deepEqual(state.data.desktop, { type: 'custom', value: '.wallpaper/rose.png' });
  });
});
