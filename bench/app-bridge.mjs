// Runs by bench/app-bridge.sh. Starts the test build on the stand-in backend with plug-in apps
// whose page only loads the SDK and says hello at once, and measures, inside the program:
//   - the handshake (frame navigation start to `ready()`) with 1 plug-in and with 20;
//   - 300 trivial calls to the app's echo route through the bridge (3 frames, 10 in flight in
//     each) against the start page making the same requests itself;
//   - one 20 MB `http.upload` against the start page posting the same form, with the peak
//     memory the program's processes gained meanwhile.
// Prints p50/p95, the ratios and the aims.

import fs from 'node:fs';
import { startHost, signInHost, waitFor } from '../tests/host/lib/host-harness.js';
import { TEST_CONTROL } from '../tests/web/lib/client-page.js';

const CALLS_PER_FRAME = 100;
const IN_FLIGHT = 10;
const FRAMES = 3;
const UPLOAD_BYTES = 20 * 1024 * 1024;
const ROUNDS = Number(process.env.ORVEL_BENCH_RUNS || 5);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => quantile(xs, 0.5);
const ms = (x) => `${x.toFixed(1)} ms`;

// An app page that starts its SDK at load and notes when the handshake ended.
const APP_PAGE = `<!DOCTYPE html><meta charset="utf-8"><script src="/_sdk/orvel-app.js"></script><script>
  window.app = new OrvelApp(location.hash.slice('#plugin='.length));
  app.ready().then(() => (window.readyAt = performance.now()));
</script>`;
const benchPlugins = (n) =>
  Array.from({ length: n }, (_, i) => ({ name: `bench${i + 1}`, displayName: `Bench ${i + 1}`, builtin: true, enabled: true, window: { label: `B${i + 1}` } }));

// The resident memory of the program and the engine's processes, in bytes.
function programRss() {
  let total = 0;
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (!/^(orvel-desktop|WebKitWebProces|WebKitNetworkPr)/.test(comm)) continue;
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch {
      // The process ended meanwhile.
    }
  }
  return total;
}

const cleanups = [];
const context = { after: (fn) => cleanups.push(fn) };

