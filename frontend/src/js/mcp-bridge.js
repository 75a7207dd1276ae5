// The local MCP relay, inside the desktop host only. The backend orders on the bridge stream
// which local MCP server to start for a bridge; the relay starts it on the sidecar runtime,
// writes the backend's input to its standard input, cuts its standard output into lines and
// posts each line upstream with the bridge's sequence number, and reports the start, a failed
// start and the exit. Standard error stays on the local console.
//
// The backend chooses which of the program's servers runs and with which arguments, but the
// checks before a start are allow-lists: the command must be the sidecar; before the script
// node takes only a few options that run no other code and read no other file; the script must
// be one of the servers shipped in the program's read-only resource folder (never one of the
// application data folder, which a running server may write); the arguments after it go to the
// script alone; and the environment holds only plain names outside the families that make the
// loader, node, OpenSSL, glibc or a shell load or trust other code. Payloads and environment
// values can hold credentials: only their sizes and names are logged.
//
// No exports: the module subscribes at load, before any stream connects.

import { onSSEEvent, fetchWithAuthUnbound as fetchWithAuth, getApiUrl, beforeSignOut } from './os-core.js';

const RUNTIME = 'binaries/node';
// A line still unfinished past this size ends its bridge: a child that never prints a
// newline must not fill the page's memory.
const MAX_PARTIAL_LINE = 16 * 1024 * 1024;
// Upstream posts in flight for all bridges together, so that a flooding child cannot take
// every connection the page has. Each bridge queues its own frames, in order, and the bridges
// take turns at the free places, so that one bridge's backlog never holds up another's
// frames (a start's acknowledgement above all, which the backend waits for).
const POSTS_IN_FLIGHT = 4;
// Queued upstream bytes per bridge; past them the bridge is killed.
const MAX_QUEUED_BYTES = 32 * 1024 * 1024;
const LOG_PREFIX = '[MCP Bridge]';

// The node options allowed before the script, whole. Every other option is refused: many run
// other code or other files (--require, --import, --test with its files, --test-reporter,
// --openssl-config, --env-file, --inspect and more).
const NODE_OPTIONS_ALLOWED = [/^--no-warnings$/, /^--no-deprecation$/, /^--enable-source-maps$/, /^--max-old-space-size=[1-9][0-9]{0,5}$/];
// The shipped servers, below the resource folder; the script names a JavaScript file there.
const SERVERS_FOLDER = 'mcp-servers';
const SCRIPT_NAME = /\.(?:js|mjs|cjs)$/;
// Environment names: plain upper-case names, and none of these families or names, which make
// the dynamic loader, node, OpenSSL, glibc, a shell or an HTTP client load, trust or send
// elsewhere what they should not.
const ENV_NAME = /^[A-Z][A-Z0-9_]{0,127}$/;
const ENV_REFUSED_PREFIXES = ['LD_', 'DYLD_', 'NODE_', 'NPM_', 'UV_', 'V8_', 'OPENSSL_', 'SSL_', 'GLIBC_', 'MALLOC_', 'BASH_', 'ELECTRON_', 'GIO_', 'GTK_', 'GDK_', 'GST_', 'QT_'];
const ENV_REFUSED = new Set([
  'GCONV_PATH', 'LOCPATH', 'NLSPATH', 'HOSTALIASES', 'RES_OPTIONS', 'LOCALDOMAIN', 'TZDIR',
  'PATH', 'PATHEXT', 'COMSPEC', 'SYSTEMROOT', 'WINDIR', 'ENV', 'IFS', 'SHELL', 'PS4', 'HOME', 'TMPDIR', 'TMP', 'TEMP',
  'CURL_CA_BUNDLE', 'REQUESTS_CA_BUNDLE', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'NO_PROXY',
]);

let connId = null;
// Bridge id to its current peer. Handlers hold their own peer, never a lookup by id, so that
// a second start under one id cannot route the first child's output or exit.
const peers = new Map();
let folders = null;

const decoder = new TextDecoder();
const encoder = new TextEncoder();

function host() {
  return (typeof window !== 'undefined' && window.__HOST__) || null;
}

// --- host folders and placeholders ------------------------------------------------------

const trimSlashes = (s) => String(s).replace(/[/\\]+$/, '');

async function hostFolders() {
  if (folders) return folders;
  const h = host();
  if (!h || !h.path) throw new Error('host path API unavailable');
  const [resourceDir, appDataDir] = await Promise.all([h.path.resourceDir(), h.path.appDataDir()]);
  folders = { resources: `${trimSlashes(resourceDir)}/resources`, appData: trimSlashes(appDataDir) };
  return folders;
}

function resolvePlaceholders(value, f) {
  return String(value)
    .split('{{runtime}}')
    .join(RUNTIME)
    .split('{{resources}}')
    .join(f.resources)
    .split('{{appData}}')
    .join(f.appData);
}

