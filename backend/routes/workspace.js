// Workspace files of the stand-in backend, on real files: each member's own workspace (the
// folder whose `synced/` the folder sync keeps in step) and each tenant's shared space. Every
// route exists under both prefixes, `/workspace` (the member's own) and `/workspace/shared`:
//
//   GET    <prefix>/files?path=<p>        -> {path, entries: [{name, type, size?, modified?}]}
//   GET    <prefix>/serve?path=<p>[&download=1]  the file; HEAD and `Range: bytes=a-b` (206)
//   POST   <prefix>/upload                multipart: `path` first, then `files` parts; a name
//                                         that exists is kept and the new file gets a free name;
//                                         -> {files: [stored paths], uploaded: [stored names]}
//   POST   <prefix>/rename                {oldPath, newPath}
//   POST   <prefix>/mkdir                 {path}
//   POST   <prefix>/move                  {paths, dest}
//   DELETE <prefix>/files                 {path}
//   GET    <prefix>/preview-xlsx          ?path= | ?session=&part= | ?url= (this server only)
//   POST   /workspace/search              {query} -> {filename, content}: sections of
//                                         {matches: [{path, root, line?, lineNumber?}], total, hasMore}
//
// Paths are "/"-separated and relative to the space ("." is its root); one that would leave the
// space, also through a symbolic link, answers 400. An existing destination answers 409 and
// nothing moves; a folder moved into itself or below answers 400. Members read their tenant's
// shared space and administrators write it (others 403); nobody reaches another member's or
// tenant's files. Every change publishes `workspace.changed` {path, root} to the members it
// concerns, and a change inside `synced/` reaches the folder sync's records.
//
// Test controls (loopback only, like the rest of /__test; members by `username`):
//   POST /__test/workspace/fixtures {username}: the demo files into the member's workspace and
//                                   their tenant's shared space
//   POST /__test/workspace/put      {username, shared?, path, text?|base64?}: a change as the
//                                   agent would make it (announced)
//   GET  /__test/workspace/tree?username=&shared=  {files: {<path>: size}} as on disk
//   POST /__test/workspace/raw-name {username, folder, name, base64?}: a file under a raw name
//   POST /__test/workspace/fail-delete {nth, status?}: the nth file deletion from now fails
//   POST /__test/workspace/drop     {paths: [route paths]}: requests to them lose the connection
//   POST /__test/workspace/foreign  -> {url}: a second loopback origin that logs every request
//   GET  /__test/workspace/foreign-log   [{method, path, query, authorization}]

import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { sendJson } from '../http-util.js';
import { MIME } from '../server.js';
import { refreshSynced, workspaceDir } from './sync.js';
import { readMultipart } from '../workspace/multipart.js';
import { walkTree } from '../workspace/walk.js';
import { xlsxToPdf } from '../workspace/xlsx-pdf.js';
import { seedWorkspaceFiles } from '../seed/workspace-fixtures.js';
import { makePng } from '../seed/conversations.js';

const SEARCH_LIMIT = 50;
const SEARCH_TEXT_MAX = 1024 * 1024;
const LINE_MAX = 200;
const WHOLE_READ_MAX = 256 * 1024;
const SYNCED = 'synced';
const TEXT_EXT = new Set(['', '.txt', '.md', '.csv', '.html', '.htm', '.css', '.js', '.json', '.xml', '.yaml', '.yml', '.log', '.py', '.sh']);
const TYPES = {
  ...MIME,
  '.htm': 'text/html; charset=utf-8',
  '.csv': 'text/csv; charset=utf-8',
  '.docx': 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  '.xlsx': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  '.zip': 'application/zip',
};

const roots = new WeakMap(); // ctx -> {foreign: {server, url, log}}

function httpError(status, message) {
  return Object.assign(new Error(message), { status });
}

function st(ctx) {
  return ctx.state.workspace;
}

const isAdmin = (user) => user.role === 'admin' || user.role === 'super-admin';

function sharedDir(ctx, tenantID) {
  return path.join(ctx.syncRoot, 'shared', tenantID);
}

