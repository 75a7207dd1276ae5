// The folder sync: one local folder, chosen by the member, kept in two-way sync with the
// folder "synced/" of the member's workspace. It runs only inside the desktop host.
//
// A start reconciles both sides once (server manifest, local scan, server deletions,
// downloads, uploads, commit); afterwards the engine watches the folder, sends each changed
// path after 300 ms of quiet (on top of the host's own 2000 ms), and applies the changes the
// server announces on the session stream. When that stream is re-pointed at another
// conversation or comes back after a short break, the engine only catches up on what the
// server changed since the last commit; after a real outage it reconciles in full. The
// conversation controller flushes pending uploads before a message goes out, so that the
// agent reads the member's latest files.
//
// What keeps data safe:
// - Per file, the engine remembers what it last synced (size, modification time, SHA-256 of
//   the content, and the server's time for that content when it has seen it). A local file
//   that differs from that record is never overwritten, deleted by a tombstone or deleted by a
//   remote change: when both sides changed, the local version is kept beside the server's as
//   a conflict copy and the member is told. The same record tells the engine's own downloads
//   (same content) from the member's edits, and a file deleted while the program was closed
//   (record, no file) from a file never seen (no record). The server gives only a time per
//   file and none for an upload, so where the record holds no server time the server's
//   content is fetched and compared with the record's hash before anything is decided.
// - A folder that lost every recorded file (gone, not mounted, emptied) deletes nothing on the
//   server: the engine pauses and asks the member first.
// - Every relative path, from the server or from the watcher, passes checkSyncPath before any
//   file operation, and symbolic links inside the folder are neither followed nor uploaded.
// - Everything a start does belongs to one run; a folder change, a logout or another
//   member's sign-in ends the run, and an ended run touches no file and sends nothing more.
// - A large download is written beside its file (a hidden name the scan and the watch leave
//   alone) as it arrives and takes the file's name only once it is whole and decided on: an
//   interrupted one leaves the local file as it was.
// - The transfers under way hold at most BODY_BUDGET bytes of file content at once, so that
//   large files do not stack up in memory.
// - Network errors and 5xx answers are retried with back-off; a start that still fails for
//   such a reason is tried again later instead of leaving the folder unsynced until restart.

import { whenReady, fetchWithAuthUnbound as fetchWithAuth, getAuth, getNotification } from './os-core.js';
import { normalizePath, joinPath, getRelativePath, fsReadFile, fsWriteFile, fsRemove, fsExists, fsEnsureDir, fsWatch } from './host-fs.js';
import { createModal } from './ui-kit/modal.js';
import { createHasher } from './sync-hash.js';

const TAG = '[sync-engine]';
const FOLDER_KEY = 'orvel-sync-folder';
const STATE_KEY = 'orvel-sync-state';
const API_BASE = (typeof window !== 'undefined' && window.ORVEL_API_URL) || (typeof location !== 'undefined' ? location.origin : '');
const CLIENT_HEADER = { 'X-Orvel-Client': 'desktop' };

const DEBOUNCE_MS = 300;
const SUPPRESS_MS = 500;
const BANNER_MS = 3000;
const NOTICE_MS = 10000;
const FLUSH_TIMEOUT_MS = 30000;
const STATE_SAVE_DELAY_MS = 500;
// Downloads, uploads and deletions of one reconcile that are under way at the same time.
const TRANSFERS_AT_ONCE = 6;
// Downloads being written into the folder, or being decided on, at the same time: a file
// waiting for its local work (the disk syncs of its write above all) leaves its place on the
// network to the next download.
const FILES_AT_ONCE = 96;
// New files handed to the host in one call, and such calls under way at once: enough for the
// host's own downloads never to wait for the page's next call.
const NEW_FILES_PER_CALL = 64;
const CALLS_AT_ONCE = 3;
// The file content the transfers hold in memory at once, in bytes. An upload holds its file
// whole (the request body is sent whole); a download up to STREAM_ABOVE, beyond which it is
// written as it arrives. One transfer larger than the budget goes when nothing else is held.
const BODY_BUDGET = 32 * 1024 * 1024;
// A download larger than this (or of unknown length) is hashed and written piece by piece,
// WRITE_PIECE bytes a write, beside its file until it is whole.
const STREAM_ABOVE = 4 * 1024 * 1024;
const WRITE_PIECE = 1024 * 1024;
// A request that fails for a passing reason is tried again after these waits.
const REQUEST_RETRY_MS = [500, 1000, 2000, 4000];
// A watched path that could not be sent, and a start that failed for a passing reason, wait
// twice as long each time, up to the cap.
const RETRY_FIRST_MS = 2000;
const RETRY_MAX_MS = 5 * 60 * 1000;

const QUOTA_TEXT = '同步空间已满（10GB），请整理文件夹';
const CONFLICT_LABEL = '冲突副本';

function isHost() {
  return typeof window !== 'undefined' && !!window.__HOST_INTERNALS__;
}

// --- paths --------------------------------------------------------------------------------

// A relative path from the server or the watcher, or null when it is refused: not a string,
// empty, absolute, a drive letter or UNC path, a backslash, NUL or another control character,
// an empty, "." or ".." segment.
function checkSyncPath(p) {
  if (typeof p !== 'string' || p === '' || p.length > 4096) return null;
  if (/[\u0000-\u001f\u007f\\]/.test(p)) return null;
  if (p.startsWith('/') || /^[A-Za-z]:/.test(p)) return null;
  for (const seg of p.split('/')) {
    if (seg === '' || seg === '.' || seg === '..') return null;
  }
  return p;
}

// Resolves a checked relative path inside the folder; null when the result is not inside it.
function insideFolder(folder, rel) {
  const safe = checkSyncPath(rel);
  if (!safe || !folder) return null;
  const full = joinPath(folder, safe);
  return getRelativePath(full, folder) === safe ? full : null;
}

// Hidden names (and anything in a hidden folder) and the host's temporary files stay local.
function isIgnored(rel) {
  if (rel.endsWith('.synctmp')) return true;
  return rel.split('/').some((seg) => seg.startsWith('.'));
}

// A folder as the engine keeps it: "/" separators, no trailing "/" (except a root).
function normalizeFolder(p) {
  const n = normalizePath(p);
  const trimmed = n.replace(/\/+$/, '');
  return trimmed === '' || /^[A-Za-z]:$/.test(trimmed) ? n : trimmed;
}

function isUnder(rel, prefixes) {
  for (const p of prefixes) if (rel === p || rel.startsWith(p + '/')) return true;
  return false;
}

// --- the reconcile plan (pure) ------------------------------------------------------------

// Decides what to do with one path. `local` {size, mtime, hash?} is the scanned file (the
// hash only where it was needed), `server` {mtime, hash?} the manifest entry (the hash only
// once the engine fetched the server's content to compare it), `tombstone` whether the server
// deleted it, `record` {size, mtime, hash, serverMtime} what was last synced (`serverMtime`
// null when the engine never saw the server's time for that content, as after an upload), and
// `complete` whether the manifest lists every server file (asked with no timestamp). Returns
// one of: none, record (same content on both sides), verify (the server's content must be
// fetched and compared before anything is decided), download, upload, upload-kept (a local
// edit of a file deleted on the server), conflict, delete-local, delete-remote, forget.
function planPath({ local, server, tombstone, record, complete }) {
  const localChanged = local
    ? !record || (local.hash !== undefined ? local.hash !== record.hash : local.size !== record.size || local.mtime !== record.mtime)
    : null;
  let serverChanged = null;
  if (server && record) {
    // The manifest gives only a time: it says "unchanged" only against a server time the
    // engine saw for the recorded content. Without one, the content itself decides.
    if (record.serverMtime !== null && record.serverMtime !== undefined) serverChanged = server.mtime !== record.serverMtime;
    else if (server.hash !== undefined) serverChanged = server.hash !== record.hash;
    else return 'verify';
  }
  if (local && server) {
    if (!record) {
      if (server.hash === undefined) return 'verify';
      return local.hash !== undefined && local.hash === server.hash ? 'record' : 'conflict';
    }
    if (!localChanged && !serverChanged) return 'none';
    if (localChanged && !serverChanged) return 'upload';
    if (!localChanged && serverChanged) return 'download';
    return local.hash !== undefined && local.hash === server.hash ? 'record' : 'conflict';
  }
  if (local) {
    if (tombstone) return record && !localChanged ? 'delete-local' : 'upload-kept';
    if (!record || localChanged) return 'upload';
    return complete ? 'upload' : 'none';
  }
  if (server) {
    if (!record || serverChanged) return 'download';
    return 'delete-remote';
  }
  if (record) return tombstone ? 'forget' : 'delete-remote';
  return 'none';
}

