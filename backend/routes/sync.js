// Folder sync and workspace files of the stand-in backend. Each member has a workspace of real
// files under a temporary directory; its folder `synced/` is the synced space that the desktop
// client keeps in step with a local folder through the /sync/ endpoints:
//
//   POST /sync/manifest   {lastSyncTimestamp} or {}  -> {files:[{relativePath, mtime}],
//                         tombstones:[{relativePath}]}
//   POST /sync/commit     -> {timestamp}, greater than every mtime and change time handed out
//   POST /sync/upload     raw body, X-Sync-Path = encodeURIComponent(relative path)
//                         -> {ok}; 507 over the quota
//
// The answers carry what the service gives its clients and nothing more: no size or content
// hash in the manifest, no time in the upload's answer. The sizes and hashes kept here serve
// the quota and the test controls only.
//   GET  /sync/download?path=<relative path>  -> the bytes; 404 when absent
//   POST /sync/delete     {path} -> {ok}; a folder path removes every file under it
//   GET  /sync/status     -> {usage, quota, usagePercent}
//   POST /sync/delete-all -> {ok}: empties the synced space, every removed file announced
//
// The rest of the member's workspace (listing, serving, the explorer's file operations) is the
// workspace module's; it tells this module when one of them changed the synced space.
//
// Bodies are streamed to and from disk; an upload lands in a hidden staging folder outside the
// workspaces and is renamed into place once complete, so a cut upload never replaces a file.
// Every change of a member's synced file (upload, delete, test control) is announced on that
// member's session stream as `sync.file-changed` {relativePath, action}.
//
// Test controls (loopback only, like the rest of /__test; members by `username`):
//   POST /__test/sync/put            {username, path, text?|base64?, mtime?, notify?}
//   POST /__test/sync/remove         {username, path, notify?}
//   GET  /__test/sync/tree?username= {files: {<path>: {size, mtime, hash}}, tombstones: [...]}
//   POST /__test/sync/config         {username?, quotaBytes?, manifest?: "full"|"incremental"}
//   POST /__test/sync/hostile        {username, files?: [raw paths], tombstones?: [raw paths]}
//   POST /__test/sync/stall-download {path, afterBytes, username?}
//   GET  /__test/sync/stalled        {held}: how many stalled downloads are still held open
//   POST /__test/sync/drop           {paths: [route paths]}: while listed, a request to one of
//                                    those routes loses its connection before any answer (a
//                                    network error for the client); an empty list ends it

import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { sendJson } from '../http-util.js';
import { walkTree } from '../workspace/walk.js';

const DEFAULT_QUOTA = 10 * 1024 ** 3;
const HOSTILE_BODY = Buffer.from('HOSTILE');
const SYNCED = 'synced';
const MAX_SEGMENT_BYTES = 255;
const WHOLE_READ_MAX = 256 * 1024;