// The space a request works on: its folder on disk and who hears of its changes.
function spaceOf(ctx, who, shared, { write = false } = {}) {
  const user = who.user;
  if (!shared) return { shared: false, dir: workspaceDir(ctx, user.id), userId: user.id, tenantID: user.tenantID };
  if (write && !isAdmin(user)) throw httpError(403, '只有管理员可以修改共享空间');
  return { shared: true, dir: sharedDir(ctx, user.tenantID), userId: user.id, tenantID: user.tenantID };
}

// One change at a time per space: the existence checks and the renames of one operation are
// never interleaved with another's.
function serial(ctx, space, fn) {
  const key = space.dir;
  const queues = st(ctx).queues;
  const run = (queues.get(key) || Promise.resolve()).then(fn, fn);
  queues.set(key, run.catch(() => {}));
  return run;
}

// A client's relative path resolved inside the space. "." (or nothing, where `root` is allowed)
// is the space itself. NUL and backslashes are refused; the rest must stay inside, also through
// symbolic links.
async function resolve(space, p, { root = false } = {}) {
  if (p === undefined || p === null) p = '';
  if (typeof p !== 'string') throw httpError(400, 'path must be text');
  if (p.includes('\u0000') || p.includes('\\')) throw httpError(400, 'invalid path');
  const base = space.dir;
  const full = path.resolve(base, './' + p);
  if (full === base) {
    if (!root) throw httpError(400, 'the root of the space is not a file');
    return full;
  }
  if (!full.startsWith(base + path.sep)) throw httpError(400, 'path leaves the space');
  // The deepest part that exists must lie inside the space once links are followed.
  await fsp.mkdir(base, { recursive: true });
  const realBase = await fsp.realpath(base);
  let probe = full;
  for (;;) {
    try {
      const real = await fsp.realpath(probe);
      if (real !== realBase && !real.startsWith(realBase + path.sep)) throw httpError(400, 'path leaves the space');
      break;
    } catch (err) {
      if (err.status) throw err;
      const up = path.dirname(probe);
      if (up === probe || up.length < base.length) break;
      probe = up;
    }
  }
  return full;
}

function relOf(space, full) {
  const rel = path.relative(space.dir, full).split(path.sep).join('/');
  return rel === '' ? '.' : rel;
}

async function statOrNull(full) {
  try {
    return await fsp.lstat(full);
  } catch {
    return null;
  }
}

function fsStatus(err) {
  if (err.status) return err;
  if (err.code === 'ENOENT') return httpError(404, 'not found');
  if (['EEXIST', 'ENOTEMPTY', 'ENOTDIR', 'EISDIR'].includes(err.code)) return httpError(409, 'destination exists');
  if (err.code === 'ENAMETOOLONG') return httpError(400, 'path too long');
  return err;
}

// A bare name for a new entry: no separators, NUL, "." or "..".
function checkName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || /[/\\\u0000]/.test(name)) {
    throw httpError(400, 'invalid name');
  }
  if (Buffer.byteLength(name) > 255) throw httpError(400, 'name too long');
  return name;
}

// --- change notices ---------------------------------------------------------------------------

function notify(ctx, space, rels) {
  const list = [...new Set(rels)];
  if (space.shared) {
    for (const u of tenantMembers(ctx, space.tenantID)) {
      for (const p of list) ctx.events?.publish({ event: 'workspace.changed', data: { path: p, root: 'shared' }, userId: u.id, kind: 'session' });
    }
    return;
  }
  for (const p of list) {
    ctx.events?.publish({ event: 'workspace.changed', data: { path: p, root: 'mine' }, userId: space.userId, kind: 'session' });
  }
  // The folder sync keeps its own records of `synced/`; whatever changed there reaches them.
  const touched = list.filter((p) => p === SYNCED || p.startsWith(SYNCED + '/'));
  if (touched.length === 0) return Promise.resolve();
  return Promise.all(touched.map((p) => refreshSynced(ctx, space.userId, p === SYNCED ? '' : p.slice(SYNCED.length + 1)))).catch((err) => {
    console.error('[workspace] sync records not refreshed:', err.message);
  });
}

function tenantMembers(ctx, tenantID) {
  const out = [];
  ctx.auth.findUser((u) => {
    if (u.tenantID === tenantID) out.push(u);
    return false;
  });
  return out;
}

// --- listing and serving ----------------------------------------------------------------------

