// The parent side of the plug-in app frames. An app page runs in a sandboxed frame with an
// opaque origin and holds no credential: everything it needs from the page or the backend it
// asks for through window messages, and this bridge, the only party that holds the member's
// tokens, does it on the app's behalf.
//
// Who is asking is decided by the frame element the message came from, never by anything in
// the message: the page binds each frame to its app id when it creates it, and a message from
// any other window is dropped. An app reaches only its own backend routes, its own state and,
// for marketplace apps, the member's files one consented operation at a time.

import { fetchWithAuth, getApiUrl, getAuth, getCurrentSessionId, switchSession } from './os-core.js';
import { AppState } from './app-state.js';
import { showBanner } from './notification.js';
import { Desktop } from './desktop.js';
import { confirmWorkspaceAccess } from './app-workspace-consent.js';
import { openSharePanel } from './app-share-panel.js';

const TAG = '[app-bridge]';

// How long the app's SDK waits for an answer unless the call says otherwise; once it is over
// the app has given up, so nothing more is done for the call.
const DEFAULT_CALL_WAIT_MS = 10000;
const MAX_CALL_WAIT_MS = 60000;
// A failed snapshot read is tried again no sooner than this, doubling up to the cap: an app
// that says hello every 50 ms must not turn into twenty requests a second.
const HELLO_BACKOFF_FIRST_MS = 1000;
const HELLO_BACKOFF_MAX_MS = 30000;
// The local layers share the page's storage with the tokens: no app may fill it.
const LOCAL_LAYER_MAX_BYTES = 256 * 1024;
const TOAST_DEFAULT_MS = 3000;
const TOAST_MAX_MS = 8000;

// frame element -> app id: the only source of truth.
const bindings = new Map();
// frame element -> count of the documents it has loaded, for the legacy messages of pages
// without the SDK; a reply goes only to the document that asked.
const generations = new WeakMap();
// frame element -> the id of the document it shows now, as its newest hello gave it. The SDK
// sends that id with every call; a document's load event cannot tell documents apart, since
// it fires after the document's first calls.
const documents = new WeakMap();
// the frame's window -> frame element (a cache).
let windowCache = new WeakMap();
// app id -> the frame's current window, for banner actions.
const appWindows = new Map();
// frame element -> the hello bookkeeping of that frame.
const hellos = new Map();

let getPanelConfig = () => null;
let listening = false;

// --- binding -------------------------------------------------------------------------------

function registerPanelIframe(iframe, appId) {
  if (!iframe || !appId) return;
  bindings.set(iframe, appId);
  generations.set(iframe, 0);
  const cache = () => {
    const w = iframe.contentWindow;
    if (!w || bindings.get(iframe) !== appId) return;
    windowCache.set(w, iframe);
    appWindows.set(appId, w);
  };
  cache();
  iframe.addEventListener('load', () => {
    generations.set(iframe, (generations.get(iframe) || 0) + 1);
    cache();
  });
}

function clearAllPanelIframes() {
  bindings.clear();
  appWindows.clear();
  hellos.clear();
  windowCache = new WeakMap();
}

// The frame element bound to `source`, or null.
function frameOf(source) {
  if (!source) return null;
  const cached = windowCache.get(source);
  if (cached && bindings.has(cached) && cached.contentWindow === source) return cached;
  for (const frame of bindings.keys()) {
    if (frame.contentWindow === source) {
      windowCache.set(source, frame);
      return frame;
    }
  }
  return null;
}

// The app id bound to the window `source`, or null (used to accept `orvel:start-chat` only
// from a registered app frame).
function appIdOfSource(source) {
  const frame = frameOf(source);
  return frame ? bindings.get(frame) : null;
}

// Which document of the frame asked: its own id when it sent one, else the frame's load count.
function askingDocument(frame, data) {
  return typeof data.docId === 'string' && data.docId ? { docId: data.docId } : { loads: generations.get(frame) };
}

