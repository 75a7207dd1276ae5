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

// A request through the registry belongs to the sign-in that made it: its answer, and every
// body read from that answer, reaches the caller only while that sign-in lasts.
function fetchWithAuth(url, opts) {
  return boundFetch(record().fetchWithAuth)(url, opts);
}
// For the page's own services that outlive a sign-in and keep their own books on every
// request (the folder sync, the MCP relay): their answers come whatever the sign-in.
function fetchWithAuthUnbound(url, opts) {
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

// --- sign-in generations -----------------------------------------------------------------
//
// Everything a signed-in member starts (a request, a timer, a dialog, a window, a banner)
// belongs to that sign-in. The sign-in module advances the generation whenever the tokens are
// cleared and at every sign-in; what was started under an older generation does nothing when
// it completes, and every window or overlay holding member data registers here to close or
// reset at the moment its sign-in ends.

let generation = 0;
const endHandlers = new Set();

function signInGeneration() {
  return generation;
}

function isCurrentSignIn(gen) {
  return gen === generation;
}

// Called by the sign-in module only. The handlers of the sign-in that ends run once, in the
// order they were registered, and are forgotten.
function advanceSignIn() {
  generation += 1;
  const handlers = [...endHandlers];
  endHandlers.clear();
  for (const h of handlers) callHandler(h, [], 'sign-in end');
  return generation;
}

// What the page's own services owe the backend for the sign-in that is signing out (the local
// MCP relay's exit frames) must go while its token is still good: the sign-out awaits these
// handlers before it tells the backend, for at most SIGN_OUT_SETTLE_MS, since a backend that
// does not answer must not keep the member from signing out. They stay registered for every
// sign-in.
const SIGN_OUT_SETTLE_MS = 3000;
const signOutHandlers = new Set();

function beforeSignOut(fn) {
  signOutHandlers.add(fn);
  return () => signOutHandlers.delete(fn);
}

// Called by the sign-in module only, while the tokens are still held.
function settleSignOut() {
  const all = Promise.allSettled([...signOutHandlers].map((h) => Promise.resolve().then(h)));
  let timer = null;
  const bound = new Promise((resolve) => {
    timer = setTimeout(resolve, SIGN_OUT_SETTLE_MS);
  });
  return Promise.race([all, bound]).then(() => clearTimeout(timer));
}

// Runs `fn` once when the current sign-in ends; answers a function that cancels it.
function onSignInEnd(fn) {
  endHandlers.add(fn);
  return () => endHandlers.delete(fn);
}

// Follows `promise` while the sign-in current now lasts; settles never once it has ended, so
// that nothing chained to it runs for the next member.
function forSignIn(promise, gen = generation) {
  return new Promise((resolve, reject) => {
    Promise.resolve(promise).then(
      (v) => {
        if (gen === generation) resolve(v);
      },
      (e) => {
        if (gen === generation) reject(e);
      },
    );
  });
}

const BODY_READERS = ['json', 'text', 'blob', 'arrayBuffer', 'formData'];

// A fetch function whose answers belong to the sign-in that asked: the response only while
// it lasts, and its body readers likewise, since a body can arrive after the headers.
function boundFetch(fetchFn) {
  return (url, opts) => {
    const gen = generation;
    return forSignIn(
      Promise.resolve(fetchFn(url, opts)).then((res) => {
        if (res && typeof res === 'object') {
          for (const name of BODY_READERS) {
            if (typeof res[name] !== 'function') continue;
            const read = res[name].bind(res);
            res[name] = () => forSignIn(read(), gen);
          }
        }
        return res;
      }),
      gen,
    );
  };
}

// What a caller holds for the time of a request (a disabled button, a "saving…" text) is
// given back by calling the answered function once the request is done. An answer of an
// ended sign-in never settles, so that `finally` never runs: `undo` then runs when the
// sign-in ends, and the next member finds the control usable. It runs at most once.
function releaseAtSignInEnd(undo) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    forget();
    undo();
  };
  const forget = onSignInEnd(run);
  return run;
}

// `fn` as it may run later: only while the sign-in current now lasts.
function bindToSignIn(fn) {
  const gen = generation;
  return (...args) => (gen === generation ? fn(...args) : undefined);
}

// A timer of the current sign-in: cleared when it ends, and never run after it.
function signInTimeout(fn, ms) {
  let cancel = null;
  const id = setTimeout(
    bindToSignIn(() => {
      if (cancel) cancel();
      fn();
    }),
    ms,
  );
  cancel = onSignInEnd(() => clearTimeout(id));
  return id;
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
  fetchWithAuthUnbound,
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
  signInGeneration,
  isCurrentSignIn,
  advanceSignIn,
  onSignInEnd,
  forSignIn,
  boundFetch,
  bindToSignIn,
  signInTimeout,
  releaseAtSignInEnd,
  beforeSignOut,
  settleSignOut,
};