// Whether planPath needs the local file's hash to decide: both sides have the file (or the
// server deleted it) and the local metadata does not match the record.
function needsLocalHash({ local, server, tombstone, record }) {
  if (!local || (!server && !tombstone)) return false;
  return !record || local.size !== record.size || local.mtime !== record.mtime;
}

// --- module state -------------------------------------------------------------------------

let folder = null; // normalised folder of the bound member, or null
let boundUser = null; // the member the folder and the records belong to
let running = false;
let lastSyncTimestamp = 0;
let records = Object.create(null); // relative path -> {size, mtime, hash, serverMtime}
const dirty = new Map(); // relative path -> {mtime, size}
const suppressed = new Map(); // relative path -> number of own operations in their 500 ms
let stopWatch = null;
const uploadTimers = new Map();
const retryAttempts = new Map();
const pathLocks = new Map();
let current = null; // the run of the current start
let runSeq = 0;
let restartTimer = null;
let restartDelay = RETRY_FIRST_MS;
let stateTimer = null;
let windowListeners = false;
let streamSubscribed = null;

class Stopped extends Error {
  constructor() {
    super('sync stopped');
    this.name = 'Stopped';
  }
}

function newRun() {
  current = {
    id: ++runSeq,
    folder,
    userId: boundUser,
    abort: new AbortController(),
    stopped: false,
    reconciling: false,
    manifestSeen: false,
    kind: null, // the reconcile under way: "full" or "catch-up"
    asking: false, // the member is being asked whether a vanished folder's files may go
    again: null, // the reconcile a stream event asked for while one was under way
    watching: false,
    listening: false,
    // Folders this run has made for its writes (absolute): a write into one skips the folder
    // call, and the watch's report of such a folder needs no look inside (below).
    madeDirs: new Set(),
    // The host's group of the run's whole-file downloads (a promise of it), made with the first.
    hostDownloads: null,
  };
  return current;
}

function alive(run) {
  return !!run && run === current && !run.stopped;
}

function guard(run) {
  if (!alive(run)) throw new Stopped();
}

function transientError(message) {
  const err = new Error(message);
  err.transient = true;
  return err;
}

// --- messages -----------------------------------------------------------------------------

function notify(text, { severity, duration = BANNER_MS, level = 'log' } = {}) {
  console[level](TAG, text);
  try {
    const n = getNotification();
    if (n && typeof n.showBanner === 'function') {
      const opts = { type: 'agent', title: text, duration };
      if (severity) opts.severity = severity;
      n.showBanner(opts);
    }
  } catch {
    // no registry yet: the console line is all there is
  }
}

// --- stored state -------------------------------------------------------------------------

function readState() {
  try {
    const s = JSON.parse(localStorage.getItem(STATE_KEY) || 'null');
    return s && typeof s === 'object' ? s : null;
  } catch {
    return null;
  }
}

function writeState() {
  clearTimeout(stateTimer);
  stateTimer = null;
  try {
    localStorage.setItem(
      STATE_KEY,
      JSON.stringify({ localPath: folder || '', lastSyncTimestamp, userId: boundUser || null, files: records }),
    );
  } catch (err) {
    console.error(TAG, 'cannot store the sync state:', err);
  }
}

function saveStateSoon() {
  if (!stateTimer) stateTimer = setTimeout(writeState, STATE_SAVE_DELAY_MS);
}

function setRecord(rel, rec) {
  records[rel] = rec;
  saveStateSoon();
}

function dropRecord(rel) {
  if (rel in records) {
    delete records[rel];
    saveStateSoon();
  }
}

// --- small helpers over the host ----------------------------------------------------------

function hostFsGroup() {
  return (window.__HOST__ && window.__HOST__.fs) || null;
}

