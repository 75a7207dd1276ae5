// Runs by bench/startup.sh under Xvfb. For each run: the program, then Chromium in app mode
// (the order alternates), each with a fresh profile; measures from process start to the
// first paint of the start page (seen on the screen by the probe), then the summed memory
// (PSS) of all its processes once loaded. Prints medians and the ratios program / Chromium.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createBackend } from '../backend/server.js';
import { descendants, running as alive } from '../tests/host/lib/process-tree.js';

const [buildDir, runsArg, probe] = process.argv.slice(2);
const RUNS = Number(runsArg || 5);
const PROGRAM = path.join(buildDir, 'orvel-desktop');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_BINARY = '/usr/lib/chromium/chromium';
const SETTLE_MS = 3000;
// Both windows are 1280 x 800 in the middle of the 1920 x 1080 screen; the probe watches the
// middle of that, where the start page draws its title.
const REGION = [760, 440, 400, 200];

const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function freshHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-bench-'));
  const env = { ...process.env };
  for (const [name, sub] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
  ]) {
    fs.mkdirSync(path.join(root, sub), { recursive: true });
    env[name] = path.join(root, sub);
  }
  return { root, env };
}

async function measure(command, args, env) {
  const p = spawn(probe, [...REGION.map(String), '20000'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: p.stdout });
  const next = () => new Promise((r) => lines.once('line', r));
  if ((await next()) !== 'ready') throw new Error('probe did not start');
  const start = monotonicMs();
  const child = spawn(command, args, { env, stdio: 'ignore' });
  const painted = await next();
  if (painted === 'timeout') throw new Error(`${command}: no first paint within 20 s`);
  const firstPaint = Number(painted) - start;
  await sleep(SETTLE_MS);
  const tree = [child.pid, ...descendants(child.pid)];
  const pss = tree.reduce((sum, pid) => sum + pssKiB(pid), 0);
  for (const pid of tree) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  const everything = [...new Set([...tree, ...descendants(child.pid)])];
  for (let waited = 0; waited < 3000 && everything.some(alive); waited += 50) await sleep(50);
  for (const pid of everything.filter(alive)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  for (let waited = 0; waited < 3000 && everything.some(alive); waited += 50) await sleep(50);
  await sleep(300);
  return { firstPaint, pssMiB: pss / 1024, processes: tree.length };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function strippedSize(file) {
  const out = path.join(os.tmpdir(), `orvel-bench-strip-${process.pid}`);
  execFileSync('strip', ['-o', out, file]);
  const size = fs.statSync(out).size;
  fs.rmSync(out);
  return size;
}

async function main() {
  if (!fs.existsSync(PROGRAM)) throw new Error(`${PROGRAM} is missing: run make build`);
  const backend = await createBackend({ port: 0 });
  const url = `${backend.url}/index.html`;
  const results = { program: [], chromium: [] };
  const run = {
    program: async () => {
      const home = freshHome();
      try {
        return await measure(PROGRAM, [], home.env);
      } finally {
        fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 10 });
      }
    },
    chromium: async () => {
      const home = freshHome();
      try {
        return await measure(
          CHROMIUM,
          [
            `--app=${url}`,
            `--user-data-dir=${path.join(home.root, 'profile')}`,
            '--window-position=320,140',
            '--window-size=1280,800',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--no-default-browser-check',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--password-store=basic',
          ],
          home.env,
        );
      } finally {
        fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 10 });
      }
    },
  };
  // One warm-up of each (disk caches), not counted.
  await run.program();
  await run.chromium();
  for (let i = 0; i < RUNS; i++) {
    const order = i % 2 ? ['chromium', 'program'] : ['program', 'chromium'];
    for (const which of order) {
      const r = await run[which]();
      results[which].push(r);
      console.log(
        `run ${i + 1} ${which.padEnd(8)} first paint ${r.firstPaint.toFixed(0).padStart(6)} ms, ` +
          `PSS ${r.pssMiB.toFixed(1).padStart(7)} MiB in ${r.processes} processes`,
      );
    }
  }
  await backend.close();

  const paint = { p: median(results.program.map((r) => r.firstPaint)), c: median(results.chromium.map((r) => r.firstPaint)) };
  const pss = { p: median(results.program.map((r) => r.pssMiB)), c: median(results.chromium.map((r) => r.pssMiB)) };
  const size = { p: strippedSize(PROGRAM), c: strippedSize(CHROMIUM_BINARY) };
  console.log('');
  console.log(`first paint (median of ${RUNS}): program ${paint.p.toFixed(0)} ms, Chromium ${paint.c.toFixed(0)} ms`);
  console.log(`  ratio program / Chromium: ${(paint.p / paint.c).toFixed(2)} (aim: at most 0.80)`);
  console.log(`memory, PSS of all processes (median): program ${pss.p.toFixed(1)} MiB, Chromium ${pss.c.toFixed(1)} MiB`);
  console.log(`  ratio program / Chromium: ${(pss.p / pss.c).toFixed(2)} (aim: at most 0.70)`);
  console.log('  (PSS shares a page among every process that maps it, here and elsewhere: other');
  console.log('  Chromium instances running on the machine lower its figure.)');
  console.log(`stripped executable: program ${(size.p / 1048576).toFixed(1)} MiB, Chromium ${(size.c / 1048576).toFixed(1)} MiB`);
  console.log(`  ratio program / Chromium: ${(size.p / size.c).toFixed(3)}`);
}

main().catch((err) => {
  console.error(`bench/startup: ${err.message}`);
  process.exit(1);
});
