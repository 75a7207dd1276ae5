// Runs by bench/sync.sh. For each set of files: starts the test build on a fresh stand-in
// backend, signs the page in, fills the member's synced space, then
//   1. curl downloads every file one after the other (one process, one connection, the files
//      in sequence) into a scratch folder: the baseline;
//   2. once the page has finished booting, the page's sync engine reconciles a fresh local
//      folder (the folder change that the explorer or the settings window sends), timed until
//      its commit has been answered, while the web process's resident set is sampled;
//   3. the floors: the page itself fetches every file with the engine's headers and token,
//      one after the other and then as many at a time as the engine moves, reads each body and
//      writes nothing. What the engine's own requests cost, whatever it does with the bytes.
//      Each URL carries an extra query parameter, so that neither floor nor the engine's
//      reconcile answers another's CORS preflights from the cache;
//   4. curl again, so that both halves see the same warm server;
//   5. a few local saves, each timed from the write until the server has stored that file.
// Every downloaded file is checked against the server's content. Prints the times, the ratios
// to the mean curl time, the connections the engine's downloads opened, and the memory figures.
//
// Then, in one program with 5,000 files in the synced space: ten conversation switches with
// the sync off, ten with the folder synced (after its first reconcile has settled), ten with
// it off again. A switch re-points the session stream; with the sync on it costs the engine
// one manifest request and no scan of the folder. Prints the times and on / off.

import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { startHost, waitFor, BACKEND_URL } from '../tests/host/lib/host-harness.js';
import { TEST_CONTROL } from '../tests/web/lib/client-page.js';
import { descendants } from '../tests/host/lib/process-tree.js';

const SAVES = Number(process.env.ORVEL_BENCH_SAVES || 5);
const RECONCILE_TIMEOUT_MS = 15 * 60 * 1000;
const SAMPLE_MS = 100;
// The engine's transfers under way at once (js/sync-engine.js).
const TRANSFERS_AT_ONCE = 6;
const MiB = 1024 * 1024;

// Two of the stand-in's seeded conversations of alice, opened in turn.
const SWITCH_BETWEEN = ['ses_demo_quick_start', 'ses_demo_weekly_report'];

const SETS = [
  { label: '5,000 files of 10 KB', count: 5000, size: 10 * 1024, aim: 3, name: (i) => `d${String(Math.floor(i / 100)).padStart(2, '0')}/f${i}.bin` },
  { label: '10 files of 20 MB', count: 10, size: 20 * MiB, aim: 1.5, name: (i) => `video-${i}.bin` },
];

const run = promisify(execFile);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const secs = (ms) => (ms / 1000).toFixed(2) + ' s';