function timeMs(v) {
  if (v instanceof Date) return v.getTime() || 0;
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The file information of a path, or null when it does not exist or cannot be read.
async function statPath(full) {
  const group = hostFsGroup();
  if (!group || typeof group.stat !== 'function') return null;
  try {
    const info = await group.stat(full);
    return info ? { isDirectory: !!info.isDirectory, size: info.size || 0, mtime: timeMs(info.mtime) } : null;
  } catch {
    return null;
  }
}

// The size and time a listing entry carries, as statPath gives them; null when it has none.
function listed(entry) {
  if (typeof entry.size !== 'number' || !('mtime' in entry)) return null;
  return { isDirectory: !!entry.isDirectory, size: entry.size, mtime: timeMs(entry.mtime) };
}

// The raw listing (names and kinds, without following links); throws when it cannot be read,
// so that an unreadable folder is never taken for an empty one.
async function listRaw(full) {
  const group = hostFsGroup();
  if (!group || typeof group.readDir !== 'function') throw new Error('host readDir is unavailable');
  const list = await group.readDir(full);
  return Array.isArray(list) ? list : [];
}

// Checks that no folder on the way to `rel`, and not `rel` itself, is a symbolic link (or
// cannot be listed). A missing step is fine: what is below it does not exist yet.
async function noLinkOnTheWay(run, rel) {
  const segs = rel.split('/');
  let dir = run.folder;
  for (let i = 0; i < segs.length; i++) {
    let list;
    try {
      list = await listRaw(dir);
    } catch {
      return false;
    }
    const entry = list.find((e) => e && e.name === segs[i]);
    if (!entry) return true;
    if (entry.isSymlink) return false;
    if (i < segs.length - 1 && !entry.isDirectory) return false;
    dir = joinPath(dir, segs[i]);
  }
  return true;
}

async function sha256(bytes) {
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  let hex = '';
  for (const b of new Uint8Array(digest)) hex += b.toString(16).padStart(2, '0');
  return hex;
}

// The body budget: holdBodies(n) waits until n more bytes fit (in the order asked) and gives
// the function that releases them; its keep(m) releases all but m of them, without waiting.
let bodiesHeld = 0;
const bodyQueue = [];

function admitBodies() {
  while (bodyQueue.length) {
    const { bytes, admit } = bodyQueue[0];
    if (bodiesHeld > 0 && bodiesHeld + bytes > BODY_BUDGET) return;
    bodyQueue.shift();
    bodiesHeld += bytes;
    admit();
  }
}

async function holdBodies(bytes) {
  await new Promise((admit) => {
    bodyQueue.push({ bytes, admit });
    admitBodies();
  });
  let held = bytes;
  const release = () => release.keep(0);
  release.keep = (m) => {
    if (m >= held) return;
    bodiesHeld -= held - m;
    held = m;
    admitBodies();
  };
  return release;
}

async function withBodies(bytes, fn) {
  const release = await holdBodies(bytes);
  try {
    return await fn();
  } finally {
    release();
  }
}

function suppress(rel) {
  suppressed.set(rel, (suppressed.get(rel) || 0) + 1);
}

function releaseLater(rel) {
  setTimeout(() => {
    const n = (suppressed.get(rel) || 0) - 1;
    if (n > 0) suppressed.set(rel, n);
    else suppressed.delete(rel);
  }, SUPPRESS_MS);
}

// Operations on one path run one after the other (a watched upload, a remote change and a
// flush may otherwise meet on the same file).
function withPathLock(rel, fn) {
  return withPathLocks([rel], fn);
}

// Runs fn once every operation asked for before on any of the paths has ended, and holds them
// all until it ends. The paths are taken all at once, so no two holders wait for each other.
function withPathLocks(rels, fn) {
  const prev = rels.map((rel) => (pathLocks.get(rel) || Promise.resolve()).catch(() => {}));
  const next = Promise.all(prev).then(fn);
  const tail = next.catch(() => {});
  for (const rel of rels) pathLocks.set(rel, tail);
  tail.then(() => {
    for (const rel of rels) if (pathLocks.get(rel) === tail) pathLocks.delete(rel);
  });
  return next;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `attempt` (which returns a Response, or throws on a network error) and tries again
// after a network error or a 5xx answer other than 507 (a full space does not pass).
async function withRetry(run, attempt) {
  for (let i = 0; ; i++) {
    guard(run);
    let res;
    let netErr = null;
    try {
      res = await attempt();
    } catch (err) {
      if (run.abort.signal.aborted) throw new Stopped();
      netErr = err;
    }
    const passing = netErr || (res.status >= 500 && res.status !== 507);
    if (!passing || i >= REQUEST_RETRY_MS.length) {
      if (netErr) throw netErr;
      return res;
    }
    await sleep(REQUEST_RETRY_MS[i]);
  }
}

function jsonInit(run, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json', ...CLIENT_HEADER }, signal: run.abort.signal };
  if (body !== undefined) init.body = JSON.stringify(body);
  return init;
}

// --- the protocol -------------------------------------------------------------------------

// A failure of the local file a download is written to: not the connection's, so it is not
// tried again.
class LocalFailure extends Error {
  constructor(cause) {
    super(cause && cause.message ? cause.message : String(cause));
    this.name = 'LocalFailure';
    this.cause = cause;
  }
}

// Reads a download's body. Returns the server content: {size, bytes} (hashed by
// downloadContent once the body is in), or for a large body {size, hash, file}, the content
// written beside its file as it arrived (`file`, a host file handle opened to replace it)
// until placeContent moves it into place or dropContent gives it up.
// Whether a download's body is written as it arrives rather than held whole.
function streamed(res) {
  const announced = res.headers.get('content-length');
  const length = announced === null ? NaN : Number(announced);
  return !!res.body && !(Number.isSafeInteger(length) && length <= STREAM_ABOVE);
}

// The server's address of a synced file's content.
function downloadUrl(rel) {
  return `${API_BASE}/sync/download?path=${encodeURIComponent(rel)}`;
}

// The headers of a download the host makes for the page: the page's own, with its token.
function hostRequestHeaders() {
  const headers = { ...CLIENT_HEADER };
  try {
    const token = getAuth().getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
  } catch {
    // no sign-in: the backend answers 401 and the page's own fetch takes over
  }
  return headers;
}

function hostCanDownload() {
  const group = hostFsGroup();
  return !!group && typeof group.open === 'function';
}

// Has the host download `url` into a file beside `rel` (see streamBody): the content, or null
// when the host did not get it whole (any answer but a 2xx, a network or write failure, a host
// without downloads); nothing of such a try is kept.
async function hostDownloadBody(run, rel, url) {
  let file;
  try {
    file = await openReplacement(run, rel);
  } catch (err) {
    throw new LocalFailure(err);
  }
  if (typeof file.download !== 'function') {
    await file.close().catch(() => {});
    return null;
  }
  const headers = hostRequestHeaders();
  let answer = null;
  try {
    answer = await file.download(url, { headers });
  } catch (err) {
    console.warn(TAG, `host download of ${rel} failed, fetching it here:`, err && err.message ? err.message : err);
  }
  const whole = answer && answer.status >= 200 && answer.status < 300 && typeof answer.sha256 === 'string';
  if (!whole || !alive(run)) {
    await file.close().catch(() => {});
    if (!alive(run)) throw new Stopped();
    return null;
  }
  return { size: answer.size, hash: answer.sha256, file };
}

async function readBody(run, rel, res) {
  if (!streamed(res)) {
    const bytes = new Uint8Array(await res.arrayBuffer());
    return { size: bytes.length, bytes };
  }
  return streamBody(run, rel, res);
}

// Writes a body to a file beside `rel` piece by piece as it arrives, hashing it on the way:
// one piece is written while the next one fills, and no more is held.
async function streamBody(run, rel, res) {
  let file;
  try {
    file = await openReplacement(run, rel);
  } catch (err) {
    throw new LocalFailure(err);
  }
  const hash = createHasher();
  const pieces = [new Uint8Array(WRITE_PIECE), new Uint8Array(WRITE_PIECE)];
  let piece = pieces[0];
  let used = 0;
  let size = 0;
  let writing = Promise.resolve();
  const flush = async () => {
    await writing;
    const done = file.write(piece.subarray(0, used)).catch((err) => {
      throw new LocalFailure(err);
    });
    done.catch(() => {}); // awaited before the next piece, or at the end
    writing = done;
    piece = piece === pieces[0] ? pieces[1] : pieces[0];
    used = 0;
  };
  try {
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      for (let at = 0; at < value.length; ) {
        const n = Math.min(value.length - at, WRITE_PIECE - used);
        piece.set(value.subarray(at, at + n), used);
        used += n;
        at += n;
        if (used === WRITE_PIECE) await flush();
      }
      hash.update(value); // handed over: not used here afterwards
    }
    if (used > 0) await flush();
    await writing;
    return { size, hash: await hash.hex(), file };
  } catch (err) {
    await file.close().catch(() => {});
    throw err;
  } finally {
    hash.close();
  }
}

// Opens a host file that replaces `rel` with its last piece, making its folder first as a
// whole-file write does.
async function openReplacement(run, rel) {
  const full = fullPath(run, rel);
  const group = hostFsGroup();
  if (!group || typeof group.open !== 'function') throw new Error('host file open is unavailable');
  const slash = full.lastIndexOf('/');
  const dir = slash > 0 ? full.slice(0, slash) : '/';
  let made = run.madeDirs.has(dir);
  for (;;) {
    if (!made) await fsEnsureDir(dir);
    guard(run);
    try {
      const file = await group.open(full, { write: true, create: true, replace: true });
      run.madeDirs.add(dir);
      return file;
    } catch (err) {
      if (!made) throw err;
      run.madeDirs.delete(dir);
      made = false;
    }
  }
}

// Gives up downloaded content that was not placed: its file beside the target goes. What the
// content held of the body budget is released, placed or not.
function dropContent(content) {
  if (content && content.release) {
    content.release();
    content.release = null;
  }
  if (!content || !content.file) return;
  const { file } = content;
  content.file = null;
  file.close().catch(() => {});
}

// Puts downloaded content under its name: writes the bytes, or moves the file written beside
// it into place. Resolves with the file's information after the write when the host gave it
// (see writeLocal), else null.
async function placeContent(run, rel, content) {
  if (!content.file) return writeLocal(run, rel, content.bytes);
  if (!alive(run)) {
    dropContent(content);
    throw new Stopped();
  }
  const { file } = content;
  content.file = null;
  suppress(rel);
  try {
    await file.write(new Uint8Array(0), { last: true });
  } finally {
    releaseLater(rel);
  }
  return null;
}

// Places on the network: withNetwork(fn) runs fn once fewer than TRANSFERS_AT_ONCE others
// run, in the order asked.
let networkBusy = 0;
const networkQueue = [];

async function withNetwork(fn) {
  if (networkBusy >= TRANSFERS_AT_ONCE) await new Promise((go) => networkQueue.push(go));
  else networkBusy++;
  try {
    return await fn();
  } finally {
    const next = networkQueue.shift();
    if (next) next();
    else networkBusy--;
  }
}

// The content of a server file (see readBody), or null when the server no longer has it.
// While its body is read it holds the most a download keeps in memory, and a place on the
// network. With `keep`, content held in memory goes on holding its size of the body budget
// until dropContent, so that the downloads waiting for their writes stay within it too.
async function downloadContent(run, rel, { keep = false } = {}) {
  const url = downloadUrl(rel);
  let content = null;
  let local = null;
  const release = await holdBodies(STREAM_ABOVE);
  let res;
  try {
    res = await withNetwork(() =>
      withRetry(run, async () => {
        const init = { headers: CLIENT_HEADER, signal: run.abort.signal };
        let r = await fetchWithAuth(url, init);
        // The body is read inside the attempt: a connection cut in the middle is retried.
        try {
          if (r.ok && streamed(r) && hostCanDownload()) {
            // A large body goes straight into its file in the host, never through the page.
            // What the host cannot fetch (an expired token, a passing failure) is fetched
            // again here, as any download is.
            await r.body.cancel().catch(() => {});
            content = await hostDownloadBody(run, rel, url);
            if (!content) r = await fetchWithAuth(url, init);
          }
          if (r.ok && !content) content = await readBody(run, rel, r);
        } catch (err) {
          if (!(err instanceof LocalFailure)) throw err;
          local = err.cause;
        }
        return r;
      }),
    );
  } finally {
    if (content && keep && !content.file) {
      release.keep(content.size);
      content.release = release;
    } else {
      release();
    }
  }
  if (local) throw local;
  // A body held whole is hashed once it has left its place on the network: the digest's
  // wait is not the next download's.
  if (content && content.hash === undefined) {
    try {
      content.hash = await sha256(content.bytes);
    } catch (err) {
      dropContent(content);
      throw err;
    }
  }
  if (res.status === 404) return null;
  if (!res.ok) {
    const err = new Error(`download ${res.status}`);
    if (res.status >= 500 && res.status !== 507) err.transient = true;
    throw err;
  }
  if (!alive(run)) {
    dropContent(content);
    throw new Stopped();
  }
  return content;
}

async function sendUpload(run, rel, bytes) {
  guard(run);
  suppress(rel);
  let res;
  try {
    res = await withRetry(run, () => {
      const headers = { 'Content-Type': 'application/octet-stream', 'X-Sync-Path': encodeURIComponent(rel), ...CLIENT_HEADER };
      let token = null;
      try {
        token = getAuth().getToken();
      } catch {
        token = null;
      }
      if (token) headers.Authorization = `Bearer ${token}`;
      return fetch(`${API_BASE}/sync/upload`, { method: 'POST', headers, body: bytes, signal: run.abort.signal });
    }).catch((err) => {
      if (err instanceof Stopped) throw err;
      throw transientError('XHR error');
    });
  } finally {
    releaseLater(rel);
  }
  if (res.status === 507) {
    notify(QUOTA_TEXT, { severity: 'critical', level: 'error' });
    throw new Error('quota exceeded');
  }
  if (res.status >= 400) {
    const err = new Error(`upload ${res.status}`);
    if (res.status >= 500) err.transient = true;
    throw err;
  }
  // The answer carries nothing the engine needs: the server's time of the new content is
  // learnt from a later manifest (see planPath).
}

async function sendDelete(run, rel) {
  guard(run);
  suppress(rel);
  try {
    const res = await withRetry(run, () => fetchWithAuth(`${API_BASE}/sync/delete`, jsonInit(run, { path: rel })));
    if (!res.ok) {
      const err = new Error(`delete ${res.status}`);
      if (res.status >= 500) err.transient = true;
      throw err;
    }
  } finally {
    releaseLater(rel);
  }
}

// --- local file operations of a run -------------------------------------------------------

// A folder that is gone, and everything below it, is made again by the next write there.
function forgetMadeDirs(run, full) {
  for (const dir of run.madeDirs) if (dir === full || dir.startsWith(full + '/')) run.madeDirs.delete(dir);
}

function fullPath(run, rel) {
  const full = insideFolder(run.folder, rel);
  if (!full) throw new Error(`refused path: ${rel}`);
  return full;
}

// Writes a whole file (with the host's write `options`); resolves with its information after
// the write ({isDirectory, size, mtime}, as statPath gives it) when the host answers with it,
// else null.
async function writeLocal(run, rel, bytes, options) {
  const full = fullPath(run, rel);
  guard(run);
  suppress(rel);
  let written;
  try {
    written = await fsWriteFile(full, bytes, { madeDirs: run.madeDirs, options });
  } finally {
    releaseLater(rel);
  }
  if (!written || typeof written !== 'object') return null;
  return { isDirectory: !!written.isDirectory, size: written.size || 0, mtime: timeMs(written.mtime) };
}

async function removeLocal(run, rel) {
  const full = fullPath(run, rel);
  guard(run);
  suppress(rel);
  try {
    await fsRemove(full);
  } finally {
    releaseLater(rel);
  }
}

// Records a file as synced. `known` is a stat of it taken since it last changed, when there is
// one; otherwise it is stat'ed for its time.
async function recordWritten(run, rel, size, hash, serverMtime, known = null) {
  const info = known || (await statPath(fullPath(run, rel)));
  guard(run);
  setRecord(rel, { size, mtime: info ? info.mtime : 0, hash, serverMtime: serverMtime ?? null });
}

// Reads a local file and its hash; null when it cannot be read. The caller holds the file's
// size in the body budget while it keeps the bytes.
async function readLocal(run, rel) {
  const bytes = await fsReadFile(fullPath(run, rel));
  if (!bytes) return null;
  return { bytes, hash: await sha256(bytes) };
}

// The hash of a local file of about `size` bytes ({hash, size}), or null when it cannot be
// read: the bytes are held within the body budget while they are hashed.
function localHash(run, rel, size) {
  return withBodies(size, async () => {
    const mine = await readLocal(run, rel);
    return mine && { hash: mine.hash, size: mine.bytes.length };
  });
}

function conflictStamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

// A free name beside `rel`: "report (冲突副本 2026-12-16 091530).md", with a number added when
// that exists too.
async function conflictPath(run, rel) {
  const slash = rel.lastIndexOf('/');
  const dir = slash >= 0 ? rel.slice(0, slash + 1) : '';
  const base = rel.slice(slash + 1);
  const dot = base.lastIndexOf('.');
  const stem = dot > 0 ? base.slice(0, dot) : base;
  const ext = dot > 0 ? base.slice(dot) : '';
  const stamp = conflictStamp();
  for (let n = 1; ; n++) {
    const candidate = `${dir}${stem} (${CONFLICT_LABEL} ${stamp}${n > 1 ? ` ${n}` : ''})${ext}`;
    if (!(await fsExists(fullPath(run, candidate)))) return candidate;
  }
}

// Both sides changed: the local version moves to a conflict copy (which is then uploaded as a
// file of its own), the server's version (`content`) takes the original name.
async function resolveConflict(run, rel, content, serverMtime, size = 0) {
  const copy = await withBodies(size, async () => {
    const mine = await readLocal(run, rel);
    if (!mine) throw new Error(`cannot read ${rel}`);
    const free = await conflictPath(run, rel);
    await writeLocal(run, free, mine.bytes);
    return free;
  });
  const placed = await placeContent(run, rel, content);
  await recordWritten(run, rel, content.size, content.hash, serverMtime, placed);
  await uploadPath(run, copy, { force: true });
  notify(`⚠️ 同步冲突: ${rel} 在两端都有修改，本地版本已另存为 ${copy}`, { severity: 'warning', duration: NOTICE_MS, level: 'warn' });
  return copy;
}

// The host's group of the run's downloads of new files (null when the host has none), made
// once per run. The run's downloads in the host stop with the run (see stopEngine).
function hostDownloadGroup(run) {
  const group = hostFsGroup();
  if (!run.hostDownloads && group && typeof group.downloadGroup === 'function') {
    run.hostDownloads = group.downloadGroup().catch(() => null);
  }
  return run.hostDownloads || Promise.resolve(null);
}

// Server files the scan did not find, fetched and written by the host, their bytes never in
// the page, whatever their size. Many go in one call: a folder of many small files then costs
// the page a call per batch rather than one per file, and with it the memory each call holds
// until it is collected. Gives per file: true when written, false when the server no longer
// has it, null when the host did not settle it (no such call, an answer other than a 2xx or
// 404, something there meanwhile, a failure), for the page's own download to take over as for
// any file; or the error of a refused download.
async function hostNewFiles(run, items) {
  const group = hostFsGroup();
  if (!group || typeof group.downloadFiles !== 'function') return items.map(() => null);
  const targets = items.map(([rel, serverMtime]) => {
    const full = fullPath(run, rel);
    return { rel, full, dir: full.slice(0, full.lastIndexOf('/')) || '/', serverMtime };
  });
  for (const dir of new Set(targets.map((t) => t.dir))) {
    if (!run.madeDirs.has(dir)) await fsEnsureDir(dir);
  }
  guard(run);
  const downloads = await hostDownloadGroup(run);
  guard(run);
  if (!downloads) return items.map(() => null);
  let answers = null;
  for (const t of targets) suppress(t.rel);
  try {
    // Not counted among the page's own transfers: the host fetches its downloads a few at a
    // time on its own, and their writes go on side by side with the next ones' fetching.
    const files = targets.map((t) => ({ path: t.full, url: downloadUrl(t.rel) }));
    answers = await group.downloadFiles(files, { headers: hostRequestHeaders(), group: downloads });
  } catch {
    answers = null;
  } finally {
    for (const t of targets) releaseLater(t.rel);
  }
  guard(run);
  const results = [];
  for (const [i, t] of targets.entries()) {
    const answer = Array.isArray(answers) ? answers[i] : null;
    results.push(
      await settleHostAnswer(run, t, answer).catch((err) => {
        if (err instanceof Stopped) throw err;
        return err;
      }),
    );
  }
  return results;
}

// What the host's download of one new file comes to (see hostNewFiles).
async function settleHostAnswer(run, { rel, dir, serverMtime }, answer) {
  if (answer && answer.status === 404) return false;
  // A refusal fails the download as the page's own would; an expired token (refreshed by the
  // page's fetch) and a passing failure (tried again there) go on through the page.
  if (answer && answer.status >= 400 && answer.status !== 401 && !(answer.status >= 500 && answer.status !== 507)) {
    throw new Error(`download ${answer.status}`);
  }
  if (!answer || typeof answer.sha256 !== 'string' || !answer.info) return null;
  run.madeDirs.add(dir);
  const { info } = answer;
  await recordWritten(run, rel, answer.size, answer.sha256, serverMtime, {
    isDirectory: !!info.isDirectory,
    size: info.size || 0,
    mtime: timeMs(info.mtime),
  });
  return true;
}

// Downloads one server file and applies it without losing a local edit: a local file that
// differs from the record (or that was never synced) and from the server's content becomes a
// conflict copy first. `fetched` is the server's content when the reconcile has it already;
// `absent`, that the reconcile found no local file there. Returns false when the server no
// longer has the file.
async function applyServerFile(run, rel, serverMtime, fetched = null, absent = false) {
  const content = fetched || (await downloadContent(run, rel, { keep: true }));
  if (content === null) return false;
  try {
    return await applyContent(run, rel, serverMtime, content, absent);
  } finally {
    dropContent(content); // not placed: what was written beside the file goes
  }
}

async function applyContent(run, rel, serverMtime, content, absent = false) {
  guard(run);
  const full = fullPath(run, rel);
  const rec = records[rel];
  if (absent && content.bytes) {
    // Written only if there is still nothing there (the host refuses a file that exists), so
    // that no look is needed first; anything that came meanwhile is settled below.
    const written = await writeLocal(run, rel, content.bytes, { createNew: true }).catch((err) => {
      if (err instanceof Stopped) throw err;
      return undefined;
    });
    if (written !== undefined) {
      await recordWritten(run, rel, content.size, content.hash, serverMtime, written);
      return true;
    }
  }
  const info = await statPath(full);
  if (info && !info.isDirectory) {
    const mine = await localHash(run, rel, info.size);
    if (mine) {
      if (mine.hash === content.hash) {
        // Already the server's content: nothing is written, so the stat above still holds.
        // An announcement carries no server time; the time already learned for this very
        // content stays (the late echo of the engine's own upload would otherwise forget it,
        // and every later manifest would fetch the file again to compare it).
        const known = serverMtime ?? (rec && rec.hash === content.hash ? rec.serverMtime : null);
        await recordWritten(run, rel, content.size, content.hash, known, info);
        return true;
      }
      if (!rec || mine.hash !== rec.hash) {
        await resolveConflict(run, rel, content, serverMtime, info.size);
        return true;
      }
    } else {
      // Whether it was edited cannot be told: it is not overwritten.
      throw new Error(`cannot read ${rel}`);
    }
  } else if (info && info.isDirectory) {
    throw new Error(`a folder stands where ${rel} goes`);
  }
  const placed = await placeContent(run, rel, content);
  await recordWritten(run, rel, content.size, content.hash, serverMtime, placed);
  return true;
}

// Uploads one local file unless its content is what was last synced (`force` sends it all the
// same). Returns "uploaded", "same", "missing", "folder" or "unreadable".
// The file is held whole, within the body budget, from its read until the server's answer.
async function uploadPath(run, rel, { force = false, info: known = null } = {}) {
  const full = fullPath(run, rel);
  const info = known || (await statPath(full));
  if (!info) return 'missing';
  if (info.isDirectory) return 'folder';
  return withBodies(info.size, () => uploadRead(run, rel, force, info));
}

async function uploadRead(run, rel, force, info) {
  const mine = await readLocal(run, rel);
  if (!mine) return 'unreadable';
  const rec = records[rel];
  if (!force && rec && rec.hash === mine.hash) {
    if (rec.size !== mine.bytes.length || rec.mtime !== info.mtime) setRecord(rel, { ...rec, size: mine.bytes.length, mtime: info.mtime });
    return 'same';
  }
  await sendUpload(run, rel, mine.bytes);
  guard(run);
  setRecord(rel, { size: mine.bytes.length, mtime: info.mtime, hash: mine.hash, serverMtime: null });
  notify(`✔ uploaded: ${rel}`);
  return 'uploaded';
}

// A path that is gone locally: the files the engine synced there are deleted on the server.
// Nothing is sent for a path the engine never synced (it may be a server file not yet here).
async function deleteRemoteFor(run, rel) {
  const targets = rel in records ? [rel] : Object.keys(records).filter((k) => k.startsWith(rel + '/'));
  for (const t of targets) {
    if (await fsExists(fullPath(run, t))) continue;
    await sendDelete(run, t);
    guard(run);
    dropRecord(t);
  }
}

// --- the local scan -----------------------------------------------------------------------

// Lists the folder recursively: files (relative path -> {size, mtime}) and the paths that
// must be left alone (links, entries that cannot be read, names the checks refuse). The
// folder itself must be readable: an unreadable folder is not an empty one.
async function scanFolder(run, base = '') {
  const files = new Map();
  const blocked = new Set();
  const walk = async (rel) => {
    const dir = rel ? joinPath(run.folder, rel) : run.folder;
    let list;
    try {
      list = await listRaw(dir);
    } catch (err) {
      if (!rel) throw new Error(`cannot read the folder: ${err && err.message ? err.message : err}`);
      console.error(TAG, 'cannot list', dir, err);
      blocked.add(rel);
      return;
    }
    for (const entry of list) {
      guard(run);
      if (!entry || typeof entry.name !== 'string') continue;
      const childRel = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.name.startsWith('.') || entry.name.endsWith('.synctmp')) continue;
      if (!checkSyncPath(childRel) || entry.name.includes('/')) {
        console.warn(TAG, 'local name refused:', JSON.stringify(childRel));
        blocked.add(childRel);
        continue;
      }
      if (entry.isSymlink) {
        blocked.add(childRel);
        continue;
      }
      // The listing carries each entry's size and time; an entry it says nothing of is looked
      // at on its own.
      const info = listed(entry) || (await statPath(joinPath(run.folder, childRel)));
      if (!info) {
        blocked.add(childRel);
        continue;
      }
      if (info.isDirectory) await walk(childRel);
      else files.set(childRel, { size: info.size, mtime: info.mtime });
    }
  };
  await walk(base);
  return { files, blocked };
}

