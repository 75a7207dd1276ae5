// Runs by bench/update.sh. Makes an installer of ORVEL_BENCH_MIB random MiB, signs it with the
// test build's key, and serves it from the stand-in's https update server. Then:
//   1. the baseline: curl fetches it (trusting the test authority) into a scratch file and
//      minisign -V checks it with the test build's public key; one time for both;
//   2. a copy of the program is started, its banner offers the installer, and the banner's
//      install button runs updater.downloadAndInstall; timed in the page from the click until
//      the call has resolved (the file verified and renamed over the copy). Meanwhile the
//      CPU time of the page's main thread (the web process's first thread) and the program's
//      resident set are sampled;
//   3. the baseline again, so that both halves see a warm server and page cache.
// The installed copy is checked against the installer byte for byte.

import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { createBackend } from '../backend/server.js';
import { startHost, waitFor, PROGRAM, TEST_PORT } from '../tests/host/lib/host-harness.js';
import { descendants } from '../tests/host/lib/process-tree.js';

const MIB = Number(process.env.ORVEL_BENCH_MIB || 100);
const KEYS = path.join(path.dirname(PROGRAM), 'test-update');
const now = () => Number(process.hrtime.bigint()) / 1e6;
const secs = (ms) => (ms / 1000).toFixed(2) + ' s';

// A test context for the harness: what it would clean up after a test, run at the end.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

// The thread's CPU time from the scheduler's count in nanoseconds: utime and stime come in
// 10 ms ticks, as coarse as the whole figure for a 100 MiB download.
function threadCpuMs(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
}

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) : 0;
}

function findPid(predicate) {
  for (const pid of descendants(process.pid)) {
    try {
      if (predicate(pid)) return pid;
    } catch {
      // ended between the listing and the read
    }
  }
  return null;
}

// The server runs in this process: the baseline's programs must not block its loop.
const run = promisify(execFile);

async function baseline(url, sigFile, scratch) {
  const out = path.join(scratch, 'curl-download');
  const start = now();
  await run('curl', ['-sS', '--fail', '--cacert', path.join(KEYS, 'ca.pem'), '-o', out, url]);
  await run('minisign', ['-V', '-q', '-p', path.join(KEYS, 'update.pub'), '-m', out, '-x', sigFile]);
  const ms = now() - start;
  fs.rmSync(out);
  return ms;
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-bench-update-'));
  cleanups.push(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const installer = path.join(scratch, 'installer');
  const data = crypto.randomBytes(MIB * 1024 * 1024);
  fs.writeFileSync(installer, data);
  execFileSync('minisign', ['-S', '-s', path.join(KEYS, 'update.key'), '-m', installer, '-x', `${installer}.minisig`, '-t', 'version:0.0.56'], { stdio: 'ignore' });

  const backend = await createBackend({
    port: TEST_PORT,
    updateTls: { port: TEST_PORT + 1000, key: fs.readFileSync(path.join(KEYS, 'server.key')), cert: fs.readFileSync(path.join(KEYS, 'server.pem')) },
  });
  cleanups.push(() => backend.close());
  backend.ctx.update.file('installer', { data, chunkBytes: 1024 * 1024 });
  const url = backend.ctx.update.fileUrl('installer');
  backend.ctx.update.answer([
    { status: 200, body: { version: '0.0.56', notes: 'bench', platforms: { 'linux-x86_64': { url, signature: fs.readFileSync(`${installer}.minisig`).toString('base64') } } } },
    { status: 204 },
  ]);

  const before = await baseline(url, `${installer}.minisig`, scratch);

  const programDir = path.join(scratch, 'app');
  fs.mkdirSync(programDir);
  const program = path.join(programDir, 'orvel-desktop');
  fs.copyFileSync(PROGRAM, program);
  fs.chmodSync(program, 0o755);
  const { session, stop } = await startHost(t, { backend, program });
  cleanups.unshift(stop);
  await waitFor(() => session.execute(() => !!document.querySelector('#updater-banner.show')), 'the banner', 30000);

  const hostPid = findPid((pid) => fs.readlinkSync(`/proc/${pid}/exe`) === program);
  const pagePid = findPid((pid) => path.basename(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]) === 'WebKitWebProcess');
  const rssBefore = rssKiB(hostPid);
  let rssPeak = rssBefore;
  const sampler = setInterval(() => {
    try {
      rssPeak = Math.max(rssPeak, rssKiB(hostPid));
    } catch {
      // the program ended
    }
  }, 20);
  // The page's own idle cost over the same kind of stretch, for comparison.
  const idleStart = threadCpuMs(pagePid);
  const idleFrom = now();
  await new Promise((r) => setTimeout(r, 2000));
  const idleCpuMs = threadCpuMs(pagePid) - idleStart;
  const idleMs = now() - idleFrom;
  const cpuBefore = threadCpuMs(pagePid);
  // One script for the whole download: polling the page from here would cost its main thread
  // more than the download does.
  const hostMs = await session.executeAsync(
    () =>
      new Promise((resolve) => {
        const text = document.querySelector('.updater-progress-text');
        new MutationObserver(() => {
          if (text.textContent.startsWith('下载完成') && !window.__finishedAt) window.__finishedAt = performance.now();
        }).observe(text, { childList: true, characterData: true, subtree: true });
        const restart = document.querySelector('.updater-btn-restart');
        const notes = document.querySelector('.updater-notes');
        const clickedAt = performance.now();
        window.__clickedAt = clickedAt;
        new MutationObserver(() => {
          if (restart.style.display === 'inline-flex') resolve(performance.now() - clickedAt);
        }).observe(restart, { attributes: true });
        new MutationObserver(() => resolve(-1)).observe(notes, { childList: true, characterData: true, subtree: true });
        document.querySelector('.updater-btn-install').click();
      }),
  );
  const cpuMs = threadCpuMs(pagePid) - cpuBefore;
  const finishedMs = await session.execute(() => window.__finishedAt - window.__clickedAt);
  clearInterval(sampler);
  const failed = await session.execute(() => document.querySelector('.updater-notes').textContent);
  if (hostMs < 0) throw new Error(`the install failed: ${failed}`);
  if (!fs.readFileSync(program).equals(data)) throw new Error('the installed file differs from the installer');

  const after = await baseline(url, `${installer}.minisig`, scratch);
  const base = (before + after) / 2;
  console.log(`installer: ${MIB} MiB, pre-hashed minisign signature, https on loopback`);
  console.log(`curl + minisign -V: ${secs(before)} and ${secs(after)} (mean ${secs(base)})`);
  console.log(`updater.downloadAndInstall (click to resolved): ${secs(hostMs)}`);
  console.log(`  of which the download until "Finished": ${secs(finishedMs)}; verifying and installing: ${secs(hostMs - finishedMs)}`);
  console.log(`ratio: ${(hostMs / base).toFixed(2)} (aim: at most 1.5)`);
  console.log(`page main thread during the download: ${cpuMs.toFixed(0)} ms CPU, ${((cpuMs / hostMs) * 100).toFixed(1)} % of the download time (aim: under 5 %); idle before it: ${((idleCpuMs / idleMs) * 100).toFixed(1)} %`);
  console.log(`program resident memory: ${(rssBefore / 1024).toFixed(1)} MiB before, ${(rssPeak / 1024).toFixed(1)} MiB at the peak (+${((rssPeak - rssBefore) / 1024).toFixed(1)} MiB for a ${MIB} MiB installer)`);
}

main()
  .catch((err) => {
    console.error(err);
    process.exitCode = 1;
  })
  .finally(async () => {
    for (const fn of cleanups) await fn();
  });