async function listFolder(space, p) {
  const full = await resolve(space, p === '.' ? '' : p, { root: true });
  const s = await statOrNull(full);
  if (!s || !s.isDirectory()) {
    // An absent space root is an empty space; any other missing folder is not found.
    if (full === space.dir && !s) return { path: '.', entries: [] };
    throw httpError(404, '目录不存在');
  }
  const dirents = (await fsp.readdir(full, { withFileTypes: true })).filter((e) => e.isDirectory() || e.isFile());
  const stats = await Promise.all(dirents.map((e) => statOrNull(path.join(full, e.name))));
  const entries = [];
  dirents.forEach((e, i) => {
    const es = stats[i];
    if (!es) return;
    if (e.isDirectory()) entries.push({ name: e.name, type: 'directory', modified: es.mtime.toISOString() });
    else entries.push({ name: e.name, type: 'file', size: es.size, modified: es.mtime.toISOString() });
  });
  return { path: relOf(space, full), entries };
}

function typeOf(name) {
  const ext = path.extname(name).toLowerCase();
  if (!ext && /^readme$/i.test(name)) return MIME['.md'];
  return TYPES[ext] || 'application/octet-stream';
}

// Content-Disposition for a download: a quoted ASCII fallback plus the UTF-8 name.
function attachment(name) {
  const ascii = name.replace(/[^\x20-\x7e]/g, '_').replace(/["\\]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

// `bytes=a-b`, `bytes=a-` or `bytes=-n` within a file of `size` bytes: {start, end}, null when
// the header asks for no range, or 'unsatisfiable'.
function parseRange(header, size) {
  if (!header) return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(String(header).trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start;
  let end;
  if (m[1] === '') {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start >= size || end < start) return 'unsatisfiable';
  return { start, end };
}

async function sendFile(req, res, full, name, size, { download = false, type = typeOf(name), disposition = null } = {}) {
  const headers = { 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' };
  if (type) headers['Content-Type'] = type;
  if (download) headers['Content-Disposition'] = attachment(name);
  else if (disposition) headers['Content-Disposition'] = disposition;
  const range = parseRange(req.headers.range, size);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { ...headers, 'Content-Range': `bytes */${size}`, 'Content-Length': 0 });
    return res.end();
  }
  const status = range ? 206 : 200;
  const start = range ? range.start : 0;
  const end = range ? range.end : size - 1;
  const length = size === 0 ? 0 : end - start + 1;
  if (range) headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
  headers['Content-Length'] = length;
  res.writeHead(status, headers);
  if (req.method === 'HEAD' || length === 0) return res.end();
  if (length <= WHOLE_READ_MAX) {
    const fh = await fsp.open(full, 'r');
    try {
      const buf = Buffer.alloc(length);
      await fh.read(buf, 0, length, start);
      return res.end(buf);
    } finally {
      await fh.close();
    }
  }
  return pipeline(fs.createReadStream(full, { start, end }), res).catch(() => res.destroy());
}

async function serve(space, req, res, query) {
  const p = query.get('path');
  if (!p) throw httpError(400, 'missing path');
  const full = await resolve(space, p);
  const s = await statOrNull(full);
  if (!s || !s.isFile()) throw httpError(404, 'not found');
  // A member's file is content, never a page of this origin: no type guessing, and a document
  // opened directly runs sandboxed, without scripts or this origin's storage.
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.setHeader('Content-Security-Policy', 'sandbox');
  await sendFile(req, res, full, path.basename(full), s.size, { download: query.get('download') === '1' });
}

// --- changes ----------------------------------------------------------------------------------

// "a.txt" -> "a (1).txt", "a (2).txt", ... the first name not taken in the folder.
async function freeName(folder, name) {
  if (!(await statOrNull(path.join(folder, name)))) return name;
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let i = 1; ; i++) {
    const candidate = `${stem} (${i})${ext}`;
    if (!(await statOrNull(path.join(folder, candidate)))) return candidate;
  }
}

function stagingPath(ctx) {
  return path.join(ctx.syncRoot, 'staging', 'ws-' + crypto.randomBytes(12).toString('hex'));
}

// Writes one part to a staging file, awaiting the disk before taking more of the request.
function fileSink(file) {
  const out = fs.createWriteStream(file);
  let failure = null;
  out.on('error', (err) => {
    failure = err;
  });
  return {
    write: (chunk) =>
      new Promise((resolve, reject) => {
        if (failure) return reject(failure);
        if (out.write(chunk)) resolve();
        else out.once('drain', resolve);
      }),
    end: () =>
      new Promise((resolve, reject) => {
        if (failure) return reject(failure);
        out.end(() => (failure ? reject(failure) : resolve()));
      }),
    destroy: () => out.destroy(),
  };
}

async function upload(ctx, space, req, res) {
  let folder = null;
  let folderRel = null;
  const staged = [];
  const placed = [];
  let sawPath = false;
  try {
    await readMultipart(req, {
      onPart: async (part) => {
        if (!sawPath) {
          if (part.name !== 'path' || part.filename !== null) throw httpError(400, 'the field path must come first');
          return null;
        }
        if (part.filename === null) return null; // other fields are ignored
        if (part.name !== 'files') return null;
        const name = checkName(part.filename);
        const file = stagingPath(ctx);
        const sink = fileSink(file);
        const entry = { file, name, sink };
        staged.push(entry);
        return {
          write: (c) => sink.write(c),
          end: async () => {
            await sink.end();
            // Placed as soon as it is complete: the name is chosen under the space's lock.
            await serial(ctx, space, async () => {
              const finalName = await freeName(folder, name);
              await fsp.rename(file, path.join(folder, finalName));
              entry.done = true;
              placed.push(folderRel === '.' ? finalName : `${folderRel}/${finalName}`);
            });
          },
        };
      },
      onField: async (name, value) => {
        if (!sawPath) {
          sawPath = true;
          folder = await resolve(space, value === '.' ? '' : value, { root: true });
          const s = await statOrNull(folder);
          if (s && !s.isDirectory()) throw httpError(409, 'path is not a folder');
          await fsp.mkdir(folder, { recursive: true });
          folderRel = relOf(space, folder);
        }
      },
    });
    if (!sawPath) throw httpError(400, 'missing path');
  } catch (err) {
    req.resume();
    for (const s of staged) {
      if (s.done) continue;
      s.sink.destroy();
      await fsp.rm(s.file, { force: true });
    }
    if (placed.length) await notify(ctx, space, placed);
    throw fsStatus(err);
  }
  await notify(ctx, space, placed);
  // `uploaded`: the stored names, which differ from the sent ones where a name was taken.
  sendJson(res, 200, { ok: true, files: placed, uploaded: placed.map((p) => path.posix.basename(p)) });
}

async function rename(ctx, space, body) {
  const from = await resolve(space, body.oldPath);
  const to = await resolve(space, body.newPath);
  checkName(path.basename(to));
  await serial(ctx, space, async () => {
    if (!(await statOrNull(from))) throw httpError(404, 'not found');
    if (to === from) return;
    if (to.startsWith(from + path.sep)) throw httpError(400, 'a folder cannot move into itself');
    if (await statOrNull(to)) throw httpError(409, '目标已存在');
    const parent = await statOrNull(path.dirname(to));
    if (!parent || !parent.isDirectory()) throw httpError(404, 'destination folder not found');
    await fsp.rename(from, to).catch((err) => {
      throw fsStatus(err);
    });
  });
  await notify(ctx, space, [relOf(space, from), relOf(space, to)]);
}

async function mkdir(ctx, space, body) {
  const full = await resolve(space, body.path);
  checkName(path.basename(full));
  await serial(ctx, space, async () => {
    if (await statOrNull(full)) throw httpError(409, '目标已存在');
    await fsp.mkdir(full, { recursive: true }).catch((err) => {
      throw fsStatus(err);
    });
  });
  await notify(ctx, space, [relOf(space, full)]);
}

async function move(ctx, space, body) {
  if (!Array.isArray(body.paths) || body.paths.length === 0) throw httpError(400, 'paths must be a non-empty list');
  const dest = await resolve(space, body.dest === '.' ? '' : body.dest, { root: true });
  const moves = [];
  for (const p of body.paths) {
    const from = await resolve(space, p);
    if (dest === from || dest.startsWith(from + path.sep)) throw httpError(400, 'a folder cannot move into itself');
    moves.push([from, path.join(dest, path.basename(from))]);
  }
  const changed = [];
  await serial(ctx, space, async () => {
    const d = await statOrNull(dest);
    if (!d || !d.isDirectory()) throw httpError(404, 'destination folder not found');
    // Every check before the first rename: either all entries move or none does.
    const targets = new Set();
    for (const [from, to] of moves) {
      if (!(await statOrNull(from))) throw httpError(404, 'not found');
      if (targets.has(to) || (await statOrNull(to))) throw httpError(409, '目标已存在');
      targets.add(to);
    }
    for (const [from, to] of moves) {
      await fsp.rename(from, to);
      changed.push(relOf(space, from), relOf(space, to));
    }
  });
  await notify(ctx, space, changed);
}

async function remove(ctx, space, body) {
  const full = await resolve(space, body.path);
  const faults = st(ctx).deleteFaults;
  const fault = faults.find((f) => --f.nth === 0);
  if (fault) {
    st(ctx).deleteFaults = faults.filter((f) => f !== fault);
    throw httpError(fault.status || 500, 'injected delete failure');
  }
  await serial(ctx, space, async () => {
    if (!(await statOrNull(full))) throw httpError(404, 'not found');
    await fsp.rm(full, { recursive: true, force: true });
  });
  await notify(ctx, space, [relOf(space, full)]);
}

// --- search -----------------------------------------------------------------------------------

async function walk(dir) {
  // Links are never followed: they could lead out of the space.
  return (await walkTree(dir)).filter((e) => e.dir || e.file).map((e) => ({ ...e, full: path.join(dir, e.rel) }));
}

function section(matches) {
  return { matches: matches.slice(0, SEARCH_LIMIT), total: matches.length, hasMore: matches.length > SEARCH_LIMIT };
}

async function search(ctx, who, body) {
  const query = typeof body.query === 'string' ? body.query.trim().toLowerCase() : '';
  if (!query) throw httpError(400, 'query must not be empty');
  const filename = [];
  const content = [];
  const spaces = [
    ['mine', spaceOf(ctx, who, false)],
    ['shared', spaceOf(ctx, who, true)],
  ];
  for (const [root, space] of spaces) {
    for (const entry of await walk(space.dir)) {
      if (path.basename(entry.rel).toLowerCase().includes(query)) filename.push({ path: entry.rel, root });
      if (entry.dir || !TEXT_EXT.has(path.extname(entry.rel).toLowerCase())) continue;
      const s = await statOrNull(entry.full);
      if (!s || s.size > SEARCH_TEXT_MAX) continue;
      const lines = (await fsp.readFile(entry.full, 'utf8')).split(/\r?\n/);
      lines.forEach((line, i) => {
        if (line.toLowerCase().includes(query)) content.push({ path: entry.rel, root, line: line.slice(0, LINE_MAX), lineNumber: i + 1 });
      });
    }
  }
  return { filename: section(filename), content: section(content) };
}

// --- spreadsheet conversion -------------------------------------------------------------------

// Bytes of a file this server serves, fetched as the caller with the caller's own token: the
// conversion reaches nothing the caller could not fetch.
async function fetchOwn(ctx, req, target) {
  const headers = {};
  if (req.headers.authorization) headers.authorization = req.headers.authorization;
  const res = await fetch(ctx.baseUrl + target, { headers });
  if (!res.ok) throw httpError(res.status === 401 || res.status === 403 || res.status === 404 ? res.status : 502, 'source not readable');
  return Buffer.from(await res.arrayBuffer());
}

async function workbookBytes(ctx, space, req, query) {
  if (query.get('path')) {
    const full = await resolve(space, query.get('path'));
    const s = await statOrNull(full);
    if (!s || !s.isFile()) throw httpError(404, 'not found');
    return fsp.readFile(full);
  }
  if (query.get('session') && query.get('part')) {
    return fetchOwn(ctx, req, `/conversations/${encodeURIComponent(query.get('session'))}/attachment/${encodeURIComponent(query.get('part'))}`);
  }
  const raw = query.get('url');
  if (!raw) throw httpError(400, 'missing path, session and part, or url');
  let u;
  try {
    u = new URL(raw, ctx.baseUrl);
  } catch {
    throw httpError(400, 'invalid url');
  }
  // Only this server's own files: the conversion never fetches from anywhere else.
  if (u.origin !== new URL(ctx.baseUrl).origin) throw httpError(400, 'url must be a file of this server');
  return fetchOwn(ctx, req, u.pathname + u.search);
}

async function previewXlsx(ctx, space, req, res, query) {
  const bytes = await workbookBytes(ctx, space, req, query);
  let pdf;
  try {
    pdf = await xlsxToPdf(bytes);
  } catch (err) {
    throw httpError(500, '表格转换失败: ' + err.message);
  }
  res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': pdf.length, 'Cache-Control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : pdf);
}

// --- the foreign origin -----------------------------------------------------------------------

// Another loopback origin, standing for any outside site a link may point at: it answers
// every request with a small page and logs whether a token came along.
async function foreign(ctx) {
  const root = roots.get(ctx);
  if (root.foreign) return root.foreign;
  const log = [];
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    log.push({ method: req.method, path: u.pathname, query: Object.fromEntries(u.searchParams), authorization: req.headers.authorization || null });
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Access-Control-Allow-Origin': '*' });
    res.end('<!DOCTYPE html><title>foreign</title><p>foreign site</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  root.foreign = { server, log, url: `http://127.0.0.1:${server.address().port}` };
  return root.foreign;
}

// --- registration -----------------------------------------------------------------------------

function register(router, ctx) {
  roots.set(ctx, { foreign: null });
  ctx.addCorsHeader('Range');
  for (const h of ['Content-Length', 'Content-Range', 'Accept-Ranges', 'Content-Type']) ctx.addExposedHeader(h);

  const signedIn = (fn) => async (req, res, extra) => {
    if (st(ctx).drops.has(extra.url.pathname)) {
      req.socket.destroy();
      return;
    }
    // Links and previews carry the token in the query where a header cannot go.
    const who = ctx.auth.requireUser(req, res, extra.url, { allowQuery: true });
    if (!who) {
      req.resume();
      return;
    }
    await fn(who, req, res, extra);
  };
  const object = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

  for (const [prefix, shared] of [
    ['/workspace', false],
    ['/workspace/shared', true],
  ]) {
    const read = (who) => spaceOf(ctx, who, shared);
    const write = (who) => spaceOf(ctx, who, shared, { write: true });
    router.get(`${prefix}/files`, signedIn(async (who, req, res, { query }) => {
      sendJson(res, 200, await listFolder(read(who), query.get('path') || '.'));
    }));
    const serveRoute = signedIn((who, req, res, { query }) => serve(read(who), req, res, query));
    router.get(`${prefix}/serve`, serveRoute);
    router.add('HEAD', `${prefix}/serve`, serveRoute);
    router.post(`${prefix}/upload`, signedIn((who, req, res) => upload(ctx, write(who), req, res)));
    router.post(`${prefix}/rename`, signedIn(async (who, req, res, { body }) => {
      await rename(ctx, write(who), object(await body()));
      sendJson(res, 200, { ok: true });
    }));
    router.post(`${prefix}/mkdir`, signedIn(async (who, req, res, { body }) => {
      await mkdir(ctx, write(who), object(await body()));
      sendJson(res, 200, { ok: true });
    }));
    router.post(`${prefix}/move`, signedIn(async (who, req, res, { body }) => {
      await move(ctx, write(who), object(await body()));
      sendJson(res, 200, { ok: true });
    }));
    router.delete(`${prefix}/files`, signedIn(async (who, req, res, { body }) => {
      await remove(ctx, write(who), object(await body()));
      sendJson(res, 200, { ok: true });
    }));
  }
  // One conversion route for both spaces: a `path` is read in the member's own workspace.
  router.get('/workspace/preview-xlsx', signedIn((who, req, res, { query }) => previewXlsx(ctx, spaceOf(ctx, who, false), req, res, query)));
  router.post('/workspace/search', signedIn(async (who, req, res, { body }) => {
    sendJson(res, 200, await search(ctx, who, object(await body())));
  }));

  const byName = (username) => {
    const user = ctx.auth.findUser((u) => u.username === username);
    if (!user) throw httpError(404, 'unknown member');
    return user;
  };
  const controlSpace = (b) => {
    const user = byName(b.username);
    return spaceOf(ctx, { user }, !!b.shared);
  };
  router.post('/__test/workspace/fixtures', async (req, res, { body }) => {
    const user = byName(object(await body()).username);
    seedWorkspaceFiles(workspaceDir(ctx, user.id), sharedDir(ctx, user.tenantID));
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/workspace/put', async (req, res, { body }) => {
    const b = object(await body());
    const space = controlSpace(b);
    const full = await resolve(space, b.path);
    const content = b.base64 !== undefined ? Buffer.from(String(b.base64), 'base64') : Buffer.from(String(b.text ?? ''));
    await fsp.mkdir(path.dirname(full), { recursive: true });
    await fsp.writeFile(full, content);
    await notify(ctx, space, [relOf(space, full)]);
    sendJson(res, 200, { ok: true });
  });
  // A file under a name the routes would refuse (control characters, backslashes, dots), as
  // another client or the agent could leave it: `folder` is a plain path, `name` is written raw.
  router.post('/__test/workspace/raw-name', async (req, res, { body }) => {
    const b = object(await body());
    const space = controlSpace(b);
    const folder = await resolve(space, b.folder || '.');
    if (typeof b.name !== 'string' || !b.name || b.name.includes('/') || b.name === '.' || b.name === '..') {
      throw httpError(400, 'name must be one path segment');
    }
    await fsp.mkdir(folder, { recursive: true });
    await fsp.writeFile(path.join(folder, b.name), Buffer.from(String(b.base64 ?? ''), 'base64'));
    sendJson(res, 200, { ok: true });
  });
  router.get('/__test/workspace/tree', async (req, res, { query }) => {
    const space = controlSpace({ username: query.get('username'), shared: query.get('shared') === '1' });
    const files = {};
    for (const e of await walk(space.dir)) if (!e.dir) files[e.rel] = (await fsp.stat(e.full)).size;
    sendJson(res, 200, { files });
  });
  router.post('/__test/workspace/fail-delete', async (req, res, { body }) => {
    const b = object(await body());
    if (!Number.isInteger(b.nth) || b.nth < 1) throw httpError(400, 'nth must be a positive whole number');
    st(ctx).deleteFaults.push({ nth: b.nth, status: b.status });
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/workspace/drop', async (req, res, { body }) => {
    const paths = object(await body()).paths;
    if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) throw httpError(400, 'drop needs a list of paths');
    st(ctx).drops = new Set(paths);
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/workspace/foreign', async (req, res) => {
    req.resume();
    sendJson(res, 200, { url: (await foreign(ctx)).url });
  });
  router.get('/__test/workspace/foreign-log', async (req, res) => {
    sendJson(res, 200, (await foreign(ctx)).log);
  });
}

// The demo (the command line, as `make run` starts it) opens with alice's demo files, her
// tenant's shared ones, and two pictures of her own for the wallpaper grids of the settings
// window's appearance tab.
function seedDemo(ctx) {
  const alice = ctx.auth.findUser((u) => u.username === 'alice');
  if (!alice) return;
  const mine = workspaceDir(ctx, alice.id);
  seedWorkspaceFiles(mine, sharedDir(ctx, alice.tenantID));
  const pictures = { '晨光.png': [236, 170, 110], 'deep-sea.png': [40, 96, 150] };
  fs.mkdirSync(path.join(mine, '.wallpaper'), { recursive: true });
  for (const [name, colour] of Object.entries(pictures)) fs.writeFileSync(path.join(mine, '.wallpaper', name), makePng(1600, 1000, colour));
}

function reset(ctx) {
  fs.rmSync(path.join(ctx.syncRoot, 'shared'), { recursive: true, force: true });
  fs.mkdirSync(path.join(ctx.syncRoot, 'shared'), { recursive: true });
  const root = roots.get(ctx);
  if (root.foreign) root.foreign.log.length = 0;
  ctx.state.workspace = { queues: new Map(), deleteFaults: [], drops: new Set() };
  if (ctx.demo) seedDemo(ctx);
}

export { register, reset, sendFile, TYPES };