// --- reconcile ----------------------------------------------------------------------------

function serverEntries(list) {
  const out = new Map();
  for (const e of Array.isArray(list) ? list : []) {
    const rel = e && checkSyncPath(e.relativePath);
    if (!rel) {
      console.warn(TAG, 'server path refused:', JSON.stringify(e && e.relativePath));
      continue;
    }
    if (!isIgnored(rel)) out.set(rel, e);
  }
  return out;
}

// Asks for the manifest of what changed since the last commit (everything when there is
// none). `report` shows the full reconcile's messages for a refused or failed request.
async function fetchManifest(run, report) {
  let res;
  try {
    res = await withRetry(run, () =>
      fetchWithAuth(`${API_BASE}/sync/manifest`, jsonInit(run, lastSyncTimestamp ? { lastSyncTimestamp } : {})),
    );
  } catch (err) {
    if (err instanceof Stopped) throw err;
    if (report) notify(`❌ manifest 请求失败: ${err.message}`, { level: 'error' });
    throw transientError(err.message);
  }
  if (!res.ok) {
    if (report) notify(`❌ manifest 返回 ${res.status}`, { level: 'error' });
    const err = new Error(`manifest failed: ${res.status}`);
    if (res.status >= 500) err.transient = true;
    throw err;
  }
  const manifest = (await res.json().catch(() => null)) || {};
  guard(run);
  const files = Array.isArray(manifest.files) ? manifest.files : [];
  const server = new Map();
  for (const [rel, e] of serverEntries(files)) server.set(rel, { mtime: timeMs(e.mtime) });
  const tombstones = new Set([...serverEntries(manifest.tombstones).keys()].filter((p) => !server.has(p)));
  return { count: files.length, server, tombstones };
}