try {
  const { session, backend } = await startHost(context);
  // Served ahead of the stand-in's own page route, with the same framing rule.
  backend.ctx.router.routes.unshift({
    method: 'GET',
    segs: ['plugin', ':name', 'panel', '*'],
    handler: (req, res) => {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': `frame-ancestors app://localhost http://${req.headers.host}`,
      });
      res.end(APP_PAGE);
    },
  });

  const frameOf = (name) => session.command('POST', '/element', { using: 'css selector', value: `#win-plugin-${name} iframe` });
  const inFrame = async (name, fn, ...args) => {
    await session.command('POST', '/frame', { id: await frameOf(name) });
    try {
      return await session.executeAsync(fn, ...args);
    } finally {
      await session.command('POST', '/frame/parent', {});
    }
  };
  // Signs in again with `n` plug-ins listed and answers every frame's handshake time.
  const handshakes = async (n) => {
    await fetch(`${backend.url}/__test/plugins`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...TEST_CONTROL }, body: JSON.stringify(benchPlugins(n)) });
    await signInHost(session, backend, 'alice', 'bench-bridge');
    await waitFor(() => session.execute((n) => document.querySelectorAll('.plugin-panel-iframe').length === n, n), 'the app frames', 60000);
    const times = [];
    for (let i = 1; i <= n; i++) {
      times.push(await waitFor(() => inFrame(`bench${i}`, () => window.readyAt), `bench${i} ready`, 30000));
    }
    return times;
  };

  const one = [];
  const twenty = [];
  for (let r = 0; r < ROUNDS; r++) {
    one.push(...(await handshakes(1)));
    twenty.push(Math.max(...(await handshakes(20))));
  }

  // The calls: each frame runs its share with IN_FLIGHT at a time, all frames at once. The
  // script starts the run and returns; the results are collected afterwards.
  const startCalls = (calls, inFlight) => {
    window.latencies = null;
    const latencies = [];
    let next = 0;
    const worker = async () => {
      while (next < calls) {
        next++;
        const t0 = performance.now();
        const r = await app.http.fetch('echo', { method: 'POST', body: { n: next } });
        if (r.status !== 200) throw new Error(`status ${r.status}`);
        latencies.push(performance.now() - t0);
      }
    };
    Promise.all(Array.from({ length: inFlight }, worker)).then(
      () => (window.latencies = latencies),
      (e) => (window.latencies = String(e)),
    );
  };
  const bridgeRound = async () => {
    for (let i = 1; i <= FRAMES; i++) await inFrame(`bench${i}`, startCalls, CALLS_PER_FRAME, IN_FLIGHT);
    const all = [];
    for (let i = 1; i <= FRAMES; i++) {
      const l = await waitFor(() => inFrame(`bench${i}`, () => window.latencies), `bench${i} calls`, 120000);
      if (!Array.isArray(l)) throw new Error(`bench${i}: ${l}`);
      all.push(...l);
    }
    return all;
  };
  const directRound = () =>
    session.executeAsync(async (calls, api) => {
      const token = localStorage.getItem('orvel_access_token');
      const latencies = [];
      const frame = async (name) => {
        let next = 0;
        const worker = async () => {
          while (next < calls.perFrame) {
            next++;
            const t0 = performance.now();
            const r = await fetch(`${api}/plugin/${name}/api/echo`, {
              method: 'POST',
              headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
              body: JSON.stringify({ n: next }),
            });
            await r.json();
            latencies.push(performance.now() - t0);
          }
        };
        await Promise.all(Array.from({ length: calls.inFlight }, worker));
      };
      await Promise.all(Array.from({ length: calls.frames }, (_, i) => frame(`bench${i + 1}`)));
      return latencies;
    }, { perFrame: CALLS_PER_FRAME, inFlight: IN_FLIGHT, frames: FRAMES }, backend.url);

  const bridge = [];
  const direct = [];
  for (let r = 0; r <= ROUNDS; r++) {
    // The first round of each warms up and is not counted.
    const b = await bridgeRound();
    const d = await directRound();
    if (r > 0) {
      bridge.push(...b);
      direct.push(...d);
    }
  }

  // The upload, sampled for memory every 20 ms while it runs.
  const sampled = async (run) => {
    const base = programRss();
    let peak = base;
    const timer = setInterval(() => (peak = Math.max(peak, programRss())), 20);
    try {
      const t = await run();
      return { ms: t, gained: peak - base };
    } finally {
      clearInterval(timer);
    }
  };
  const uploadThroughBridge = () =>
    inFrame('bench1', async (size) => {
      const file = new File([new Uint8Array(size).fill(7)], 'big.bin', { type: 'application/octet-stream' });
      const t0 = performance.now();
      const r = await app.http.upload('files', [{ file }], { note: 'x' });
      if (r.status !== 200 || r.data.parts[0].size !== size) throw new Error(`upload: ${r.status}`);
      return performance.now() - t0;
    }, UPLOAD_BYTES);
  const uploadDirect = () =>
    session.executeAsync(async (size, api) => {
      const form = new FormData();
      form.append('file', new File([new Uint8Array(size).fill(7)], 'big.bin', { type: 'application/octet-stream' }));
      form.append('note', 'x');
      const t0 = performance.now();
      const r = await fetch(`${api}/plugin/bench1/api/files`, { method: 'POST', headers: { Authorization: `Bearer ${localStorage.getItem('orvel_access_token')}` }, body: form });
      const j = await r.json();
      if (j.parts[0].size !== size) throw new Error('upload differs');
      return performance.now() - t0;
    }, UPLOAD_BYTES, backend.url);
  const up = { bridge: [], direct: [], gained: [], directGained: [] };
  for (let r = 0; r < 3; r++) {
    const b = await sampled(uploadThroughBridge);
    up.bridge.push(b.ms);
    up.gained.push(b.gained);
    const d = await sampled(uploadDirect);
    up.direct.push(d.ms);
    up.directGained.push(d.gained);
  }

  const mib = (b) => `${(b / (1024 * 1024)).toFixed(0)} MiB`;
  console.log(`handshake, 1 plug-in: median ${ms(median(one))} over ${one.length}`);
  console.log(`handshake, 20 plug-ins (the last of 20 ready): median ${ms(median(twenty))} over ${twenty.length}`);
  console.log(`  ratio 20 / 1: ${(median(twenty) / median(one)).toFixed(2)} (aim: at most 2)`);
  console.log(`calls through the bridge (${FRAMES} frames x ${IN_FLIGHT} in flight, ${bridge.length} calls): p50 ${ms(median(bridge))}, p95 ${ms(quantile(bridge, 0.95))}`);
  console.log(`the same requests from the page itself: p50 ${ms(median(direct))}, p95 ${ms(quantile(direct, 0.95))}`);
  console.log(`  p50 ratio: ${(median(bridge) / median(direct)).toFixed(2)} (aim: at most 2)`);
  console.log(`upload of ${mib(UPLOAD_BYTES)} through the bridge: median ${ms(median(up.bridge))}; from the page: ${ms(median(up.direct))}`);
  console.log(`  ratio: ${(median(up.bridge) / median(up.direct)).toFixed(2)} (aim: at most 1.5)`);
  console.log(`  memory gained during the bridge's upload: peak ${mib(Math.max(...up.gained))} = ${(Math.max(...up.gained) / UPLOAD_BYTES).toFixed(1)} x the file (aim: under 3); ` +
              `from the page: peak ${mib(Math.max(...up.directGained))}`);
  console.log('  (both make the file in memory first; the bridge also reads it whole in the frame, as the protocol sends bytes)');
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
