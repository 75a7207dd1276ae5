#!/usr/bin/env node
// Desktop-mode benchmark, one Chromium run against the stand-in backend:
//   - a crowded desktop (60 icons, 12 open windows each holding a frame) against a plain one
//     (6 icons, one window): 200-step title-bar and divider drags given through Chromium's own
//     mouse input; per step the time until the page has laid out the move (median, 95th
//     percentile), the longest event handling the page reports from the press to the frames
//     after the release, per kind of drag and with the event's name, and the crowded/plain
//     ratios (aim: at most 1.5, no task over 16 ms);
//   - sign-in to wallpaper: the time from loading the page to its wallpaper showing, with the
//     business layer answering 2 s late against on time (aim: within 1.1, the cache shows it).
//
// Usage: node bench/desktop.js

import { startBackend, launchBrowser } from '../tests/web/lib/harness.js';
import { desktop, addPluginWindow } from '../tests/web/lib/shell-page.js';
import { openDesktop } from '../tests/web/lib/desktop-page.js';
import { openSignedIn } from '../tests/web/lib/real-page.js';
import { control } from '../tests/web/lib/client-page.js';

const STEPS = 200;
const ROUNDS = 1;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// Watches the page's event handling: the longest event (handlers and the frame after them)
// the engine reports, 16 ms being the finest it reports, with the event's name.
async function watchTasks(page) {
  await page.evaluate(() => {
    window.__longest = { ms: 0, name: '' };
    const note = (list) => {
      for (const e of list.getEntries()) if (e.duration > window.__longest.ms) window.__longest = { ms: e.duration, name: e.name };
    };
    new PerformanceObserver(note).observe({ type: 'event', durationThreshold: 16, buffered: false });
    new PerformanceObserver(note).observe({ type: 'longtask', buffered: false });
  });
}

// The longest event since the last call. An event is reported once its frame is on screen, so
// the frames after the release are let pass first.
async function takeLongest(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 250)))));
  return page.evaluate(() => {
    const l = window.__longest;
    window.__longest = { ms: 0, name: '' };
    return l;
  });
}

// A drag of STEPS moves from `from`, each step timed until the page has laid the move out.
async function timedDrag(page, from, dx, dy) {
  const times = [];
  await takeLongest(page);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= STEPS; i++) {
    const t0 = performance.now();
    await page.mouse.move(from.x + (dx * i) / STEPS, from.y + (dy * i) / STEPS);
    await page.evaluate(() => document.body.offsetHeight);
    times.push(performance.now() - t0);
    if (process.env.BENCH_TRACE) console.error('step', i, times[i - 1].toFixed(1));
  }
  await page.mouse.up();
  return { times, longest: await takeLongest(page) };
}

async function setupDesktop(page, backend, crowded) {
  await openDesktop(page, backend);
  await page.evaluate(() => localStorage.setItem('orvel_desktop_ratio', '0.68'));
  if (crowded) {
    for (let i = 1; i <= 54; i++) {
      await addPluginWindow(page, `bench${i}`, { label: `App ${i}`, frame: i <= 12 ? `<p>frame ${i}</p>` : null });
    }
    for (let i = 1; i <= 12; i++) await desktop(page, 'openWindow', `win-plugin-bench${i}`);
  }
  await desktop(page, 'openWindow', 'win-setup');
  await new Promise((r) => setTimeout(r, 400));
  await watchTasks(page);
}

// Per kind of drag, the step times and the longest event from the press to the release.
async function measure(page) {
  const drags = { title: [], divider: [] };
  const longest = { title: { ms: 0 }, divider: { ms: 0 } };
  const add = (kind, { times, longest: l }) => {
    drags[kind].push(...times);
    if (l.ms > longest[kind].ms) longest[kind] = l;
  };
  for (let r = 0; r < ROUNDS; r++) {
    const bar = await page.locator('#win-setup > .win-titlebar').boundingBox();
    const from = { x: bar.x + bar.width - 40, y: bar.y + bar.height / 2 };
    const dir = r % 2 ? -1 : 1;
    add('title', await timedDrag(page, from, dir * 200, dir * 100));
    const div = await page.locator('#desktop-divider').boundingBox();
    add('divider', await timedDrag(page, { x: div.x + 2, y: div.y + div.height / 2 }, dir * -150, 0));
  }
  return { drags, longest };
}

// Time from loading the page to its wallpaper layer, read by the page itself.
async function wallpaperTime(page, backend, late) {
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector('#desktop-panel > .wallpaper-layer')) {
        window.__wallpaperAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  if (late) await control(backend, 'fault', { method: 'GET', path: '/api/app-state/wallpaper', delayMs: 2000 });
  await page.reload();
  await page.waitForFunction(() => window.__wallpaperAt !== undefined, null, { timeout: 10000 });
  return page.evaluate(() => window.__wallpaperAt);
}

async function main() {
  const backend = await startBackend();
  const browser = await launchBrowser();
  try {
    const results = {};
    for (const [name, crowded] of [
      ['plain', false],
      ['crowded', true],
    ]) {
      const page = await browser.newPage();
      page.on('crash', () => console.error(`the ${name} page crashed`));
      await setupDesktop(page, backend, crowded);
      results[name] = await measure(page);
      await page.close();
    }
    const fmt = (ms) => `${ms.toFixed(2)} ms`;
    for (const kind of ['title', 'divider']) {
      const p = results.plain.drags[kind];
      const c = results.crowded.drags[kind];
      const [pm, p95, cm, c95] = [quantile(p, 0.5), quantile(p, 0.95), quantile(c, 0.5), quantile(c, 0.95)];
      console.log(`${kind} drag, per step: plain median ${fmt(pm)} p95 ${fmt(p95)}; crowded median ${fmt(cm)} p95 ${fmt(c95)}; ratio median ${(cm / pm).toFixed(2)}, p95 ${(c95 / p95).toFixed(2)} (aim <= 1.5)`);
    }
    for (const name of ['plain', 'crowded']) {
      const text = ['title', 'divider'].map((kind) => {
        const l = results[name].longest[kind];
        return `${kind} drag ${l.ms ? `${fmt(l.ms)} (${l.name})` : 'none over 16 ms'}`;
      });
      console.log(`longest event handling, ${name}: ${text.join(', ')} (aim: none over 16 ms)`);
    }

    const page = await browser.newPage();
    await openSignedIn(page, backend, 'alice');
    await page.evaluate(async () => {
      const m = await import('/js/wallpaper.js');
      await m.setWallpaper('desktop', 'preset', 'preset-2');
    });
    const onTime = [];
    const late = [];
    for (let r = 0; r < 3; r++) {
      onTime.push(await wallpaperTime(page, backend, false));
      late.push(await wallpaperTime(page, backend, true));
    }
    const [a, b] = [quantile(onTime, 0.5), quantile(late, 0.5)];
    console.log(`sign-in to wallpaper: business layer on time ${fmt(a)}, 2 s late ${fmt(b)}, ratio ${(b / a).toFixed(2)} (aim <= 1.1)`);
  } finally {
    await browser.close();
    await backend.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