// Decides one path, reading what the decision needs: the local file's hash where its size or
// time moved, and the server's content where the record cannot tell by the server's time
// whether the server changed it. Returns [action, entry]; the action "unreadable" means the
// local file could not be read and is tried again later.
async function decide(run, rel, entry) {
  if (needsLocalHash(entry)) {
    const mine = await localHash(run, rel, entry.local.size);
    if (!mine) return ['unreadable', entry];
    entry.local = { ...entry.local, hash: mine.hash };
    // Same content as last synced: only the time moved.
    if (entry.record && entry.record.hash === mine.hash) {
      setRecord(rel, { ...entry.record, size: entry.local.size, mtime: entry.local.mtime });
      entry.record = records[rel];
    }
  }
  let action = planPath(entry);
  if (action === 'verify') {
    const content = await downloadContent(run, rel);
    guard(run);
    if (content === null) {
      entry.server = null;
    } else {
      entry.server = { ...entry.server, hash: content.hash };
      entry.serverContent = content;
      // The server still holds what was last synced: from now on its time says so.
      if (entry.record && entry.record.hash === entry.server.hash) {
        setRecord(rel, { ...entry.record, serverMtime: entry.server.mtime });
        entry.record = records[rel];
      }
    }
    action = planPath(entry);
    // Only a download or a conflict uses the fetched content.
    if (action !== 'download' && action !== 'conflict') {
      dropContent(entry.serverContent);
      entry.serverContent = null;
    }
  }
  return [action, entry];
}

function emptyPlan() {
  return { 'delete-local': [], download: [], conflict: [], upload: [], 'upload-kept': [], 'delete-remote': [], record: [], forget: [] };
}

// Runs `fn` over the items, up to `atOnce` at a time. A failure does not stop the others: every
// item is tried, then the first failure is thrown (an ended run wins).
async function eachAtOnce(run, items, fn, atOnce = TRANSFERS_AT_ONCE) {
  let next = 0;
  let failure = null;
  const lane = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await fn(item);
      } catch (err) {
        if (!failure) failure = err;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(atOnce, items.length) }, lane));
  guard(run);
  if (failure) throw failure;
}