// A reply reaches the frame only while it still shows the document that asked and is still
// bound: never a newer document of the frame, never a frame of the previous member.
function replyTo(frame, asker, source, message) {
  if (!bindings.has(frame) || frame.contentWindow !== source) return;
  if (asker.docId !== undefined ? documents.get(frame) !== asker.docId : generations.get(frame) !== asker.loads) return;
  source.postMessage(message, '*');
}

// --- paths ---------------------------------------------------------------------------------

// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/;

// True when the path, read as the server will read it, has a "." or ".." segment.
function hasDotSegment(path) {
  let decoded;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return true;
  }
  return [path, decoded].some((p) => p.split(/[\\/]/).some((seg) => seg === '.' || seg === '..'));
}

// The part of `/plugin/<name>/api/` an app may address: its own routes only.
function appRoutePath(path) {
  const text = String(path ?? '').replace(/^\/+/, '');
  const route = text.split(/[?#]/)[0];
  if (CONTROL_CHARS.test(route) || hasDotSegment(route)) throw new Error(`路径不允许: ${text}`);
  return text;
}

// A workspace path (or a file name of readDir): no dot segments, backslashes or control
// characters, checked before the member is asked anything.
function checkWorkspacePath(path) {
  const text = String(path ?? '');
  if (CONTROL_CHARS.test(text) || text.includes('\\') || hasDotSegment(text)) throw new Error(`路径不允许: ${text}`);
  return text;
}

// --- backend calls ---------------------------------------------------------------------------

function pluginUrl(name, rest) {
  return `${getApiUrl()}/plugin/${encodeURIComponent(name)}/${rest}`;
}

async function readBody(res) {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function httpResult(res) {
  return { ok: res.ok, status: res.status, data: await readBody(res) };
}

function plainHeaders(headers) {
  const out = {};
  if (headers && typeof headers === 'object') {
    for (const [k, v] of Object.entries(headers)) if (typeof v === 'string' || typeof v === 'number') out[k] = String(v);
  }
  return out;
}

async function httpFetch(name, payload) {
  const url = pluginUrl(name, `api/${appRoutePath(payload.path)}`);
  const options = payload.options && typeof payload.options === 'object' ? payload.options : {};
  const headers = plainHeaders(options.headers);
  const body = options.body;
  if (typeof body === 'string' && body !== '' && !Object.prototype.hasOwnProperty.call(headers, 'Content-Type')) {
    headers['Content-Type'] = 'application/json';
  }
  const init = { method: typeof options.method === 'string' && options.method ? options.method : 'GET', headers };
  if (body !== undefined && body !== null) init.body = typeof body === 'string' ? body : JSON.stringify(body);
  return httpResult(await fetchWithAuth(url, init));
}

async function httpUpload(name, payload) {
  const url = pluginUrl(name, `api/${appRoutePath(payload.path)}`);
  const form = new FormData();
  for (const f of Array.isArray(payload.files) ? payload.files : []) {
    if (!f || typeof f !== 'object') continue;
    const blob = new Blob([f.buffer instanceof ArrayBuffer || ArrayBuffer.isView(f.buffer) ? f.buffer : new Uint8Array(0)], {
      type: typeof f.mime === 'string' ? f.mime : '',
    });
    form.append(String(f.fieldname || 'file'), blob, String(f.name || 'file'));
  }
  const fields = payload.fields && typeof payload.fields === 'object' ? payload.fields : {};
  for (const [k, v] of Object.entries(fields)) form.append(k, String(v));
  return httpResult(await fetchWithAuth(url, { method: 'POST', body: form }));
}

function isBuiltin(name) {
  const record = getPanelConfig(name);
  return Boolean(record && record.builtin === true);
}

function labelOf(name) {
  const record = getPanelConfig(name);
  return (record && typeof record.displayName === 'string' && record.displayName) || name;
}

// Only the fields of each operation go to the backend.
const WORKSPACE_FIELDS = {
  write: ['path', 'content', 'scope'],
  read: ['path', 'scope'],
  list: ['path', 'scope'],
  delete: ['path', 'scope'],
  readDir: ['path', 'files', 'scope'],
};

function timedOut() {
  return new Error('调用已超时');
}

async function workspaceCall(name, action, payload, signal, limit) {
  const body = {};
  for (const field of WORKSPACE_FIELDS[action]) if (payload[field] !== undefined) body[field] = payload[field];
  body.path = checkWorkspacePath(payload.path);
  // The SDK sends an empty scope when the app named none: the backend then chooses by role.
  if (body.scope === '') delete body.scope;
  if (body.scope !== undefined && body.scope !== 'member') throw new Error(`不支持的范围: ${String(body.scope)}`);
  if (action === 'readDir') {
    body.files = (Array.isArray(payload.files) ? payload.files : []).map(checkWorkspacePath);
  }
  if (!isBuiltin(name)) {
    limit?.hold();
    let allowed;
    try {
      allowed = await confirmWorkspaceAccess({ appName: labelOf(name), action, path: body.path, files: body.files, scope: body.scope, signal });
    } finally {
      limit?.release();
    }
    if (signal.aborted) throw timedOut();
    if (!allowed) throw new Error('用户拒绝了该操作');
    const consent = { action, path: body.path };
    if (body.files) consent.files = body.files;
    if (body.scope) consent.scope = body.scope;
    const res = await fetchWithAuth(pluginUrl(name, 'workspace/consent'), { method: 'POST', body: JSON.stringify(consent) });
    if (!res.ok) throw new Error('确认签发失败');
    const { nonce } = (await res.json().catch(() => ({}))) || {};
    if (signal.aborted) throw timedOut();
    body.nonce = nonce;
  }
  const res = await fetchWithAuth(pluginUrl(name, `workspace/${action}`), { method: 'POST', body: JSON.stringify(body) });
  const data = await res.json().catch(() => null);
  if (!res.ok) throw new Error((data && typeof data.error === 'string' && data.error) || `workspace.${action} 失败`);
  return data;
}

// --- notices -------------------------------------------------------------------------------

function toastDuration(value) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return TOAST_DEFAULT_MS;
  return Math.min(n, TOAST_MAX_MS);
}

function uiToast(name, payload) {
  const builtin = isBuiltin(name);
  const type = ['info', 'success', 'error'].includes(payload.type) ? payload.type : 'info';
  const text = String(payload.message ?? '');
  const options = {
    title: builtin ? text : `[${labelOf(name)}] ${text}`,
    type: type === 'success' ? 'channel' : 'agent',
    duration: toastDuration(payload.duration),
    sound: false,
  };
  if (type === 'error') options.severity = builtin ? 'critical' : 'warning';
  showBanner(options);
  return { ok: true };
}

function uiBanner(name, appId, payload) {
  const builtin = isBuiltin(name);
  let severity = typeof payload.severity === 'string' ? payload.severity : undefined;
  if (!builtin && severity === 'critical') severity = 'warning';
  const title = String(payload.title ?? '');
  const actions = (Array.isArray(payload.actions) ? payload.actions : []).filter((a) => a && typeof a === 'object').map((a) => ({
    label: String(a.label ?? ''),
    onClick: () => {
      const target = appWindows.get(appId);
      if (target) target.postMessage({ type: 'orvel-app-event', action: 'ui:banner-action', data: { actionId: a.actionId } }, '*');
    },
  }));
  const options = {
    type: 'agent',
    title: builtin ? title : `${labelOf(name)}：${title}`,
    subtitle: payload.subtitle === undefined ? undefined : String(payload.subtitle),
    description: payload.description === undefined ? undefined : String(payload.description),
    sound: builtin && payload.sound === true,
    actions,
  };
  if (severity) options.severity = severity;
  if (payload.duration !== undefined) options.duration = payload.duration;
  showBanner(options);
  return { ok: true };
}

// --- methods -------------------------------------------------------------------------------

function memberId() {
  const user = getAuth()?.getUser?.();
  return (user && (user.id || user.userID)) || '';
}

async function runMethod(method, payload, name, appId, signal, limit) {
  const state = () => AppState.for(appId).business;
  switch (method) {
    case 'chat.activateSession': {
      const id = payload.sessionId;
      if (typeof id === 'string' && id) {
        Promise.resolve(switchSession(id)).catch((err) => console.error(`${TAG} switching for ${name} failed:`, err));
      }
      return { ok: true };
    }
    case 'state.set':
      await state().set(String(payload.key), payload.value);
      return { ok: true };
    case 'state.get':
      return { value: await state().get(String(payload.key)) };
    case 'http.fetch':
      return httpFetch(name, payload);
    case 'http.upload':
      return httpUpload(name, payload);
    case 'workspace.write':
    case 'workspace.read':
    case 'workspace.list':
    case 'workspace.delete':
    case 'workspace.readDir':
      return workspaceCall(name, method.slice('workspace.'.length), payload, signal, limit);
    case 'ui.toast':
      return uiToast(name, payload);
    case 'ui.banner':
      return uiBanner(name, appId, payload);
    case 'ui.setBadge':
      Desktop.setBadge(`win-plugin-${name}`, payload.count);
      return { ok: true };
    case 'events.emit':
      window.dispatchEvent(new CustomEvent(`orvel:app:${String(payload.event)}`, { detail: payload.data }));
      return { ok: true };
    case 'user.getId':
      return { userId: memberId() };
    case 'member.getId':
      return { memberId: memberId() };
    case 'share':
      return share(name, payload, signal);
    default:
      throw new Error(`Unknown SDK method: ${method}`);
  }
}

async function share(name, payload, signal) {
  const conversationID = await openSharePanel({ winId: `win-plugin-${name}`, currentId: getCurrentSessionId(), signal });
  if (!conversationID || signal.aborted) return { cancelled: true };
  const res = await fetchWithAuth(`${getApiUrl()}/im/share`, {
    method: 'POST',
    body: JSON.stringify({ conversationID, content: payload.content, text: typeof payload.text === 'string' ? payload.text : '' }),
  });
  const data = await readBody(res);
  if (!res.ok) throw new Error((data && typeof data.error === 'string' && data.error) || (typeof data === 'string' && data) || 'Share failed');
  return typeof data === 'string' ? null : data;
}

function callWait(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return DEFAULT_CALL_WAIT_MS;
  return Math.min(n, MAX_CALL_WAIT_MS);
}

async function onCall(frame, source, data, appId) {
  const generation = askingDocument(frame, data);
  const name = appId.slice('plugin-'.length);
  const controller = new AbortController();
  let timer = setTimeout(() => controller.abort(), callWait(data.timeoutMs));
  // While a consent dialog waits for the member, neither this limit nor the app's runs: the
  // member reads at their own pace. Both start afresh once they have answered.
  const tell = (waiting) => replyTo(frame, generation, source, { type: 'orvel-app-waiting', id: data.id, waiting });
  const limit = {
    hold() {
      clearTimeout(timer);
      tell(true);
    },
    release() {
      clearTimeout(timer);
      timer = setTimeout(() => controller.abort(), DEFAULT_CALL_WAIT_MS);
      tell(false);
    },
  };
  const payload = data.payload && typeof data.payload === 'object' ? data.payload : {};
  try {
    const result = await runMethod(String(data.method), payload, name, appId, controller.signal, limit);
    replyTo(frame, generation, source, { type: 'orvel-app-reply', id: data.id, result });
  } catch (err) {
    replyTo(frame, generation, source, { type: 'orvel-app-reply', id: data.id, error: (err && err.message) || String(err) });
  } finally {
    clearTimeout(timer);
  }
}

// --- the handshake ---------------------------------------------------------------------------

async function snapshotOf(appId) {
  const layers = AppState.for(appId);
  return { ui: layers.ui.getAll(), workspace: layers.workspace.getAll(), business: await layers.business.getAll() };
}

// One snapshot read per frame at a time; every hello that waited for it gets its own ack.
function onHello(frame, source, appId, data) {
  // A hello with an id names the document the frame shows from now on.
  if (typeof data.docId === 'string' && data.docId) documents.set(frame, data.docId);
  let h = hellos.get(frame);
  if (!h) {
    h = { reading: false, waiters: [], retryAt: 0, backoff: HELLO_BACKOFF_FIRST_MS };
    hellos.set(frame, h);
  }
  if (performance.now() < h.retryAt) return;
  h.waiters.push({ source, generation: askingDocument(frame, data) });
  if (h.reading) return;
  h.reading = true;
  AppState.onReady(() => {
    snapshotOf(appId).then(
      (snapshot) => {
        const waiters = h.waiters;
        Object.assign(h, { reading: false, waiters: [], retryAt: 0, backoff: HELLO_BACKOFF_FIRST_MS });
        const ack = { type: 'orvel-app:ack', appId: appId.slice('plugin-'.length), snapshot };
        for (const w of waiters) replyTo(frame, w.generation, w.source, ack);
      },
      (err) => {
        console.warn(`${TAG} snapshot of ${appId} failed, next try in ${h.backoff} ms:`, err && err.message);
        Object.assign(h, { reading: false, waiters: [], retryAt: performance.now() + h.backoff, backoff: Math.min(h.backoff * 2, HELLO_BACKOFF_MAX_MS) });
      },
    );
  });
}

// --- the local state messages ------------------------------------------------------------------

function byteSize(value) {
  return new Blob([JSON.stringify(value)]).size;
}

function onLocalState(layer, op, data, appId) {
  const store = AppState.for(appId)[layer];
  if (op === 'clear') {
    store.clear();
    return;
  }
  const next = op === 'set' ? { ...store.getAll(), [String(data.key)]: data.value } : { ...store.getAll(), ...(data.partial && typeof data.partial === 'object' ? data.partial : {}) };
  if (byteSize(next) > LOCAL_LAYER_MAX_BYTES) {
    console.warn(`${TAG} ${appId} ${layer} state would pass ${LOCAL_LAYER_MAX_BYTES} bytes; not written`);
    return;
  }
  if (op === 'set') store.set(String(data.key), data.value);
  else if (op === 'merge' && data.partial && typeof data.partial === 'object') store.merge(data.partial);
}

async function onBusinessState(frame, source, op, data, appId) {
  const generation = askingDocument(frame, data);
  const store = AppState.for(appId).business;
  const respond = (fields) => replyTo(frame, generation, source, { type: 'appstate:response', requestId: data.requestId, ...fields });
  try {
    if (op === 'set') {
      await store.set(String(data.key), data.value);
      respond({ ok: true });
    } else if (op === 'get') {
      respond({ value: await store.get(String(data.key)) });
    } else if (op === 'getAll') {
      respond({ value: await store.getAll() });
    } else if (op === 'clear') {
      await store.clear();
      respond({ ok: true });
    }
  } catch (err) {
    console.warn(`${TAG} ${appId} business state ${op} failed:`, err && err.message);
  }
}

// --- the listener ------------------------------------------------------------------------------

function onMessage(event) {
  const data = event.data;
  if (!data || typeof data !== 'object' || typeof data.type !== 'string') return;
  // Bound frames are sandboxed without the same origin: anything else is not one of them.
  if (event.origin !== 'null') return;
  const frame = frameOf(event.source);
  if (!frame) return;
  const appId = bindings.get(frame);
  if (typeof data.appId === 'string' && data.appId && `plugin-${data.appId}` !== appId) return;
  const source = event.source;
  if (data.type === 'orvel-app:hello') {
    onHello(frame, source, appId, data);
    return;
  }
  if (data.type === 'orvel-app') {
    onCall(frame, source, data, appId);
    return;
  }
  const m = /^appstate:(ui|workspace|business):(set|merge|clear|get|getAll)$/.exec(data.type);
  if (!m) return;
  const [, layer, op] = m;
  if (layer === 'business') {
    if (op !== 'merge') onBusinessState(frame, source, op, data, appId);
  } else if (op === 'set' || op === 'merge' || op === 'clear') {
    AppState.onReady(() => onLocalState(layer, op, data, appId));
  }
}

function initPanelBridge(getConfig) {
  if (typeof getConfig === 'function') getPanelConfig = getConfig;
  if (listening) return;
  listening = true;
  window.addEventListener('message', onMessage);
}

export { registerPanelIframe, clearAllPanelIframes, initPanelBridge, appIdOfSource };
