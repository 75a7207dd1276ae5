// Helpers for the folder-sync tests of the real program: signing a member in through stored
// tokens, the stand-in's synced space and request log, local files, and waiting for the
// engine's committed reconcile.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createBackend } from '../../../backend/server.js';
import { startHost, waitFor, tempHome, TEST_PORT } from './host-harness.js';
import { api, control, login } from '../../web/lib/client-page.js';

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The real program on a temporary home, with the named folders of that home (not made).
async function startSyncHost(t, ...names) {
  const host = await startHost(t);
  const HOME = host.home.env.HOME;
  return { host, backend: host.backend, session: host.session, HOME, folders: names.map((n) => path.join(HOME, n)) };
}

// One backend and one home for every start of the program in a test; the sync folder is
// Sync in that home (made).
async function acrossRestarts(t) {
  const backend = await createBackend({ port: TEST_PORT, testControl: true });
  const home = tempHome();
  t.after(async () => {
    await backend.close();
    fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 5 });
  });
  const folder = path.join(home.env.HOME, 'Sync');
  fs.mkdirSync(folder);
  return { backend, home, folder, start: () => startHost(t, { home, backend }) };
}

// Stores the member's tokens (and the sync folder, when given) and reloads the built-in page,
// which then boots signed in.
async function openAs(host, username, password, folder) {
  const tokens = await login(host.backend, username, password);
  await host.session.execute(
    (access, refresh, dir) => {
      localStorage.setItem('orvel_access_token', access);
      localStorage.setItem('orvel_refresh_token', refresh);
      if (dir) localStorage.setItem('orvel-sync-folder', dir);
    },
    tokens.accessToken,
    tokens.refreshToken,
    folder || '',
  );
  await host.session.navigate('app://localhost/index.html');
  return tokens;
}

function syncState(session) {
  return session.execute(() => JSON.parse(localStorage.getItem('orvel-sync-state') || 'null'));
}

// Waits for a committed reconcile newer than `after` (a last sync timestamp).
async function committed(session, after = 0, what = 'a committed reconcile', timeoutMs = 60000) {
  return waitFor(
    async () => {
      const s = await syncState(session);
      return s && s.lastSyncTimestamp > after && s;
    },
    what,
    timeoutMs,
  );
}

async function tree(backend, username) {
  const r = await control(backend, `sync/tree?username=${username}`, null);
  if (r.status !== 200) throw new Error(`tree ${r.status}`);
  return r.body;
}

async function put(backend, username, p, text, extra = {}) {
  const r = await control(backend, 'sync/put', { username, path: p, text, ...extra });
  if (r.status !== 200) throw new Error(`put ${p}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}

async function syncRequests(backend) {
  const log = (await api(backend, '/__test/requests')).body;
  return log.filter((r) => r.path.startsWith('/sync/'));
}

// The relative paths the engine uploaded (decoded), optionally only those sent after `since`.
async function uploadedPaths(backend, since = 0) {
  return (await syncRequests(backend))
    .filter((r) => r.path === '/sync/upload' && r.time >= since)
    .map((r) => decodeURIComponent(r.headers['x-sync-path']));
}

// Records the notices the page is asked to show (those already on show too: they stay for 3 s
// or more), each with the text and the classes its card shows. The notices are taken where
// they are asked for, not from the cards: a card that takes several notices in one frame shows
// only the newest. Returns a function that gives the texts and classes recorded so far.
async function recordBanners(session) {
  await session.executeAsync(async () => {
    window.__banners = [];
    document.querySelectorAll('.ui-banner').forEach((n) => window.__banners.push({ text: n.textContent, cls: n.className }));
    const core = await import('/js/os-core.js');
    await core.whenReady();
    const notification = core.getNotification();
    if (notification.__recorded) return;
    const show = notification.showBanner;
    notification.__recorded = true;
    notification.showBanner = (opts = {}) => {
      const o = opts || {};
      const cls = ['ui-banner', `ui-banner--${o.type || 'system'}`];
      if (o.severity) cls.push(`ui-banner--${o.severity}`);
      else if (o.urgent) cls.push('ui-banner--critical');
      const text = [o.title, o.subtitle, o.description].filter((t) => t !== undefined && t !== null).join('');
      window.__banners.push({ text, cls: cls.join(' ') });
      return show(opts);
    };
  });
  return () => session.execute(() => window.__banners || []);
}

function write(root, rel, data) {
  const file = path.join(root, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function read(root, rel) {
  try {
    return fs.readFileSync(path.join(root, rel), 'utf8');
  } catch {
    return null;
  }
}

// Every file and link below `root` (relative path -> content, or "-> target" for a link).
function snapshot(root, skip = []) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (skip.includes(full)) continue;
      const rel = path.relative(root, full);
      if (e.isSymbolicLink()) out[rel] = '-> ' + fs.readlinkSync(full);
      else if (e.isDirectory()) walk(full);
      else out[rel] = fs.readFileSync(full, 'utf8');
    }
  };
  walk(root);
  return out;
}

export { sha, startSyncHost, acrossRestarts, openAs, syncState, committed, tree, put, syncRequests, uploadedPaths, recordBanners, write, read, snapshot, control };