// Carries out a plan in the reconcile's order: server deletions, downloads, uploads, then the
// deletions of what was removed here. The transfers of each step go a few at a time, and each
// file's record is written as it finishes. Returns how many files were uploaded and whether
// any file moved in either direction.
async function applyPlan(run, plan) {
  for (const [rel] of plan.forget) dropRecord(rel);
  for (const [rel, e] of plan.record) {
    setRecord(rel, { size: e.local.size, mtime: e.local.mtime, hash: e.local.hash, serverMtime: e.server.mtime });
  }
  let moved = false;
  // Server deletions of files unchanged here.
  for (const [rel] of plan['delete-local']) {
    await withPathLock(rel, async () => {
      await removeLocal(run, rel);
      dropRecord(rel);
    });
    moved = true;
  }
  // Files new here go to the host in batches; what it does not settle, and the files that
  // are here or whose content the reconcile fetched already, the page downloads itself.
  const downloads = [...plan.download, ...plan.conflict];
  const pageOwn = downloads.filter(([, e]) => e.local || e.serverContent);
  const fresh = downloads.filter(([, e]) => !e.local && !e.serverContent);
  const batches = [];
  for (let i = 0; i < fresh.length; i += NEW_FILES_PER_CALL) batches.push(fresh.slice(i, i + NEW_FILES_PER_CALL));
  await eachAtOnce(
    run,
    batches,
    async (batch) => {
      const results = await withPathLocks(
        batch.map(([rel]) => rel),
        () => hostNewFiles(run, batch.map(([rel, e]) => [rel, e.server.mtime])),
      );
      let failure = null;
      results.forEach((result, i) => {
        if (result === true) moved = true;
        else if (result === null) pageOwn.push(batch[i]);
        else if (result instanceof Error && !failure) failure = result;
      });
      if (failure) throw failure;
    },
    CALLS_AT_ONCE,
  );
  await eachAtOnce(
    run,
    pageOwn,
    async ([rel, e]) => {
      const done = await withPathLock(rel, () => applyServerFile(run, rel, e.server.mtime, e.serverContent, !e.local));
      if (done) moved = true;
    },
    FILES_AT_ONCE,
  );
  let uploaded = 0;
  const uploadOne = async (rel, force, info = null) => {
    const result = await withPathLock(rel, () => uploadPath(run, rel, { force, info }));
    if (result === 'uploaded') uploaded++;
    else if (result === 'unreadable') markDirty(run, rel, RETRY_FIRST_MS);
  };
  const uploads = [
    ...plan.upload.map(([rel, e]) => () => uploadOne(rel, e.complete && !e.server, { isDirectory: false, ...e.local })),
    ...plan['upload-kept'].map(([rel]) => async () => {
      await uploadOne(rel, true);
      notify(`⚠️ ${rel} 已在服务端删除，但本地有修改，已保留并重新上传`, { severity: 'warning', duration: NOTICE_MS, level: 'warn' });
    }),
  ];
  await eachAtOnce(run, uploads, (send) => send());
  // Deleted here while the program was closed (the record says it was synced).
  await eachAtOnce(run, plan['delete-remote'], async ([rel]) => {
    await withPathLock(rel, async () => {
      await sendDelete(run, rel);
      dropRecord(rel);
    });
    moved = true;
  });
  guard(run);
  return { uploaded, moved: moved || uploaded > 0 };
}

// Tells the server that the reconcile is done; its timestamp bounds the next manifest. What
// the reconcile recorded is stored before, so that a crash in between loses no record.
async function commit(run) {
  writeState();
  try {
    const c = await withRetry(run, () => fetchWithAuth(`${API_BASE}/sync/commit`, jsonInit(run)));
    guard(run);
    if (c.ok) {
      const body = await c.json().catch(() => null);
      if (body && typeof body.timestamp === 'number') lastSyncTimestamp = body.timestamp;
    } else {
      console.warn(TAG, 'commit answered', c.status);
    }
  } catch (err) {
    if (err instanceof Stopped) throw err;
    console.warn(TAG, 'commit failed:', err);
  }
  guard(run);
  writeState();
}

class Paused extends Error {
  constructor() {
    super('sync paused');
    this.name = 'Paused';
  }
}

// Whether the folder lost every file the last sync recorded: it is gone, not mounted (an
// empty mount point) or emptied. Syncing that state would delete the member's whole synced
// space on the server, so it is asked first.
function folderEmptied(scan, missing) {
  const recorded = Object.keys(records).filter((rel) => !isIgnored(rel));
  if (recorded.length === 0) return 0;
  if (!missing && recorded.some((rel) => scan.files.has(rel) || isUnder(rel, scan.blocked))) return 0;
  return recorded.length;
}

// Asks the member whether the server copies of the vanished files may be deleted. Resolves
// true only for an explicit yes; closing the dialog, or the run ending, is a no.
function askDeleteVanished(run, count) {
  return new Promise((resolve) => {
    let answered = false;
    const body = document.createElement('div');
    const lines = [
      `同步文件夹 ${run.folder} 不存在或为空，上次同步的 ${count} 个文件在本地都已找不到。`,
      '如果是有意删除，可以同时删除云端的这些文件；否则请保留，同步将暂停，两端的文件都不会被删除。',
    ];
    for (const text of lines) {
      const p = document.createElement('p');
      p.textContent = text;
      body.appendChild(p);
    }
    const footer = document.createElement('div');
    const keep = document.createElement('button');
    keep.type = 'button';
    keep.className = 'ui-btn ui-btn--secondary';
    keep.dataset.syncAnswer = 'keep';
    keep.textContent = '保留云端文件';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'ui-btn ui-btn--danger';
    remove.dataset.syncAnswer = 'delete';
    remove.textContent = '删除云端文件';
    footer.append(keep, remove);
    const finish = (yes) => {
      if (answered) return;
      answered = true;
      run.abort.signal.removeEventListener('abort', onAbort);
      modal.dispose();
      resolve(yes);
    };
    const onAbort = () => finish(false);
    const modal = createModal({ title: '同步已暂停', body, footer, size: 'sm', onClose: () => finish(false) });
    modal.modal.classList.add('sync-vanished-dialog');
    keep.addEventListener('click', () => finish(false));
    remove.addEventListener('click', () => finish(true));
    run.abort.signal.addEventListener('abort', onAbort);
  });
}

// The full reconcile: the manifest, a scan of the whole folder, and every difference settled.
// It runs at start, after a folder change and after a real outage of the session stream.
async function reconcile(run) {
  run.manifestSeen = false;
  run.kind = 'full';
  notify('🔄 同步开始...');
  const complete = !lastSyncTimestamp;
  // The watch starts while the manifest is asked for, and before the scan: an edit made while
  // the reconcile runs is sent by the watch instead of being missed until the next start. It
  // has started (or failed) before anything goes on, so that a failed reconcile stops it.
  const watching = run.watching ? null : startWatcher(run);
  // The host's group for the downloads of new files is made meanwhile too, and the folder is
  // looked at.
  hostDownloadGroup(run);
  const rooted = statPath(run.folder);
  let manifest;
  try {
    manifest = await fetchManifest(run, true);
  } finally {
    await watching;
  }
  const { count, server, tombstones } = manifest;
  run.manifestSeen = true;
  // From here on the manifest no longer covers what the server announces: announced changes
  // are applied as they come (the path locks keep them apart from the reconcile's own work).
  run.listening = true;
  guard(run);
  notify(`📡 服务端: ${count} 个`);

  const root = await rooted;
  const missing = !root || !root.isDirectory;
  const scan = missing && Object.keys(records).length ? { files: new Map(), blocked: new Set() } : await scanFolder(run);
  guard(run);
  // The folder itself is there: a write at its top needs no folder call.
  if (!missing) run.madeDirs.add(run.folder);
  notify(`📁 本地: ${scan.files.size} 个`);

  const vanished = folderEmptied(scan, missing);
  if (vanished > 0) {
    // Nothing moves while the member decides: no watched change is sent (nor by a flush),
    // no announced one is written into the folder.
    run.asking = true;
    run.listening = false;
    stopWatcher(run);
    notify('⚠️ 同步文件夹不存在或为空，已暂停同步', { severity: 'warning', duration: NOTICE_MS, level: 'warn' });
    const yes = await askDeleteVanished(run, vanished);
    guard(run);
    if (!yes) throw new Paused();
    run.asking = false;
    if (missing) await fsEnsureDir(run.folder);
    run.listening = true;
    await startWatcher(run);
    guard(run);
    // What the watch saw before it stopped is sent now.
    for (const rel of [...dirty.keys()]) markDirty(run, rel, DEBOUNCE_MS);
  }

  // Every path either side or the records know, except what must be left alone.
  const paths = new Set([...server.keys(), ...tombstones, ...scan.files.keys(), ...Object.keys(records)]);
  const todo = [];
  for (const rel of paths) {
    if (isIgnored(rel) || isUnder(rel, scan.blocked)) continue;
    const entry = {
      local: scan.files.get(rel) || null,
      server: server.get(rel) || null,
      tombstone: tombstones.has(rel),
      record: records[rel] || null,
      complete,
    };
    todo.push([rel, entry]);
  }
  const plan = emptyPlan();
  // The contents a decision fetches are fetched a few at a time; the plan keeps the order.
  const actions = [];
  let uploaded;
  try {
    await eachAtOnce(
      run,
      [...todo.keys()],
      async (i) => {
        const [rel, entry] = todo[i];
        [actions[i]] = await decide(run, rel, entry);
      },
      FILES_AT_ONCE,
    );
    todo.forEach(([rel, entry], i) => {
      if (actions[i] === 'unreadable') markDirty(run, rel, RETRY_FIRST_MS);
      else if (plan[actions[i]]) plan[actions[i]].push([rel, entry]);
    });
    guard(run);
    ({ uploaded } = await applyPlan(run, plan));
  } finally {
    // Fetched content that was not placed (the run ended, a step failed) is given up.
    for (const [, entry] of todo) dropContent(entry.serverContent);
  }
  if (uploaded > 0) notify(`⬆️ 上传 ${uploaded} 个`);
  else if (scan.files.size > 0) notify(`ℹ️ 本地${scan.files.size}个, 无需上传`);
  await commit(run);
  notify('✅ 同步完成');
}