async function post(p, body, token) {
  const headers = { 'Content-Type': 'application/json', ...(p.startsWith('/__test/') ? TEST_CONTROL : {}) };
  if (token) headers.Authorization = 'Bearer ' + token;
  const r = await fetch(BACKEND_URL + p, { method: 'POST', headers, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`${p}: ${r.status} ${await r.text()}`);
  return r.json();
}

// Resident set of the page's web process(es) below this process, in KiB: the largest one.
function webProcessRssKiB() {
  let peak = 0;
  for (const pid of descendants(process.pid)) {
    try {
      // comm is cut at 15 characters; the command line names the executable in full.
      const argv0 = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      if (path.basename(argv0) !== 'WebKitWebProcess') continue;
      const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
      if (m) peak = Math.max(peak, Number(m[1]));
    } catch {
      // the process ended between the listing and the read
    }
  }
  return peak;
}

function sampler() {
  let peak = webProcessRssKiB();
  const timer = setInterval(() => (peak = Math.max(peak, webProcessRssKiB())), SAMPLE_MS);
  return () => {
    clearInterval(timer);
    return Math.max(peak, webProcessRssKiB());
  };
}

// Every file of `expected` ({relativePath: hash}) lies under dir with that content.
function verify(dir, expected, who) {
  for (const [rel, hash] of Object.entries(expected)) {
    const file = path.join(dir, rel);
    if (!fs.existsSync(file)) throw new Error(`${who}: ${rel} is missing`);
    if (sha(fs.readFileSync(file)) !== hash) throw new Error(`${who}: ${rel} differs from the server's copy`);
  }
}

async function curlAll(names, token, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  const q = (s) => '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
  const lines = [`header = ${q('Authorization: Bearer ' + token)}`, `header = ${q('X-Orvel-Client: desktop')}`];
  for (const rel of names) {
    lines.push(`url = ${q(`${BACKEND_URL}/sync/download?path=${encodeURIComponent(rel)}`)}`);
    lines.push(`output = ${q(path.join(dir, rel))}`);
  }
  const config = dir + '.curlrc';
  fs.writeFileSync(config, lines.join('\n') + '\n');
  const t0 = now();
  await run('curl', ['--silent', '--show-error', '--fail', '--create-dirs', '--config', config], { maxBuffer: 16 * MiB });
  const ms = now() - t0;
  fs.rmSync(config);
  return ms;
}

// The page fetches every file as the engine does (its headers, the registry's fetch with the
// token), `atOnce` at a time, and reads each body; returns the page's own time in
// milliseconds. Runs in the background of the page and is polled, so that no single script
// call has to last as long as the whole run.
async function pageFetchAll(session, names, expectedBytes, atOnce = 1) {
  await session.executeAsync(async (names, atOnce) => {
    const core = await import('/js/os-core.js');
    const base = window.ORVEL_API_URL || location.origin;
    window.__benchFloor = null;
    (async () => {
      const t0 = performance.now();
      let bytes = 0;
      let next = 0;
      const lane = async () => {
        while (next < names.length) {
          const rel = names[next++];
          const url = `${base}/sync/download?path=${encodeURIComponent(rel)}&floor=${atOnce}`;
          const r = await core.fetchWithAuth(url, { headers: { 'X-Orvel-Client': 'desktop' } });
          if (!r.ok) throw new Error(`floor: ${rel} answered ${r.status}`);
          const n = (await r.arrayBuffer()).byteLength;
          bytes += n;
        }
      };
      await Promise.all(Array.from({ length: atOnce }, lane));
      window.__benchFloor = { ms: performance.now() - t0, bytes };
    })().catch((err) => (window.__benchFloor = { error: String(err && err.message ? err.message : err) }));
  }, names, atOnce);
  const floor = await waitFor(
    async () => {
      await new Promise((r) => setTimeout(r, 450)); // a gentle poll: the page is being timed
      return session.execute(() => window.__benchFloor);
    },
    'the floor run',
    RECONCILE_TIMEOUT_MS,
  );
  if (floor.error) throw new Error(floor.error);
  if (floor.bytes !== expectedBytes) throw new Error(`floor: ${floor.bytes} bytes read, ${expectedBytes} served`);
  return floor.ms;
}

// Calls fn(relativePath, status) when the server has answered an upload.
function onUploads(server, fn) {
  const listener = (req, res) => {
    if (req.method !== 'POST' || !req.url.startsWith('/sync/upload')) return;
    const rel = decodeURIComponent(String(req.headers['x-sync-path'] || ''));
    res.on('finish', () => fn(rel, res.statusCode));
  };
  server.on('request', listener);
  return () => server.off('request', listener);
}

// The member's synced space, with random content; gives {relativePath: hash}.
async function fillSpace(set) {
  const expected = {};
  for (let i = 0; i < set.count; i++) {
    const data = crypto.randomBytes(set.size);
    const rel = set.name(i);
    expected[rel] = sha(data);
    await post('/__test/sync/put', { username: 'alice', path: rel, base64: data.toString('base64'), notify: false });
  }
  return expected;
}

// The page signed in as alice with no sync folder, with the registry ready.
async function signIn(session, login) {
  await session.execute(
    (access, refresh) => {
      localStorage.setItem('orvel_access_token', access);
      localStorage.setItem('orvel_refresh_token', refresh);
      localStorage.removeItem('orvel-sync-folder');
      localStorage.removeItem('orvel-sync-state');
    },
    login.accessToken,
    login.refreshToken,
  );
  await session.navigate(await session.url());
  await waitFor(
    () => session.executeAsync(async () => {
      const core = await import('/js/os-core.js');
      await core.whenReady();
      await import('/js/sync-engine.js');
      return true;
    }),
    'the signed-in page',
    60000,
  );
}

// Waits until the page has finished booting: its conversation list drawn, and no request to
// the backend (the event streams aside) under way or made for a second. A member picks a sync
// folder on such a page, and the floors run on one, so the engine's first reconcile is timed
// from the same state and its memory counted from what the settled page holds.
async function bootedPage(session, server) {
  await waitFor(
    () => session.execute(() => !!document.querySelector('.conversation-item')),
    'the conversation list',
    60000,
  );
  let inFlight = 0;
  let last = now();
  const listener = (req, res) => {
    if (req.url.startsWith('/events')) return;
    inFlight += 1;
    last = now();
    res.on('close', () => {
      inFlight -= 1;
      last = now();
    });
  };
  server.on('request', listener);
  try {
    await waitFor(
      async () => {
        await new Promise((r) => setTimeout(r, 100));
        return inFlight === 0 && now() - last >= 1000 && (await session.execute(() => document.readyState)) === 'complete';
      },
      'the page to settle',
      60000,
    );
  } finally {
    server.off('request', listener);
  }
}

// Waits until the engine has nothing left to send.
function settled(session) {
  return waitFor(
    () => session.executeAsync(async () => (await import('/js/sync-engine.js')).getDirtyFiles().size === 0),
    'the engine to settle',
    RECONCILE_TIMEOUT_MS,
  );
}

// Points the engine at a folder, or stops it with none (the folder change the explorer or the
// settings window sends).
function setSyncFolder(session, folder) {
  return session.execute((p) => {
    window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: p } }));
  }, folder);
}

