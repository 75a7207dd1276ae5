#!/usr/bin/env node
// Window-shell benchmark: registers 50 plug-in windows one by one in the function-panel mode,
// then switches display modes, in real Chromium against the stand-in backend. Prints the time
// per registration at 5 and at 50 windows and their ratio (a registration should cost the same
// however many windows exist: aim <= 1.5), the same with the page laid out after every
// registration (the browser's layout of the longer navibar included; plug-in windows arrive in
// one batch, so the page lays out once for all of them), and the time of a switch to the
// desktop mode and back with 5 and with 50 windows (which replays every record, so it grows).
// Each figure is the median over several rounds measured in this run.
//
// Usage: node bench/shell.js [rounds]

import { startBackend, launchBrowser } from '../tests/web/lib/harness.js';
import { openShell } from '../tests/web/lib/shell-page.js';

const WINDOWS = 50;
const rounds = Number(process.argv[2]) || 15;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// One round in the page: register WINDOWS plug-in windows (each followed by a layout, so the
// navibar's cost is counted), timing every registration; time a switch to the desktop mode
// and back at 5 and at WINDOWS windows; then unregister them all again.
async function round(page, n, layout) {
  return page.evaluate(async ({ count, layout }) => {
    const { Desktop } = await import('/js/desktop.js');
    const canvas = document.querySelector('.desktop-canvas');
    const times = [];
    const switches = {};
    const timeSwitch = async () => {
      const t0 = performance.now();
      await Desktop.switchMode('desktop');
      await Desktop.switchMode('fp');
      void document.body.offsetHeight;
      return performance.now() - t0;
    };
    for (let i = 1; i <= count; i++) {
      const id = `win-plugin-bench-${i}`;
      const win = document.createElement('div');
      win.className = 'desktop-window hidden';
      win.id = id;
      win.innerHTML = '<div class="win-titlebar"><span class="win-title"></span></div><div class="win-body"></div>';
      canvas.append(win);
      const config = {
        id,
        title: `App ${i}`,
        dockIconFallback: 'ri-apps-line',
        dockClass: 'dock-setup',
        desktopIcon: true,
        desktopLabel: `App ${i}`,
        desktopIconClass: `ic-plugin-bench-${i}`,
      };
      const t0 = performance.now();
      Desktop.registerWindow(config);
      if (layout) void document.body.offsetHeight;
      times.push(performance.now() - t0);
      if (i === 5) switches.at5 = await timeSwitch();
    }
    switches.atMax = await timeSwitch();
    for (let i = 1; i <= count; i++) {
      Desktop.unregisterWindow(`win-plugin-bench-${i}`);
      document.getElementById(`win-plugin-bench-${i}`).remove();
    }
    return { times, switches };
  }, { count: n, layout });
}

async function main() {
  const backend = await startBackend();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await openShell(page, backend, { clear: true, isolated: true });
    await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      await Desktop.restoreLayout('bench');
    });
    await round(page, WINDOWS, true); // warm-up: module loading, first layouts, JIT
    const mean = (times, from, to) => times.slice(from - 1, to).reduce((a, b) => a + b, 0) / (to - from + 1);
    const figures = { call5: [], callMax: [], layout5: [], layoutMax: [], switch5: [], switchMax: [] };
    for (let r = 0; r < rounds; r++) {
      for (const layout of [false, true]) {
        const { times, switches } = await round(page, WINDOWS, layout);
        // Mean of the registrations around each point, to damp single-sample noise.
        figures[layout ? 'layout5' : 'call5'].push(mean(times, 3, 7));
        figures[layout ? 'layoutMax' : 'callMax'].push(mean(times, WINDOWS - 4, WINDOWS));
        if (!layout) {
          figures.switch5.push(switches.at5);
          figures.switchMax.push(switches.atMax);
        }
      }
    }
    const m = Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, median(v)]));
    const us = (ms) => `${(ms * 1000).toFixed(1)} µs`;
    console.log(`rounds: ${rounds}`);
    console.log(`registration at 5 windows:  ${us(m.call5)}`);
    console.log(`registration at ${WINDOWS} windows: ${us(m.callMax)}`);
    console.log(`ratio ${WINDOWS}/5: ${(m.callMax / m.call5).toFixed(2)} (aim <= 1.5)`);
    console.log(`with a layout after each, at 5: ${us(m.layout5)}, at ${WINDOWS}: ${us(m.layoutMax)}, ratio ${(m.layoutMax / m.layout5).toFixed(2)}`);
    console.log(`mode switch and back, 5 windows:  ${m.switch5.toFixed(2)} ms`);
    console.log(`mode switch and back, ${WINDOWS} windows: ${m.switchMax.toFixed(2)} ms (ratio ${(m.switchMax / m.switch5).toFixed(2)})`);
  } finally {
    await browser.close();
    await backend.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