// The catch-up after the session stream was re-pointed at another conversation or came back
// after a short break: events may have been missed in between, so the engine asks for what
// changed on the server since the last commit and settles those paths only. The folder is not
// scanned (the watch has been sending local changes all along), nothing is deleted on the
// server (that too is the watch's part), and no message is shown unless a file moved.
async function catchUp(run) {
  run.manifestSeen = false;
  run.kind = 'catch-up';
  const { server, tombstones } = await fetchManifest(run, false);
  run.manifestSeen = true;
  const looked = [];
  for (const rel of [...server.keys(), ...tombstones]) {
    const record = records[rel] || null;
    const s = server.get(rel) || null;
    // Listed, but in the state last synced: a server that lists every file each time.
    if (s && record && record.serverMtime !== null && record.serverMtime !== undefined && s.mtime === record.serverMtime) continue;
    looked.push(rel);
  }
  const plan = emptyPlan();
  const decided = [];
  await eachAtOnce(run, [...looked.keys()], (i) => {
    const rel = looked[i];
    return withPathLock(rel, async () => {
      if (!(await noLinkOnTheWay(run, rel))) {
        console.warn(TAG, 'a link on the way, left alone:', rel);
        return;
      }
      const info = await statPath(fullPath(run, rel));
      if (info && info.isDirectory) return;
      const entry = {
        local: info ? { size: info.size, mtime: info.mtime } : null,
        server: server.get(rel) || null,
        tombstone: tombstones.has(rel),
        record: records[rel] || null,
        complete: false,
      };
      decided[i] = [rel, entry];
      [entry.action] = await decide(run, rel, entry);
    });
  });
  for (const [rel, entry] of decided.filter(Boolean)) {
    const { action } = entry;
    if (action === 'unreadable') markDirty(run, rel, RETRY_FIRST_MS);
    else if (action === 'delete-remote') console.log(TAG, 'gone here, left to the watch:', rel);
    else if (plan[action]) plan[action].push([rel, entry]);
  }
  guard(run);
  if (looked.length === 0) return;
  const { moved } = await applyPlan(run, plan);
  await commit(run);
  if (moved) notify('✅ 同步完成');
}

// Runs reconciles for the run until no stream event asked for another one; a full one asked
// for on the way wins over a catch-up.
async function reconcileAll(run, kind = 'full') {
  run.reconciling = true;
  try {
    let next = kind;
    while (next && alive(run)) {
      run.again = null;
      if (next === 'full' || !lastSyncTimestamp) await reconcile(run);
      else await catchUp(run);
      next = run.again;
    }
  } finally {
    run.reconciling = false;
  }
}

// --- start, stop, restart -----------------------------------------------------------------

async function startSync() {
  if (!isHost() || running || !folder) return false;
  running = true;
  const run = newRun();
  try {
    await reconcileAll(run);
  } catch (err) {
    if (err instanceof Stopped || !alive(run)) return false;
    // The member kept the server's files: the sync stays off until the next start, and
    // nothing the run had pending is sent.
    if (err instanceof Paused) {
      stopEngine();
      return false;
    }
    run.listening = false;
    stopWatcher(run);
    running = false;
    notify(`❌ 同步失败: ${err.message}`, { level: 'error' });
    running = false;
    if (err.transient) scheduleRestart();
    return false;
  }
  if (!alive(run)) return false;
  restartDelay = RETRY_FIRST_MS;
  return true;
}

function scheduleRestart() {
  clearTimeout(restartTimer);
  const key = `${folder}\u0000${boundUser}`;
  const delay = restartDelay;
  restartDelay = Math.min(restartDelay * 2, RETRY_MAX_MS);
  restartTimer = setTimeout(() => {
    restartTimer = null;
    if (`${folder}\u0000${boundUser}` === key && boundUser === currentUserId()) startSync();
  }, delay);
}

function stopEngine() {
  if (current) {
    current.stopped = true;
    current.abort.abort();
    if (current.hostDownloads) current.hostDownloads.then((g) => g && g.close()).catch(() => {});
    stopWatcher(current);
  }
  current = null;
  retryAttempts.clear();
  clearTimeout(restartTimer);
  restartTimer = null;
  restartDelay = RETRY_FIRST_MS;
  running = false;
  dirty.clear();
  suppressed.clear();
}

// Ends syncing for the member who signs out: the watch, the timers and every request of the
// run stop; the member's records stay stored for their next sign-in.
function stopSync() {
  if (folder && boundUser) writeState();
  stopEngine();
  folder = null;
  boundUser = null;
  lastSyncTimestamp = 0;
  records = Object.create(null);
}

// --- watching -----------------------------------------------------------------------------

async function startWatcher(run) {
  try {
    const stop = await fsWatch(run.folder, (event) => onWatchEvent(run, event), { withInfo: true });
    if (!alive(run)) {
      if (stop) stop();
      return;
    }
    stopWatch = stop;
    run.watching = true;
  } catch (err) {
    console.error(TAG, 'watch failed:', err);
  }
}

// A failed start leaves no watch behind, nor anything it scheduled.
function stopWatcher(run) {
  run.watching = false;
  if (stopWatch) {
    try {
      stopWatch();
    } catch (err) {
      console.warn(TAG, 'stopping the watch failed:', err);
    }
  }
  stopWatch = null;
  for (const t of uploadTimers.values()) clearTimeout(t);
  uploadTimers.clear();
}

function onWatchEvent(run, event) {
  if (!alive(run)) return;
  const paths = event && Array.isArray(event.paths) ? event.paths : [];
  // What the host says each path is as it reports the change, when it says it.
  const infos = Array.isArray(event && event.info) && event.info.length === paths.length ? event.info : null;
  paths.forEach((p, i) => {
    if (typeof p !== 'string' || p.includes('\\')) return;
    const rel = getRelativePath(p, run.folder);
    if (!rel || !checkSyncPath(rel)) return;
    if (isIgnored(rel) || suppressed.has(rel)) return;
    if (infos && asLastSynced(run, rel, infos[i])) return;
    retryAttempts.delete(rel);
    markDirty(run, rel, DEBOUNCE_MS);
  });
}

// Whether a reported path is, as the host saw it, what the engine last synced there: a file
// with its record's size and time (the engine's own writes above all), or a folder this run
// made. Such a report needs nothing, not even a look of the engine's own; a later change
// brings a report of its own.
function asLastSynced(run, rel, info) {
  if (!info || typeof info !== 'object') return false;
  if (info.isDirectory) return run.madeDirs.has(insideFolder(run.folder, rel));
  const rec = records[rel];
  return !!rec && info.isFile === true && rec.size === info.size && rec.mtime === timeMs(info.mtime);
}

function markDirty(run, rel, delay) {
  dirty.set(rel, { mtime: Date.now(), size: 0 });
  clearTimeout(uploadTimers.get(rel));
  uploadTimers.set(
    rel,
    setTimeout(() => {
      uploadTimers.delete(rel);
      sendDirtyPath(run, rel).catch(() => {});
    }, delay),
  );
}

// Sends one dirty path: an upload when it exists, the deletion of what was synced there when
// it is gone. True when nothing is left to send for it. A file that cannot be read, and a
// failure that may pass, are tried again later with a growing wait.
async function sendDirtyPath(run, rel) {
  if (!alive(run) || run.asking) return false;
  let retry = false;
  try {
    const result = await withPathLock(rel, () => syncLocalPath(run, rel));
    if (result === 'unreadable') {
      console.warn(TAG, 'cannot read, will retry:', rel);
      retry = true;
    } else {
      dirty.delete(rel);
      retryAttempts.delete(rel);
      return true;
    }
  } catch (err) {
    if (err instanceof Stopped) return false;
    console.error(TAG, `sending ${rel} failed:`, err && err.message ? err.message : err);
    retry = !!(err && err.transient);
  }
  if (retry && alive(run)) {
    const n = (retryAttempts.get(rel) || 0) + 1;
    retryAttempts.set(rel, n);
    markDirty(run, rel, Math.min(RETRY_FIRST_MS * 2 ** (n - 1), RETRY_MAX_MS));
  }
  return false;
}

