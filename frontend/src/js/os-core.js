// The service registry and the in-page event bus. Modules import the getters when they load,
// before anything is registered; the conversation controller registers the implementations at
// every sign-in, and the getters read the newest record at call time. The bus works from page
// load on and needs no registration.

const NOT_READY = '[os-core] registerOsCore() 尚未调用';

let current = null;
let resolveReady;
const ready = new Promise((resolve) => {
  resolveReady = resolve;
});

// Subscription key (an exact type, or a prefix pattern ending in ".*") -> Set of handlers.
// Map and Set keep insertion order, which is the delivery order.
const subscriptions = new Map();

function registerOsCore(core) {
  current = core;
  resolveReady();
}

function whenReady() {
  return ready;
}

function record() {
  if (!current) throw new Error(NOT_READY);
  return current;
}

function fetchWithAuth(url, opts) {
  return record().fetchWithAuth(url, opts);
}
function getAuth() {
  return record().auth;
}
function getApiUrl() {
  return record().API_URL;
}
function getRenderer() {
  return record().renderer;
}
function getNotification() {
  return record().notification;
}
function getCurrentSessionId() {
  return record().getCurrentSessionId();
}
function copyToClipboard(text) {
  return record().copyToClipboard(text);
}
function switchSession(id) {
  return record().switchSession(id);
}

function onSSEEvent(type, handler) {
  let set = subscriptions.get(type);
  if (!set) {
    set = new Set();
    subscriptions.set(type, set);
  }
  set.add(handler);
}

function offSSEEvent(type, handler) {
  const set = subscriptions.get(type);
  if (!set) return;
  set.delete(handler);
  if (set.size === 0) subscriptions.delete(type);
}

// One failing subscriber must not keep the event from the ones after it.
function callHandler(handler, args, type) {
  try {
    handler(...args);
  } catch (err) {
    console.error(`[os-core] handler for ${type} failed:`, err);
  }
}

// Exact subscribers first, with (data); then every matching pattern in key order, with
// (data, type). Handlers run synchronously; a handler may emit further events. Each set is
// copied before the walk so that (un)subscribing inside a handler does not disturb it.
function emitSSEEvent(type, data) {
  const exact = subscriptions.get(type);
  if (exact) for (const h of [...exact]) callHandler(h, [data], type);
  for (const [key, set] of [...subscriptions]) {
    if (!key.endsWith('.*')) continue;
    if (!type.startsWith(key.slice(0, -1))) continue;
    for (const h of [...set]) callHandler(h, [data, type], type);
  }
}

export {
  registerOsCore,
  whenReady,
  fetchWithAuth,
  getAuth,
  getApiUrl,
  getRenderer,
  getNotification,
  getCurrentSessionId,
  copyToClipboard,
  switchSession,
  onSSEEvent,
  offSSEEvent,
  emitSSEEvent,
};