// --- what may start ---------------------------------------------------------------------

// The absolute, "/"-separated path with "." segments dropped, or null when it climbs with
// "..", is relative, or holds characters no script path needs.
function normalisedPath(p) {
  // eslint-disable-next-line no-control-regex
  if (typeof p !== 'string' || !p.startsWith('/') || /[\u0000-\u001f\u007f\\]/.test(p)) return null;
  const segs = [];
  for (const s of p.split('/')) {
    if (s === '' || s === '.') continue;
    if (s === '..') return null;
    segs.push(s);
  }
  return '/' + segs.join('/');
}

const within = (path, dir) => path.startsWith(dir.endsWith('/') ? dir : dir + '/');

function envRefused(name) {
  return !ENV_NAME.test(name) || ENV_REFUSED.has(name) || ENV_REFUSED_PREFIXES.some((p) => name.startsWith(p));
}

// Answers the reason a start is refused, or null when it may go ahead.
function refusal(command, args, env, f) {
  if (command !== RUNTIME) return `command not allowed: ${command}`;
  // eslint-disable-next-line no-control-regex
  const bad = args.findIndex((a) => typeof a !== 'string' || /\u0000/.test(a));
  if (bad >= 0) return `argument not allowed: ${bad}`;
  let i = 0;
  for (; i < args.length && args[i].startsWith('-'); i++) {
    if (!NODE_OPTIONS_ALLOWED.some((re) => re.test(args[i]))) return `node option not allowed: ${args[i]}`;
  }
  const script = normalisedPath(args[i]);
  const servers = normalisedPath(`${f.resources}/${SERVERS_FOLDER}`);
  if (!script || !servers || !within(script, servers) || !SCRIPT_NAME.test(script)) return `script not allowed: ${String(args[i])}`;
  for (const name of Object.keys(env)) if (envRefused(name)) return `environment variable not allowed: ${name}`;
  return null;
}

// --- upstream ---------------------------------------------------------------------------

// The bridges with frames waiting, each once, in the order they take their turns.
const waiting = [];
let inFlight = 0;

function frameOf(peer, kind, fields) {
  const frame = { bridgeId: peer.bridgeId, connId, kind, payload: null, code: null, ...fields };
  if (kind === 'stdout' || kind === 'exit') frame.seq = peer.seq++;
  return frame;
}

function post(peer, frame) {
  const body = JSON.stringify(frame);
  peer.queuedBytes += body.length;
  if (peer.queuedBytes > MAX_QUEUED_BYTES && !peer.overflowed) {
    peer.overflowed = true;
    console.warn(LOG_PREFIX, `bridge ${peer.bridgeId}: upstream queue over ${MAX_QUEUED_BYTES} bytes, killing it`);
    killPeer(peer);
  }
  // An out-of-band frame goes ahead of the bridge's numbered ones, whose order is their seq.
  const item = { peer, frame, body };
  if (frame.kind === 'stdout' || frame.kind === 'exit') peer.queue.push(item);
  else peer.queue.unshift(item);
  if (peer.queue.length === 1) waiting.push(peer);
  pump();
}

// Called once nothing is queued or in flight any more.
let drainWaiters = [];

// Sends the next frame of the bridge whose turn it is; a bridge with more frames goes to the
// end of the line.
function pump() {
  while (inFlight < POSTS_IN_FLIGHT && waiting.length) {
    const peer = waiting.shift();
    const item = peer.queue.shift();
    if (peer.queue.length) waiting.push(peer);
    inFlight++;
    send(item).finally(() => {
      inFlight--;
      item.peer.queuedBytes -= item.body.length;
      pump();
    });
  }
  if (!inFlight && !waiting.length && drainWaiters.length) {
    const resolved = drainWaiters;
    drainWaiters = [];
    for (const resolve of resolved) resolve();
  }
}

function drained() {
  if (!inFlight && !waiting.length) return Promise.resolve();
  return new Promise((resolve) => drainWaiters.push(resolve));
}