async function syncLocalPath(run, rel) {
  guard(run);
  // A file as it was last synced (the engine's own downloads above all) needs nothing more,
  // not even the walk over its folders.
  const first = await statPath(fullPath(run, rel));
  const rec = records[rel];
  if (first && !first.isDirectory && rec && rec.size === first.size && rec.mtime === first.mtime) return 'same';
  // A folder this run made holds only what the run wrote there and what came after; the host
  // reports each of those on its own (and every entry of a folder that appears), so it needs
  // no look inside. The run's downloads into new folders would otherwise list each one again.
  if (first && first.isDirectory && run.madeDirs.has(fullPath(run, rel))) return 'folder';
  if (!(await noLinkOnTheWay(run, rel))) {
    console.warn(TAG, 'a link on the way, left alone:', rel);
    return 'skipped';
  }
  // The link check lists folders, it changes nothing: the first answer still holds.
  const info = first;
  if (!info) {
    forgetMadeDirs(run, fullPath(run, rel));
    await deleteRemoteFor(run, rel);
    return 'deleted';
  }
  if (info.isDirectory) {
    // A folder moved in brings files the watch may never report one by one.
    const { files } = await scanFolder(run, rel);
    for (const [child, meta] of files) {
      const rec = records[child];
      if (!rec || rec.size !== meta.size || rec.mtime !== meta.mtime) markDirty(run, child, DEBOUNCE_MS);
    }
    return 'folder';
  }
  return uploadPath(run, rel, { info });
}

// --- remote changes -----------------------------------------------------------------------

async function onRemoteChange(detail) {
  const run = current;
  if (!alive(run) || !run.listening || !detail) return;
  const rel = checkSyncPath(detail.relativePath);
  if (!rel || !insideFolder(run.folder, rel)) {
    console.warn(TAG, 'announced path refused:', JSON.stringify(detail.relativePath));
    return;
  }
  if (isIgnored(rel) || suppressed.has(rel)) return;
  try {
    await withPathLock(rel, async () => {
      if (!(await noLinkOnTheWay(run, rel))) {
        console.warn(TAG, 'a link on the way, left alone:', rel);
        return;
      }
      if (detail.action === 'deleted') await applyRemoteDelete(run, rel);
      else await applyServerFile(run, rel, null);
    });
  } catch (err) {
    if (err instanceof Stopped) return;
    console.error(TAG, `remote change of ${rel} failed:`, err && err.message ? err.message : err);
  }
}

// The server deleted a file: the local one goes only when it is what was last synced; an
// edited one is kept and sent again.
async function applyRemoteDelete(run, rel) {
  const full = fullPath(run, rel);
  const info = await statPath(full);
  if (!info) {
    dropRecord(rel);
    return;
  }
  if (info.isDirectory) return;
  const rec = records[rel];
  const mine = await localHash(run, rel, info.size);
  if (rec && mine && mine.hash === rec.hash) {
    await removeLocal(run, rel);
    dropRecord(rel);
    return;
  }
  if (!mine) return;
  if (rec) {
    dropRecord(rel);
    notify(`⚠️ ${rel} 已在服务端删除，但本地有修改，已保留并重新上传`, { severity: 'warning', duration: NOTICE_MS, level: 'warn' });
  }
  markDirty(run, rel, DEBOUNCE_MS);
}

// The session stream's state, as far as the engine needs it: whether it was lost since it was
// last connected, and whether that loss was a real outage. A re-pointing at another
// conversation, or a break mended by the first retry, missed at most a few seconds of events,
// which the catch-up's manifest covers. A stream that stayed down past its first retry, or
// whose heartbeat stopped, may have missed anything: the folder is reconciled in full.
const stream = { lost: false, retries: 0, outage: false };

function onStreamDisconnected(data) {
  stream.lost = true;
  if (data && data.reason && data.reason !== 'connection-lost') stream.outage = true;
}

function onStreamReconnecting() {
  if (!stream.lost) return;
  stream.retries += 1;
  // The first "reconnecting" announces the first retry; another one means it failed.
  if (stream.retries > 1) stream.outage = true;
}

function onStreamConnected() {
  const kind = stream.outage ? 'full' : 'catch-up';
  stream.lost = false;
  stream.retries = 0;
  stream.outage = false;
  const run = current;
  if (!alive(run)) return;
  if (run.reconciling) {
    // The reconcile under way covers the missed events unless its manifest was already read,
    // or it is a catch-up and a full one is due.
    if (run.manifestSeen || (kind === 'full' && run.kind !== 'full')) {
      if (run.again !== 'full') run.again = kind;
    }
    return;
  }
  if (!run.watching) return;
  reconcileAll(run, kind).catch((err) => {
    if (err instanceof Stopped || !alive(run)) return;
    if (err instanceof Paused) {
      stopEngine();
      return;
    }
    if (run.kind === 'full') notify(`❌ 同步失败: ${err.message}`, { level: 'error' });
    else console.warn(TAG, 'catch-up failed:', err && err.message ? err.message : err);
  });
}

// --- flush --------------------------------------------------------------------------------

async function flushDirtyFiles(timeoutMs = FLUSH_TIMEOUT_MS) {
  if (dirty.size === 0) return true;
  const run = current;
  if (!alive(run)) return false;
  const deadline = Date.now() + timeoutMs;
  for (const rel of [...dirty.keys()]) {
    if (Date.now() > deadline) {
      console.warn(TAG, `flush deadline passed, ${dirty.size} still dirty`);
      return false;
    }
    if (!dirty.has(rel)) continue;
    clearTimeout(uploadTimers.get(rel));
    uploadTimers.delete(rel);
    await sendDirtyPath(run, rel);
  }
  return dirty.size === 0;
}

function getDirtyFiles() {
  return dirty;
}

// --- folder, member, start ----------------------------------------------------------------

function currentUserId() {
  try {
    const user = getAuth().getUser();
    return (user && user.id) || null;
  } catch {
    return null;
  }
}

// Binds the stored folder to the signed-in member and starts. A folder whose state belongs to
// another member is left alone: that member's sign-in, or this member's own choice of a
// folder, is what starts it. `sessionStream` (the page's session stream client) makes every
// re-pointing and reconnect catch up, and a real outage reconcile in full.
async function initSyncEngine({ sessionStream } = {}) {
  if (!isHost()) return;
  installWindowListeners();
  await whenReady();
  if (sessionStream && typeof sessionStream.on === 'function' && streamSubscribed !== sessionStream) {
    streamSubscribed = sessionStream;
    sessionStream.on('connected', onStreamConnected);
    sessionStream.on('disconnected', onStreamDisconnected);
    sessionStream.on('reconnecting', onStreamReconnecting);
  }
  const user = currentUserId();
  if (!user) return;
  if (boundUser && boundUser !== user) stopSync();
  const stored = normalizeFolder(localStorage.getItem(FOLDER_KEY) || '');
  if (!stored) return;
  if (running && folder === stored && boundUser === user) return;
  const state = readState();
  if (state && state.userId && state.userId !== user) {
    console.log(TAG, 'the stored sync folder belongs to another member; not syncing it');
    return;
  }
  stopEngine();
  folder = stored;
  boundUser = user;
  if (state && state.userId === user && normalizeFolder(state.localPath) === stored) {
    lastSyncTimestamp = Number(state.lastSyncTimestamp) || 0;
    records = Object.assign(Object.create(null), state.files && typeof state.files === 'object' ? state.files : {});
  } else {
    lastSyncTimestamp = 0;
    records = Object.create(null);
    writeState();
  }
  startSync();
}

function onFolderChanged(e) {
  const next = normalizeFolder(e && e.detail && e.detail.path);
  notify(`[event] sync-folder-changed: ${next}`);
  // The old folder's run ends first: nothing of it may still reach the server or the files.
  stopEngine();
  folder = next || null;
  boundUser = currentUserId();
  lastSyncTimestamp = 0;
  records = Object.create(null);
  writeState();
  if (folder && boundUser) startSync();
}

function installWindowListeners() {
  if (windowListeners) return;
  windowListeners = true;
  window.addEventListener('sync-folder-changed', onFolderChanged);
  window.addEventListener('sync-file-changed', (e) => {
    onRemoteChange(e && e.detail);
  });
}

if (isHost()) installWindowListeners();

export {
  initSyncEngine,
  startSync,
  stopSync,
  getDirtyFiles,
  flushDirtyFiles,
  checkSyncPath,
  planPath,
};