// Per backend, outside ctx.state (the server wipes the state before the reset hooks run, and
// the directory and the held-open downloads of the old state must still be cleaned up then).
const roots = new WeakMap(); // ctx -> {dir, stalled: Set<res>}
const allDirs = new Set();
process.once('exit', () => {
  for (const dir of allDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function httpError(status, message) {
  return Object.assign(new Error(message), { status });
}

// A relative path from a client is used only when it names a place inside the synced space:
// "/"-separated, no empty, "." or ".." segment, not absolute, no drive letter, backslash,
// NUL or control character. Returns the reason it is refused, or null.
function refusePath(p) {
  if (typeof p !== 'string' || p === '') return 'path is empty';
  if (/[\u0000-\u001f\u007f]/.test(p)) return 'path holds a control character';
  if (p.includes('\\')) return 'path holds a backslash';
  if (p.startsWith('/')) return 'path is absolute';
  if (/^[A-Za-z]:/.test(p)) return 'path starts with a drive letter';
  for (const seg of p.split('/')) {
    if (seg === '') return 'path has an empty segment';
    if (seg === '.' || seg === '..') return 'path has a dot segment';
    if (Buffer.byteLength(seg) > MAX_SEGMENT_BYTES) return 'path segment too long';
  }
  return null;
}

function checkedPath(p) {
  const why = refusePath(p);
  if (why) throw httpError(400, why);
  return p;
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

function st(ctx) {
  return ctx.state.sync;
}

// The server's clock for mtimes, change times and commit timestamps: milliseconds, strictly
// increasing, and never behind a time a test control set.
function tick(ctx) {
  const s = st(ctx);
  s.clock = Math.max(Date.now(), s.clock + 1);
  return s.clock;
}

function member(ctx, userId) {
  const s = st(ctx);
  let m = s.members.get(userId);
  if (!m) {
    m = {
      files: new Map(), // relativePath -> {mtime, changedAt, size, hash}
      tombstones: new Map(), // relativePath -> deletedAt
      hostile: { files: [], tombstones: [] },
      reserved: 0, // bytes of uploads in progress
      quotaBytes: null,
      manifest: null,
      queue: Promise.resolve(),
    };
    s.members.set(userId, m);
  }
  return m;
}

// Runs fn after the member's earlier tree changes, so that the rename into place and the
// metadata of one change are never interleaved with another's.
function serial(m, fn) {
  const run = m.queue.then(fn, fn);
  m.queue = run.catch(() => {});
  return run;
}

function workspaceDir(ctx, userId) {
  return path.join(roots.get(ctx).dir, 'workspaces', userId);
}

function syncedDir(ctx, userId) {
  return path.join(workspaceDir(ctx, userId), SYNCED);
}

function stagingFile(ctx) {
  return path.join(roots.get(ctx).dir, 'staging', crypto.randomBytes(12).toString('hex'));
}

function quotaOf(ctx, m) {
  return m.quotaBytes ?? st(ctx).quotaBytes;
}

function usedBytes(m) {
  let n = m.reserved;
  for (const f of m.files.values()) n += f.size;
  return n;
}

function announce(ctx, userId, relativePath, action) {
  ctx.events?.publish({ event: 'sync.file-changed', data: { relativePath, action }, userId, kind: 'session' });
}

function fsStatus(err) {
  if (['ENOTDIR', 'EISDIR', 'EEXIST', 'ENOTEMPTY'].includes(err.code)) {
    return httpError(409, 'path collides with an existing file or folder');
  }
  if (err.code === 'ENAMETOOLONG') return httpError(400, 'path too long');
  return err;
}

// Moves a complete staged file to its place in the synced space and records it. Returns the
// record as the clients see it.
async function place(ctx, userId, rel, staged, { size, hash, mtime }) {
  const m = member(ctx, userId);
  return serial(m, async () => {
    const dest = path.join(syncedDir(ctx, userId), rel);
    try {
      await fsp.mkdir(path.dirname(dest), { recursive: true });
      await fsp.rename(staged, dest);
    } catch (err) {
      await fsp.rm(staged, { force: true });
      throw fsStatus(err);
    }
    const changedAt = tick(ctx);
    const rec = { mtime: mtime ?? changedAt, changedAt, size, hash };
    if (mtime !== undefined) st(ctx).clock = Math.max(st(ctx).clock, mtime);
    const action = m.files.has(rel) ? 'modified' : 'created';
    m.files.set(rel, rec);
    m.tombstones.delete(rel);
    return { action, entry: { relativePath: rel, mtime: rec.mtime, size, hash } };
  });
}

// Removes a file, or a folder with every file under it, from the synced space, leaving a
// tombstone for each removed file (for the path itself when nothing was there). Returns the
// tombstoned paths.
async function removePath(ctx, userId, rel) {
  const m = member(ctx, userId);
  return serial(m, async () => {
    const prefix = rel + '/';
    const gone = [...m.files.keys()].filter((p) => p === rel || p.startsWith(prefix));
    try {
      await fsp.rm(path.join(syncedDir(ctx, userId), rel), { recursive: true, force: true });
    } catch (err) {
      // A path under a file ("a.txt/b") names nothing: it is absent.
      if (err.code !== 'ENOTDIR') throw err;
    }
    if (gone.length === 0) gone.push(rel);
    const at = tick(ctx);
    for (const p of gone) {
      m.files.delete(p);
      m.tombstones.set(p, at);
    }
    return gone;
  });
}

// Streams a request body into a staging file, keeping its size and SHA-256. Passing `limit`
// bytes stops the writing with 507; the rest of the body is still read, so that the client
// receives the answer instead of a reset connection.
function receive(req, file, limit) {
  return new Promise((resolve, reject) => {
    const out = fs.createWriteStream(file);
    const hash = crypto.createHash('sha256');
    let size = 0;
    let failure = null;
    const fail = (err) => {
      if (failure) return;
      failure = err;
      out.destroy();
      // A write that fails after the whole body has arrived has no later request event.
      if (req.complete) reject(err);
      else req.resume();
    };
    req.on('data', (chunk) => {
      if (failure) return;
      size += chunk.length;
      if (size > limit) return fail(httpError(507, 'sync quota exceeded'));
      hash.update(chunk);
      if (!out.write(chunk)) {
        req.pause();
        out.once('drain', () => req.resume());
      }
    });
    req.on('end', () => {
      if (failure) return reject(failure);
      out.end();
      out.once('finish', () => resolve({ size, hash: hash.digest('hex') }));
    });
    req.on('error', (err) => fail(err));
    out.on('error', (err) => fail(err));
    req.on('close', () => {
      if (!req.complete) fail(httpError(400, 'upload cut short'));
      if (failure) reject(failure);
    });
  });
}

async function upload(ctx, who, req, res) {
  const raw = req.headers['x-sync-path'];
  if (typeof raw !== 'string' || raw === '') throw httpError(400, 'missing X-Sync-Path');
  let rel;
  try {
    rel = decodeURIComponent(raw);
  } catch {
    throw httpError(400, 'X-Sync-Path is not URL-encoded');
  }
  checkedPath(rel);
  const userId = who.user.id;
  const m = member(ctx, userId);
  const previous = m.files.get(rel)?.size || 0;
  const room = quotaOf(ctx, m) - usedBytes(m) + previous;
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > room) {
    req.resume(); // read the body away so the client sees the answer, not a reset
    throw httpError(507, 'sync quota exceeded');
  }
  const reserve = Number.isFinite(declared) ? declared : 0;
  m.reserved += reserve;
  const staged = stagingFile(ctx);
  let body;
  try {
    body = await receive(req, staged, Math.max(0, room));
  } catch (err) {
    await fsp.rm(staged, { force: true });
    throw err;
  } finally {
    m.reserved -= reserve;
  }
  const { action } = await place(ctx, userId, rel, staged, body);
  announce(ctx, userId, rel, action);
  sendJson(res, 200, { ok: true });
}

function fileStat(file) {
  try {
    const s = fs.statSync(file);
    return s.isFile() ? s : null;
  } catch {
    return null;
  }
}

// Streams a file; a stall (test control) sends only its first bytes and then holds the
// connection open until the client goes away or the backend resets.
function streamFile(ctx, res, file, size, headers, stallAfter) {
  const head = { 'Content-Length': size, 'Cache-Control': 'no-store', ...headers };
  if (stallAfter === undefined && size <= WHOLE_READ_MAX) {
    // Small files in one read and one write: the thread pool's round trips of an asynchronous
    // open, read and close cost several times more than reading the file itself.
    const body = fs.readFileSync(file);
    res.writeHead(200, { ...head, 'Content-Length': body.length });
    return res.end(body);
  }
  res.writeHead(200, head);
  if (stallAfter === undefined) {
    return pipeline(fs.createReadStream(file), res).catch(() => res.destroy());
  }
  const { stalled } = roots.get(ctx);
  stalled.add(res);
  res.on('close', () => stalled.delete(res));
  const end = Math.min(stallAfter, size);
  if (end === 0) return Promise.resolve();
  return new Promise((resolve) => {
    fs.createReadStream(file, { start: 0, end: end - 1 })
      .on('data', (c) => res.write(c))
      .on('end', resolve)
      .on('error', () => {
        res.destroy();
        resolve();
      });
  });
}

function takeStall(ctx, userId, rel) {
  const s = st(ctx);
  const i = s.stalls.findIndex((x) => x.path === rel && (!x.userId || x.userId === userId));
  if (i < 0) return undefined;
  return s.stalls.splice(i, 1)[0].afterBytes;
}

async function download(ctx, who, res, query) {
  const rel = query.get('path');
  if (rel === null) throw httpError(400, 'missing path');
  const m = member(ctx, who.user.id);
  if (m.hostile.files.includes(rel)) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': HOSTILE_BODY.length });
    return res.end(HOSTILE_BODY);
  }
  checkedPath(rel);
  const file = path.join(syncedDir(ctx, who.user.id), rel);
  const s = fileStat(file);
  if (!s) throw httpError(404, 'not found');
  await streamFile(ctx, res, file, s.size, { 'Content-Type': 'application/octet-stream' }, takeStall(ctx, who.user.id, rel));
}

const object = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

function manifest(ctx, who, body) {
  const since = object(body).lastSyncTimestamp ?? 0;
  if (typeof since !== 'number' || !Number.isFinite(since)) throw httpError(400, 'lastSyncTimestamp must be a number');
  const m = member(ctx, who.user.id);
  const mode = m.manifest || st(ctx).manifest;
  const files = [];
  for (const [relativePath, f] of m.files) {
    if (mode === 'incremental' && f.changedAt <= since) continue;
    files.push({ relativePath, mtime: f.mtime });
  }
  const tombstones = [];
  for (const [relativePath, deletedAt] of m.tombstones) {
    if (deletedAt > since) tombstones.push({ relativePath });
  }
  if (m.hostile.files.length || m.hostile.tombstones.length) {
    const now = tick(ctx);
    for (const relativePath of m.hostile.files) files.push({ relativePath, mtime: now });
    for (const relativePath of m.hostile.tombstones) tombstones.push({ relativePath });
  }
  return { files, tombstones };
}

// Writes a server file as the agent would (test control).
async function put(ctx, userId, rel, content, mtime) {
  const staged = stagingFile(ctx);
  await fsp.writeFile(staged, content);
  return place(ctx, userId, rel, staged, { size: content.length, hash: sha256(content), mtime });
}

// The files below a folder, as paths below `base`.
async function walk(dir, base) {
  return (await walkTree(dir, base)).filter((e) => !e.dir).map((e) => e.rel);
}

// The member's synced space as it lies on disk, with the recorded mtimes.
async function tree(ctx, userId) {
  const m = member(ctx, userId);
  const dir = syncedDir(ctx, userId);
  const files = {};
  for (const rel of (await walk(dir, '')).sort()) {
    const full = path.join(dir, rel);
    const s = await fsp.lstat(full);
    files[rel] = {
      size: s.size,
      mtime: m.files.get(rel)?.mtime ?? Math.floor(s.mtimeMs),
      hash: s.isFile() ? sha256(await fsp.readFile(full)) : null,
    };
  }
  return { files, tombstones: [...m.tombstones.keys()].sort() };
}

// Usage figures of the member's synced space.
function status(ctx, userId) {
  const m = member(ctx, userId);
  const usage = usedBytes(m);
  const quota = quotaOf(ctx, m);
  return { usage, quota, usagePercent: quota > 0 ? Math.round((usage / quota) * 1000) / 10 : 0 };
}

// Empties the synced space; returns every path it removed, each now a tombstone.
async function removeAll(ctx, userId) {
  const m = member(ctx, userId);
  return serial(m, async () => {
    const dir = syncedDir(ctx, userId);
    const gone = new Set([...m.files.keys(), ...(await walk(dir, ''))]);
    await fsp.rm(dir, { recursive: true, force: true });
    const at = tick(ctx);
    for (const p of gone) {
      m.files.delete(p);
      m.tombstones.set(p, at);
    }
    return [...gone];
  });
}

// Brings the records of `rel` (a file or folder of the synced space, "" for all of it) in line
// with the disk after the workspace module changed it, and announces each change.
async function refreshSynced(ctx, userId, rel) {
  const m = member(ctx, userId);
  const changes = await serial(m, async () => {
    const base = syncedDir(ctx, userId);
    const full = rel ? path.join(base, rel) : base;
    let onDisk = [];
    try {
      const s = await fsp.lstat(full);
      onDisk = s.isDirectory() ? await walk(full, rel) : s.isFile() ? [rel] : [];
    } catch {
      // Gone: every record under it is a deletion.
    }
    const out = [];
    const seen = new Set(onDisk);
    for (const p of onDisk) {
      const content = await fsp.readFile(path.join(base, p));
      const hash = sha256(content);
      const old = m.files.get(p);
      if (old && old.hash === hash) continue;
      const at = tick(ctx);
      m.files.set(p, { mtime: at, changedAt: at, size: content.length, hash });
      m.tombstones.delete(p);
      out.push([p, old ? 'modified' : 'created']);
    }
    const under = (p) => !rel || p === rel || p.startsWith(rel + '/');
    for (const p of [...m.files.keys()]) {
      if (!under(p) || seen.has(p)) continue;
      m.files.delete(p);
      m.tombstones.set(p, tick(ctx));
      out.push([p, 'deleted']);
    }
    return out;
  });
  for (const [p, action] of changes) announce(ctx, userId, p, action);
}

function register(router, ctx) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-stand-in-sync-'));
  allDirs.add(dir);
  roots.set(ctx, { dir, stalled: new Set() });
  // Tests look at the whole directory to see that nothing lands outside a member's tree.
  ctx.syncRoot = dir;
  ctx.addCorsHeader('X-Sync-Path');
  ctx.addCorsHeader('X-Orvel-Client');

  // Wraps a handler that needs the signed-in member; thrown errors with a status become
  // {error} answers (the server answers the rest with 500).
  const signedIn = (fn, opts) => async (req, res, extra) => {
    if (st(ctx).drops.has(extra.url.pathname)) {
      req.socket.destroy();
      return;
    }
    const who = ctx.auth.requireUser(req, res, extra.url, opts);
    if (!who) {
      req.resume();
      return;
    }
    await fn(who, req, res, extra);
  };

  router.post('/sync/manifest', signedIn(async (who, req, res, { body }) => {
    sendJson(res, 200, manifest(ctx, who, await body()));
  }));
  router.post('/sync/commit', signedIn(async (who, req, res) => {
    req.resume();
    sendJson(res, 200, { timestamp: tick(ctx) });
  }));
  router.post('/sync/upload', signedIn((who, req, res) => upload(ctx, who, req, res)));
  router.get('/sync/download', signedIn((who, req, res, { query }) => download(ctx, who, res, query)));
  router.post('/sync/delete', signedIn(async (who, req, res, { body }) => {
    const rel = checkedPath(object(await body()).path);
    for (const p of await removePath(ctx, who.user.id, rel)) announce(ctx, who.user.id, p, 'deleted');
    sendJson(res, 200, { ok: true });
  }));
  router.get('/sync/status', signedIn(async (who, req, res) => {
    req.resume();
    // A test may set the figures outright (a space over its quota, say).
    sendJson(res, 200, ctx.state.syncStatusOverride || status(ctx, who.user.id));
  }));
  router.post('/sync/delete-all', signedIn(async (who, req, res) => {
    req.resume();
    for (const p of await removeAll(ctx, who.user.id)) announce(ctx, who.user.id, p, 'deleted');
    sendJson(res, 200, { ok: true });
  }));

  const byName = (username) => {
    const user = ctx.auth.findUser((u) => u.username === username);
    if (!user) throw httpError(404, 'unknown member');
    return user;
  };

  router.post('/__test/sync/put', async (req, res, { body }) => {
    const b = await body();
    const user = byName(b.username);
    const rel = checkedPath(b.path);
    const content = b.base64 !== undefined ? Buffer.from(String(b.base64), 'base64') : Buffer.from(String(b.text ?? ''));
    if (b.mtime !== undefined && !Number.isFinite(b.mtime)) throw httpError(400, 'mtime must be a number');
    const { action, entry } = await put(ctx, user.id, rel, content, b.mtime);
    if (b.notify !== false) announce(ctx, user.id, rel, action);
    sendJson(res, 200, entry);
  });
  router.post('/__test/sync/remove', async (req, res, { body }) => {
    const b = await body();
    const user = byName(b.username);
    const gone = await removePath(ctx, user.id, checkedPath(b.path));
    if (b.notify !== false) for (const p of gone) announce(ctx, user.id, p, 'deleted');
    sendJson(res, 200, { ok: true, tombstones: gone });
  });
  router.get('/__test/sync/tree', async (req, res, { query }) => {
    sendJson(res, 200, await tree(ctx, byName(query.get('username')).id));
  });
  router.post('/__test/sync/config', async (req, res, { body }) => {
    const b = await body();
    if (b.manifest !== undefined && b.manifest !== 'full' && b.manifest !== 'incremental') {
      throw httpError(400, 'manifest must be "full" or "incremental"');
    }
    if (b.quotaBytes !== undefined && !(Number.isFinite(b.quotaBytes) && b.quotaBytes >= 0)) {
      throw httpError(400, 'quotaBytes must be a number of bytes');
    }
    const target = b.username ? member(ctx, byName(b.username).id) : st(ctx);
    if (b.quotaBytes !== undefined) target.quotaBytes = b.quotaBytes;
    if (b.manifest !== undefined) target.manifest = b.manifest;
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/sync/hostile', async (req, res, { body }) => {
    const b = await body();
    const m = member(ctx, byName(b.username).id);
    const strings = (v) => (Array.isArray(v) ? v.map(String) : []);
    m.hostile.files.push(...strings(b.files));
    m.hostile.tombstones.push(...strings(b.tombstones));
    sendJson(res, 200, { ok: true });
  });
  router.get('/__test/sync/stalled', async (req, res) => {
    sendJson(res, 200, { held: roots.get(ctx).stalled.size });
  });
  router.post('/__test/sync/drop', async (req, res, { body }) => {
    const paths = object(await body()).paths;
    if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) throw httpError(400, 'drop needs a list of paths');
    st(ctx).drops = new Set(paths);
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/sync/stall-download', async (req, res, { body }) => {
    const b = await body();
    if (typeof b.path !== 'string') throw httpError(400, 'stall needs a path');
    const afterBytes = Math.max(0, Number(b.afterBytes) || 0);
    st(ctx).stalls.push({ path: b.path, afterBytes, userId: b.username ? byName(b.username).id : null });
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  const root = roots.get(ctx);
  for (const res of root.stalled) res.destroy();
  root.stalled.clear();
  for (const sub of ['workspaces', 'staging']) {
    fs.rmSync(path.join(root.dir, sub), { recursive: true, force: true });
    fs.mkdirSync(path.join(root.dir, sub), { recursive: true });
  }
  ctx.state.sync = {
    members: new Map(),
    clock: 0,
    quotaBytes: DEFAULT_QUOTA,
    manifest: 'full',
    stalls: [],
    drops: new Set(),
  };
}

export { register, reset, refusePath, refreshSynced, workspaceDir };