async function send({ peer, frame, body }) {
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/mcp/bridge/response`, { method: 'POST', body });
    if (!res.ok) console.warn(LOG_PREFIX, `bridge ${frame.bridgeId}: ${frame.kind} answered ${res.status}`);
  } catch (err) {
    console.warn(LOG_PREFIX, `bridge ${frame.bridgeId}: posting ${frame.kind} failed:`, err && err.message);
    if (frame.kind === 'stdout' || frame.kind === 'exit') killPeer(peer);
  }
}

// --- peers ------------------------------------------------------------------------------

function newPeer(bridgeId) {
  return { bridgeId, child: null, buf: '', bytes: [], byteCount: 0, seq: 0, queue: [], queuedBytes: 0, closed: false, overflowed: false };
}

function dropPeer(peer) {
  if (peers.get(peer.bridgeId) === peer) peers.delete(peer.bridgeId);
}

// Kills the peer's child and forgets the peer; the close that follows still posts its exit,
// numbered after the peer's last line.
function killPeer(peer) {
  dropPeer(peer);
  const child = peer.child;
  if (!child || peer.closed) return;
  Promise.resolve()
    .then(() => child.kill())
    .catch((err) => console.warn(LOG_PREFIX, `bridge ${peer.bridgeId}: kill failed:`, err && err.message));
}

function postLine(peer, line) {
  if (line !== '') post(peer, frameOf(peer, 'stdout', { payload: line }));
}

function onStdout(peer, chunk) {
  if (peer.closed) return;
  if (typeof chunk === 'string') {
    peer.buf += chunk;
    let nl;
    while ((nl = peer.buf.indexOf('\n')) >= 0) {
      const line = peer.buf.slice(0, nl);
      peer.buf = peer.buf.slice(nl + 1);
      postLine(peer, line);
    }
    if (peer.buf.length > MAX_PARTIAL_LINE) overlong(peer);
    return;
  }
  const bytes = chunk instanceof Uint8Array ? chunk : ArrayBuffer.isView(chunk) ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength) : chunk instanceof ArrayBuffer ? new Uint8Array(chunk) : Array.isArray(chunk) ? Uint8Array.from(chunk) : null;
  if (!bytes) return;
  let start = 0;
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] !== 0x0a) continue;
    peer.bytes.push(bytes.subarray(start, i));
    postLine(peer, decodeHeld(peer));
    start = i + 1;
  }
  if (start < bytes.length) {
    peer.bytes.push(bytes.slice(start));
    peer.byteCount += bytes.length - start;
    if (peer.byteCount > MAX_PARTIAL_LINE) overlong(peer);
  }
}

// The held bytes of one whole line as text; a character split across pieces stays whole.
function decodeHeld(peer) {
  const total = peer.bytes.reduce((n, b) => n + b.length, 0);
  const all = new Uint8Array(total);
  let at = 0;
  for (const b of peer.bytes) {
    all.set(b, at);
    at += b.length;
  }
  peer.bytes = [];
  peer.byteCount = 0;
  return decoder.decode(all);
}

function overlong(peer) {
  console.warn(LOG_PREFIX, `bridge ${peer.bridgeId}: a line longer than ${MAX_PARTIAL_LINE} bytes, killing it`);
  peer.buf = '';
  peer.bytes = [];
  peer.byteCount = 0;
  killPeer(peer);
}

function onStderr(peer, chunk) {
  const text = typeof chunk === 'string' ? chunk : decoder.decode(chunk instanceof Uint8Array ? chunk : Uint8Array.from(chunk || []));
  const trimmed = text.replace(/\s+$/, '');
  if (trimmed) console.warn(LOG_PREFIX, `bridge ${peer.bridgeId} stderr:`, trimmed);
}

function onClose(peer, payload) {
  if (peer.closed) return;
  peer.closed = true;
  const code = payload && typeof payload.code === 'number' ? payload.code : null;
  if (code !== 0 && code !== null) console.warn(LOG_PREFIX, `bridge ${peer.bridgeId}: exited with code ${code}`);
  const rest = peer.bytes.length ? decodeHeld(peer) : '';
  const tail = (peer.buf + rest).trim();
  peer.buf = '';
  if (tail) post(peer, frameOf(peer, 'stdout', { payload: tail }));
  post(peer, frameOf(peer, 'exit', { code }));
  dropPeer(peer);
}

// --- orders -----------------------------------------------------------------------------

// Orders may come wrapped as {data: order}. Answers the order, or null when it is malformed.
function orderOf(raw) {
  let o = raw;
  if (o && typeof o === 'object' && !('action' in o) && o.data && typeof o.data === 'object') o = o.data;
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  if (typeof o.bridgeId !== 'string' || !o.bridgeId || typeof o.action !== 'string') return null;
  return o;
}

function outOfBand(bridgeId, kind, payload) {
  post(newPeer(bridgeId), { bridgeId, connId, kind, payload, code: null });
}

async function spawnBridge(order) {
  const { bridgeId } = order;
  const previous = peers.get(bridgeId);
  if (previous) {
    console.warn(LOG_PREFIX, `bridge ${bridgeId}: started again, ending the running one first`);
    killPeer(previous);
  }
  let f;
  try {
    f = await hostFolders();
  } catch (err) {
    outOfBand(bridgeId, 'spawn-error', String((err && err.message) || err));
    return;
  }
  const rawArgs = Array.isArray(order.args) ? order.args : [];
  const rawEnv = order.env && typeof order.env === 'object' && !Array.isArray(order.env) ? order.env : {};
  const command = resolvePlaceholders(typeof order.command === 'string' ? order.command : '', f);
  const args = rawArgs.map((a) => (typeof a === 'string' ? resolvePlaceholders(a, f) : a));
  const env = {};
  for (const [k, v] of Object.entries(rawEnv)) env[k] = resolvePlaceholders(v, f);
  console.log(LOG_PREFIX, `bridge ${bridgeId}: start ${command}`, args, 'environment:', Object.keys(env));

  const reason = refusal(command, args, env, f);
  if (reason) {
    console.warn(LOG_PREFIX, `bridge ${bridgeId}: refused: ${reason}`);
    outOfBand(bridgeId, 'spawn-error', reason);
    return;
  }
  // Another start for this id while the folders were awaited wins.
  if (peers.has(bridgeId)) killPeer(peers.get(bridgeId));
  const peer = newPeer(bridgeId);
  peers.set(bridgeId, peer);

  let cmd;
  try {
    cmd = host().shell.Command.sidecar(command, args, { env });
  } catch (err) {
    dropPeer(peer);
    outOfBand(bridgeId, 'spawn-error', String((err && err.message) || err));
    return;
  }
  // Every handler before the start, so that no output is lost.
  cmd.stdout.on('data', (chunk) => onStdout(peer, chunk));
  cmd.stderr.on('data', (chunk) => onStderr(peer, chunk));
  cmd.on('close', (payload) => onClose(peer, payload));
  cmd.on('error', (err) => {
    console.error(LOG_PREFIX, `bridge ${bridgeId}: error:`, err);
    if (!peer.child && !peer.closed) {
      peer.closed = true;
      dropPeer(peer);
      outOfBand(bridgeId, 'spawn-error', String((err && err.message) || err));
    }
  });
  try {
    peer.child = await cmd.spawn();
  } catch (err) {
    if (!peer.closed) {
      peer.closed = true;
      dropPeer(peer);
      outOfBand(bridgeId, 'spawn-error', String((err && err.message) || err));
    }
    return;
  }
  // Killed or replaced while it started: it goes at once.
  if (peers.get(bridgeId) !== peer && !peer.closed) {
    killPeer(peer);
    return;
  }
  post(peer, { bridgeId, connId, kind: 'spawn-ack', payload: null, code: null });
}

function writeStdin(order) {
  const peer = peers.get(order.bridgeId);
  const text = typeof order.payload === 'string' ? order.payload : String(order.payload ?? '');
  console.log(LOG_PREFIX, `bridge ${order.bridgeId}: stdin ${text.length} characters`);
  if (!peer || !peer.child) {
    console.warn(LOG_PREFIX, `bridge ${order.bridgeId}: not started, input dropped`);
    return;
  }
  Promise.resolve()
    .then(() => peer.child.write(encoder.encode(text)))
    .catch((err) => console.error(LOG_PREFIX, `bridge ${order.bridgeId}: write failed:`, err && err.message));
}

function killBridge(order) {
  console.log(LOG_PREFIX, `bridge ${order.bridgeId}: kill`);
  const peer = peers.get(order.bridgeId);
  if (peer) killPeer(peer);
}

function onOrder(raw) {
  const order = orderOf(raw);
  if (!order) {
    console.warn(LOG_PREFIX, 'malformed order dropped');
    return;
  }
  switch (order.action) {
    case 'spawn':
      spawnBridge(order).catch((err) => console.error(LOG_PREFIX, `bridge ${order.bridgeId}: start failed:`, err));
      break;
    case 'stdin':
      writeStdin(order);
      break;
    case 'kill':
      killBridge(order);
      break;
    default:
      break;
  }
}

function killAll() {
  for (const peer of [...peers.values()]) killPeer(peer);
  peers.clear();
}

// A sign-out: the backend takes a frame only with the token of the sign-in that started the
// bridge, and that token goes with the sign-out, before the children have closed. So every
// child is ended now and its exit, numbered after its last line, is posted at once; its own
// close later posts nothing more. The sign-out waits until what was queued has gone.
function endForSignOut() {
  for (const peer of [...peers.values()]) {
    killPeer(peer);
    if (peer.closed) continue;
    peer.closed = true;
    post(peer, frameOf(peer, 'exit', { code: null }));
  }
  peers.clear();
  return drained();
}

onSSEEvent('connId', (data) => {
  connId = data && typeof data.connId === 'string' ? data.connId : null;
});
onSSEEvent('mcp.bridge.request', onOrder);
onSSEEvent('bridge.disconnected', killAll);
beforeSignOut(endForSignOut);
if (typeof window !== 'undefined') window.addEventListener('beforeunload', killAll);
