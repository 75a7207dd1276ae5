// Benchmark: the workspace window's upload and listing, in one run against the stand-in.
//
// 1. 200 files of 256 KB uploaded through the explorer in Chromium (one multipart request) and
//    the same multipart posted by curl to the same stand-in: both times, the ratio and the
//    page's peak JS heap while uploading. Aim: at most 1.5 times curl, memory flat in the total.
// 2. A folder of 5,000 entries against one of 50: time from the click to the rendered listing
//    (all entries counted in the table, its first row drawn), then to the last row after a
//    scroll to the end, and the longest task seen over both. Aim: no task over 100 ms.
//
//   node bench/workspace-files.js [--rounds N]

import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, launchBrowser } from '../tests/web/lib/harness.js';
import { control } from '../tests/web/lib/client-page.js';
import { openWorkspace, showsFolder } from '../tests/web/lib/workspace-page.js';

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 3;
const FILES = Number(process.env.BENCH_FILES) || 200;
const SIZE = 256 * 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const backend = await startBackend();
  const browser = await launchBrowser();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-bench-upload-'));
  const files = Array.from({ length: FILES }, (_, i) => {
    const file = path.join(tmp, `f-${String(i).padStart(3, '0')}.bin`);
    fs.writeFileSync(file, Buffer.alloc(SIZE, i % 256));
    return file;
  });
  try {
    const pageTimes = [];
    const curlTimes = [];
    const heaps = [];
    for (let r = 0; r < rounds; r++) {
      const { page } = await openWorkspace(browser, backend);
      // The page: the file picker of the blank-area menu, until the last file is listed.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      let peak = 0;
      const sampler = setInterval(async () => {
        try {
          const { metrics } = await cdp.send('Performance.getMetrics');
          const used = metrics.find((m) => m.name === 'JSHeapUsedSize');
          if (used) peak = Math.max(peak, used.value);
        } catch {
          // the page may be between states
        }
      }, 50);
      const chooser = page.waitForEvent('filechooser');
      await page.click('#file-explorer', { button: 'right', position: { x: 250, y: 700 } });
      await page.click('.file-ctx-menu.open .file-ctx-item:has-text("上传文件")');
      const start = Date.now();
      await (await chooser).setFiles(files);
      // The list draws only the rows in view: the last file is looked for at the end of it.
      await page.waitForFunction((n) => {
        const c = document.getElementById('file-explorer');
        c.scrollTop = c.scrollHeight;
        return document.querySelector(`#file-explorer [data-path="f-${n}.bin"]`);
      }, String(FILES - 1).padStart(3, '0'), { timeout: 120000 });
      pageTimes.push(Date.now() - start);
      clearInterval(sampler);
      heaps.push(peak);
      await page.close();
      // curl: the same fields in the same order to the same route.
      await control(backend, 'reset');
      const login = await (await fetch(`${backend.url}/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'alice', password: 'alice1234' }) })).json();
      const args = ['-s', '-o', '/dev/null', '-H', `Authorization: Bearer ${login.accessToken}`, '-F', 'path=.'];
      for (const f of files) args.push('-F', `files=@${f}`);
      args.push(`${backend.url}/workspace/upload`);
      const t0 = Date.now();
      // Asynchronously: the stand-in runs in this same process.
      await promisify(execFile)('curl', args);
      curlTimes.push(Date.now() - t0);
    }
    const p = median(pageTimes);
    const c = median(curlTimes);
    console.log(`upload ${FILES} x ${SIZE / 1024} KB: explorer ${p} ms, curl ${c} ms, ratio ${(p / c).toFixed(2)} (aim <= 1.5)`);
    console.log(`page JS heap peak while uploading: ${(median(heaps) / 1024 / 1024).toFixed(1)} MB (${(FILES * SIZE) / 1024 / 1024} MB sent)`);

    // Listings of a large and a small folder.
    for (const [folder, count] of [['big', 5000], ['small', 50]]) {
      const times = [];
      const ends = [];
      const tasks = [];
      for (let r = 0; r < rounds; r++) {
        const { page } = await openWorkspace(browser, backend, 'alice', { fixtures: false });
        const dir = path.join(backend.ctx.syncRoot, 'workspaces', 'u-alice', folder);
        fs.mkdirSync(dir, { recursive: true });
        for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `entry-${String(i).padStart(5, '0')}.txt`), 'x');
        await page.evaluate(() => {
          window.__longest = 0;
          new PerformanceObserver((list) => {
            for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
          }).observe({ type: 'longtask' });
        });
        await page.click('.file-tab[data-tab="shared"]');
        await page.click('.file-tab[data-tab="mine"]');
        await page.waitForFunction((f) => document.querySelector(`#file-explorer [data-path="${f}"]`), folder);
        const t0 = Date.now();
        await page.click(`#file-explorer [data-path="${folder}"]`);
        await showsFolder(page, folder);
        await page.waitForFunction((n) => document.querySelector(`#file-explorer .file-table[aria-rowcount="${n + 1}"] .file-row[aria-rowindex="2"]`), count);
        times.push(Date.now() - t0);
        const last = `${folder}/entry-${String(count - 1).padStart(5, '0')}.txt`;
        const t1 = Date.now();
        await page.evaluate(() => {
          const c = document.getElementById('file-explorer');
          c.scrollTop = c.scrollHeight;
        });
        await page.waitForFunction((p) => document.querySelector(`#file-explorer [data-path="${p}"]`), last);
        ends.push(Date.now() - t1);
        tasks.push(await page.evaluate(() => window.__longest));
        await page.close();
      }
      console.log(`folder of ${count}: rendered in ${median(times)} ms, last row after a scroll to the end in ${median(ends)} ms, longest task ${Math.round(median(tasks))} ms (aim <= 100)`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
    await browser.close();
    await backend.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
