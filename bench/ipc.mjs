// Runs by bench/ipc.sh. Starts the test build on the stand-in backend, writes one 32 MiB
// file into the program's home folder and, in the page, times reading it whole, alternately:
// through window.__HOST__.fs.readFile (the ipc door, raw response body) and by fetch() from
// the backend on loopback (the baseline). Prints the medians and the ratio of the speeds.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startHost } from '../tests/host/lib/host-harness.js';

const RUNS = Number(process.env.ORVEL_BENCH_RUNS || 7);
const SIZE = 32 * 1024 * 1024;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// startHost expects a test context; it only registers clean-ups.
const cleanups = [];
const context = { after: (fn) => cleanups.push(fn) };

try {
  const { session, backend, home } = await startHost(context);
  const file = path.join(home.env.HOME, 'bench.bin');
  const data = crypto.randomBytes(SIZE);
  fs.writeFileSync(file, data);
  const digest = crypto.createHash('sha256').update(data).digest('hex');
  backend.ctx.router.get('/__bench/bench.bin', (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': SIZE });
    res.end(data);
  });
  const url = `http://127.0.0.1:${process.env.ORVEL_TEST_PORT || 8791}/__bench/bench.bin`;

  const measure = (kind) =>
    session.executeAsync(
      async (kind, file, url) => {
        const t0 = performance.now();
        const bytes =
          kind === 'host'
            ? await window.__HOST__.fs.readFile(file)
            : new Uint8Array(await (await fetch(url, { cache: 'no-store' })).arrayBuffer());
        const ms = performance.now() - t0;
        const hash = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
          .map((b) => b.toString(16).padStart(2, '0'))
          .join('');
        return { ms, length: bytes.length, hash };
      },
      kind,
      file,
      url,
    );

  const times = { host: [], fetch: [] };
  // One warm-up of each, then alternate so that both see the same machine load.
  for (let i = 0; i <= RUNS; i++) {
    for (const kind of i % 2 ? ['host', 'fetch'] : ['fetch', 'host']) {
      const r = await measure(kind);
      if (r.length !== SIZE || r.hash !== digest) throw new Error(`${kind}: the bytes differ`);
      if (i > 0) times[kind].push(r.ms);
    }
  }
  const host = median(times.host);
  const loopback = median(times.fetch);
  const mib = SIZE / (1024 * 1024);
  console.log(`fs.readFile of ${mib} MiB through the page API: median ${host.toFixed(0)} ms ` +
              `(${(mib / (host / 1000)).toFixed(0)} MiB/s) over ${RUNS} runs`);
  console.log(`fetch() of the same file from loopback HTTP: median ${loopback.toFixed(0)} ms ` +
              `(${(mib / (loopback / 1000)).toFixed(0)} MiB/s)`);
  console.log(`host speed / loopback speed: ${(loopback / host).toFixed(2)} (aim: at least 0.95)`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