async function benchSet(set) {
  const cleanups = [];
  const context = { after: (fn) => cleanups.push(fn) };
  try {
    const { session, backend, home } = await startHost(context);
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-bench-curl-'));
    cleanups.push(() => fs.rmSync(scratch, { recursive: true, force: true }));

    const expected = await fillSpace(set);
    const names = Object.keys(expected);

    const login = await post('/auth/login', { username: 'alice', password: 'alice1234' });
    const curlBefore = await curlAll(names, login.accessToken, path.join(scratch, 'before'));
    verify(path.join(scratch, 'before'), expected, 'curl');

    await signIn(session, login);
    await bootedPage(session, backend.server);

    // The engine's first reconcile of a fresh folder, until its commit is answered.
    const folder = path.join(home.env.HOME, 'Sync');
    fs.mkdirSync(folder);
    let committed = null;
    let downloads = 0;
    const watch = (req, res) => {
      // GETs only: each download of the page is preceded by its CORS preflight.
      if (req.method === 'GET' && req.url.startsWith('/sync/download')) downloads += 1;
      if (req.method === 'POST' && req.url.startsWith('/sync/commit')) res.on('finish', () => (committed = now()));
    };
    backend.server.on('request', watch);
    // Connections opened while the engine works: a download whose preflight ends its
    // connection opens a new one for every file.
    let connections = 0;
    const opened = () => (connections += 1);
    backend.server.on('connection', opened);
    const idleKiB = webProcessRssKiB();
    const stopSampling = sampler();
    const t0 = now();
    await setSyncFolder(session, folder);
    await waitFor(() => committed, 'the reconcile to commit', RECONCILE_TIMEOUT_MS);
    const engineMs = committed - t0;
    const peakKiB = stopSampling();
    backend.server.off('request', watch);
    backend.server.off('connection', opened);
    verify(folder, expected, 'the sync engine');

    // The floor starts once the engine is quiet: its own writes come back from the watch as
    // changes to look at, 2 s after each write.
    await settled(session);
    const floorMs = await pageFetchAll(session, names, set.count * set.size);
    const floorAtOnceMs = await pageFetchAll(session, names, set.count * set.size, TRANSFERS_AT_ONCE);

    const curlAfter = await curlAll(names, login.accessToken, path.join(scratch, 'after'));
    verify(path.join(scratch, 'after'), expected, 'curl');
    const curlMs = (curlBefore + curlAfter) / 2;

    // Local saves with the watcher running: from the write until the upload is stored.
    const saves = [];
    for (let i = 0; i < SAVES; i++) {
      const rel = `saved-${i}.txt`;
      let stored = null;
      const stop = onUploads(backend.server, (p, status) => {
        if (p === rel && status === 200) stored = now();
      });
      const s0 = now();
      fs.writeFileSync(path.join(folder, rel), `save ${i} ${crypto.randomUUID()}\n`);
      await waitFor(() => stored, `the server to store ${rel}`, 30000);
      stop();
      saves.push(stored - s0);
    }

    console.log(`${set.label}:`);
    console.log(`  curl, one file after the other: ${secs(curlBefore)} before, ${secs(curlAfter)} after (mean ${secs(curlMs)})`);
    console.log(`  sync engine, first reconcile:   ${secs(engineMs)} (${downloads} downloads on ${connections} new connections)`);
    console.log(`  engine / curl: ${(engineMs / curlMs).toFixed(2)} (aim: at most ${set.aim.toFixed(2)})`);
    console.log(`  floor, the page fetching each file in turn: ${secs(floorMs)}; floor / curl: ${(floorMs / curlMs).toFixed(2)}, ` +
                `engine / floor: ${(engineMs / floorMs).toFixed(2)}`);
    console.log(`  floor, the page fetching ${TRANSFERS_AT_ONCE} files at a time as the engine does: ${secs(floorAtOnceMs)}; ` +
                `floor / curl: ${(floorAtOnceMs / curlMs).toFixed(2)}, engine / floor: ${(engineMs / floorAtOnceMs).toFixed(2)}`);
    console.log(`  web process resident set: ${(idleKiB / 1024).toFixed(0)} MiB idle, ` +
                `peak ${(peakKiB / 1024).toFixed(0)} MiB during the reconcile (+${((peakKiB - idleKiB) / 1024).toFixed(0)} MiB)`);
    console.log(`  local save to stored on the server: median ${secs(median(saves))}, ` +
                `min ${secs(Math.min(...saves))}, max ${secs(Math.max(...saves))} over ${SAVES} saves`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

// Ten conversation switches (or `count`), each from the click on the list item until the page has asked
// for what the re-pointed stream's `connected` starts (the conversation's catch-up, and with
// the sync on the engine's manifest), every request it made has been answered, and the page
// answers a script. Gives each switch's time and the sync requests seen.
let switches = 0;

async function tenSwitches(session, server, syncOn, count = 10) {
  let inFlight = 0;
  let seen = [];
  const sync = [];
  const listener = (req, res) => {
    if (req.url.startsWith('/events')) return;
    inFlight += 1;
    seen.push(req.url);
    if (req.url.startsWith('/sync/')) sync.push(`${req.method} ${req.url.split('?')[0]}`);
    res.on('close', () => (inFlight -= 1));
  };
  server.on('request', listener);
  const times = [];
  for (let i = 0; i < count; i++) {
    const t0 = now();
    // Each switch opens the conversation that is not open.
    const id = SWITCH_BETWEEN[switches++ % 2];
    const catchUp = `/conversations/${encodeURIComponent(id)}/messages?after=`;
    seen = [];
    await session.execute((cid) => document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`).click(), id);
    // The backend's side is looked at in this process, often; the page once it is done.
    const done = () =>
      inFlight === 0 && seen.some((u) => u.startsWith(catchUp)) && (!syncOn || seen.some((u) => u.startsWith('/sync/manifest')));
    const end = Date.now() + 60000;
    while (!done()) {
      if (Date.now() > end) throw new Error(`timed out waiting for the switch to ${id}`);
      await new Promise((r) => setTimeout(r, 2));
    }
    await session.execute(() => true);
    times.push(now() - t0);
  }
  server.off('request', listener);
  return { times, ms: times.reduce((a, b) => a + b, 0), sync };
}

// Conversation switches with a synced folder of 5,000 files against the same switches with
// the sync off, in one program: off, on (after the first reconcile has settled), off again.
async function benchSwitches(set) {
  const cleanups = [];
  const context = { after: (fn) => cleanups.push(fn) };
  try {
    const { session, backend, home } = await startHost(context);
    await fillSpace(set);
    const login = await post('/auth/login', { username: 'alice', password: 'alice1234' });
    await signIn(session, login);
    await waitFor(
      () => session.execute((ids) => ids.every((id) => document.querySelector(`.conversation-item[data-conversation-id="${id}"]`)), SWITCH_BETWEEN),
      'the conversation list',
      60000,
    );
    // Both conversations loaded once before anything is timed.
    await tenSwitches(session, backend.server, false, 2);
    const off1 = await tenSwitches(session, backend.server, false);
    const folder = path.join(home.env.HOME, 'Sync');
    fs.mkdirSync(folder);
    await setSyncFolder(session, folder);
    await waitFor(
      () => session.execute(() => JSON.parse(localStorage.getItem('orvel-sync-state') || '{}').lastSyncTimestamp > 0),
      'the first reconcile',
      RECONCILE_TIMEOUT_MS,
    );
    await settled(session);
    const files = fs.readdirSync(folder, { recursive: true }).filter((n) => fs.statSync(path.join(folder, n)).isFile()).length;
    if (files !== set.count) throw new Error(`the folder holds ${files} files, the server ${set.count}`);
    // The server chooses whether a manifest lists every file or only those changed since the
    // last commit: both are timed.
    const on = await tenSwitches(session, backend.server, true);
    await post('/__test/sync/config', { manifest: 'incremental' });
    const onIncremental = await tenSwitches(session, backend.server, true);
    await post('/__test/sync/config', { manifest: 'full' });
    await setSyncFolder(session, '');
    const off2 = await tenSwitches(session, backend.server, false);
    const offMs = (off1.ms + off2.ms) / 2;
    // The median switch as well: on a busy machine one slow switch moves a total a lot.
    const offMedian = median([...off1.times, ...off2.times]);
    const ms = (x) => x.toFixed(0) + ' ms';

    console.log(`ten conversation switches, ${set.label} synced:`);
    console.log(`  sync off: ${secs(off1.ms)} before, ${secs(off2.ms)} after (mean ${secs(offMs)}); median switch ${ms(offMedian)}`);
    for (const [label, run] of [['sync on, every file listed', on], ['sync on, changes listed', onIncremental]]) {
      const asked = [...new Set(run.sync)].join(', ') || 'none';
      const onMedian = median(run.times);
      console.log(`  ${label}: ${secs(run.ms)}; median switch ${ms(onMedian)}; sync requests: ${run.sync.length} (${asked})`);
      console.log(`    on / off: ${(run.ms / offMs).toFixed(2)} in total, ${(onMedian / offMedian).toFixed(2)} by the median switch (aim: at most 1.10)`);
    }
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

// ORVEL_BENCH_ONLY=switches runs the conversation switches alone; =small or =large one set
// alone, without the switches.
const only = process.env.ORVEL_BENCH_ONLY || '';
const chosen = { small: [SETS[0]], large: [SETS[1]], switches: [] }[only] || SETS;
for (const set of chosen) await benchSet(set);
if (only === '' || only === 'switches') await benchSwitches(SETS[0]);
