// Per-app state in three layers, keyed by app id: `ui` and `workspace` live in local storage
// per tenant and member; `business` lives on the backend and follows the member to every
// device. The page boot calls init at every sign-in and clearLocal at logout.

import { fetchWithAuth, getApiUrl } from './os-core.js';

const PREFIX = 'orvel:appstate:';

let tenantID = null;
let userID = null;
let instances = new Map();
let pendingReady = [];
// (appId, layer, key) -> Set of callbacks; lives for the page, independent of the member.
const watchers = new Map();

function watcherKey(appId, layer, key) {
  return JSON.stringify([appId, layer, key]);
}

function storageKey(appId, layer) {
  return `${PREFIX}${tenantID}:${userID}:${appId}:${layer}`;
}

function notify(appId, layer, key, value) {
  const set = watchers.get(watcherKey(appId, layer, key));
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(value);
    } catch (err) {
      console.error(`[AppState] watcher of ${appId}.${layer}.${key} failed:`, err);
    }
  }
}

class LocalStateLayer {
  constructor(appId, layer) {
    this.appId = appId;
    this.layer = layer;
  }

  // Parsed afresh on every read: two instances of one app always see the same data.
  _read() {
    try {
      const v = JSON.parse(localStorage.getItem(storageKey(this.appId, this.layer)) ?? '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch {
      return {};
    }
  }

  _write(obj) {
    if (!AppState.isReady()) return;
    localStorage.setItem(storageKey(this.appId, this.layer), JSON.stringify(obj));
  }

  get(key) {
    const obj = this._read();
    return Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : null;
  }

  set(key, value) {
    const obj = this._read();
    obj[key] = value;
    this._write(obj);
    notify(this.appId, this.layer, key, value);
  }

  merge(partial) {
    const obj = { ...this._read(), ...partial };
    this._write(obj);
    for (const key of Object.keys(partial)) notify(this.appId, this.layer, key, partial[key]);
  }

  getAll() {
    return { ...this._read() };
  }

  watch(key, callback) {
    const k = watcherKey(this.appId, this.layer, key);
    if (!watchers.has(k)) watchers.set(k, new Set());
    // A wrapper per call, so that watching one function twice gives two removable entries.
    const entry = (v) => callback(v);
    watchers.get(k).add(entry);
    callback(this.get(key));
    return () => {
      const set = watchers.get(k);
      if (!set) return;
      set.delete(entry);
      if (set.size === 0) watchers.delete(k);
    };
  }

  clear() {
    this._write({});
  }
}

class BusinessStateLayer {
  constructor(appId) {
    this.appId = appId;
    this.cache = null;
    // key -> number of writes begun, so that a failed write can tell whether a later one
    // has replaced its value meanwhile.
    this.writes = new Map();
  }

  // The app id is one path segment: encoded, so that an id holding "/", "?" or ".." cannot
  // reach another app's state or another endpoint.
  _url() {
    return `${getApiUrl()}/api/app-state/${encodeURIComponent(this.appId)}`;
  }

  async _request(options) {
    const res = await fetchWithAuth(this._url(), options);
    const body = await res.json();
    if (!res.ok) throw new Error((body && body.error) || `app-state ${res.status}`);
    return body;
  }

  async load() {
    const body = await this._request({ method: 'GET' });
    const data = body && body.data;
    this.cache = data && typeof data === 'object' ? { ...data } : {};
    return this.cache;
  }

  async _ensure() {
    if (!this.cache) await this.load();
    return this.cache;
  }

  async get(key) {
    const cache = await this._ensure();
    return Object.prototype.hasOwnProperty.call(cache, key) ? cache[key] : null;
  }

  // A write the backend refuses takes its value back out of the cache (unless the key was set
  // again meanwhile), so that no unsaved value is served as if it were stored.
  async set(key, value) {
    const cache = await this._ensure();
    const had = Object.prototype.hasOwnProperty.call(cache, key);
    const before = cache[key];
    const write = (this.writes.get(key) || 0) + 1;
    this.writes.set(key, write);
    cache[key] = value;
    try {
      await this._request({ method: 'PATCH', body: JSON.stringify({ [key]: value }) });
    } catch (err) {
      if (this.writes.get(key) === write && this.cache === cache) {
        if (had) cache[key] = before;
        else delete cache[key];
      }
      throw err;
    }
  }

  async getAll() {
    return { ...(await this._ensure()) };
  }

  async clear() {
    this.cache = {};
    await this._request({ method: 'DELETE' });
  }
}

const AppState = {
  init(tenant, user) {
    tenantID = tenant;
    userID = user;
    instances = new Map();
    const queued = pendingReady;
    pendingReady = [];
    for (const cb of queued) {
      try {
        cb();
      } catch (err) {
        console.error('[AppState] ready callback failed:', err);
      }
    }
  },

  onReady(callback) {
    if (AppState.isReady()) callback();
    else pendingReady.push(callback);
  },

  isReady() {
    return tenantID !== null && userID !== null;
  },

  for(appId) {
    let inst = instances.get(appId);
    if (!inst) {
      inst = {
        ui: new LocalStateLayer(appId, 'ui'),
        workspace: new LocalStateLayer(appId, 'workspace'),
        business: new BusinessStateLayer(appId),
      };
      instances.set(appId, inst);
    }
    return inst;
  },

  // Removes the current member's local layers of every app, and only those.
  clearLocal() {
    if (AppState.isReady()) {
      const mine = `${PREFIX}${tenantID}:${userID}:`;
      const doomed = [];
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k && k.startsWith(mine)) doomed.push(k);
      }
      for (const k of doomed) localStorage.removeItem(k);
    }
    instances = new Map();
    tenantID = null;
    userID = null;
  },
};

export { AppState, LocalStateLayer, BusinessStateLayer };
