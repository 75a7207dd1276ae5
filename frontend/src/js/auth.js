// Backend access and sign-in: where the backend is, the tokens and the device id, the
// authenticated request function with one shared refresh, the proactive refresh, logout, and
// the remembered sign-in of the desktop host.
//
// The page has exactly one AuthModule instance, `auth`, made here when the module is first
// evaluated; the conversation controller re-exports it together with `fetchWithAuth`.

import { isDesktopHost, desktopHost, hostInternals } from './platform.js';
import { advanceSignIn, signInGeneration, settleSignOut } from './os-core.js';
import { showBanner } from './notification.js';
import { readableText } from './readable-text.js';

const FORCED_LOGOUT_TEXT = '登录已失效，请重新登录';

const ACCESS_KEY = 'orvel_access_token';
const REFRESH_KEY = 'orvel_refresh_token';
const DEVICE_KEY = 'orvel_device_id';
// Access tokens live 15 minutes; refresh two minutes before they run out.
const PROACTIVE_REFRESH_MS = 13 * 60 * 1000;
// A refresh that has not been answered by then counts as a network failure: a request the
// network swallows would otherwise hold every caller of the shared refresh, the streams'
// reconnects among them, for good.
const REFRESH_TIMEOUT_MS = 15000;
const CREDENTIALS_FILE = 'credentials.json';
const CREDENTIALS_KEY = 'saved_credentials';

// The backend root URL: what the host injected, else this page's own origin. A trailing "/"
// is dropped so that "<root>/auth/login" never carries a double slash.
function resolveApiUrl() {
  const injected = typeof window !== 'undefined' ? window.ORVEL_API_URL : '';
  const root = typeof injected === 'string' && injected ? injected : window.location.origin;
  return root.replace(/\/+$/, '');
}

// scheme://host[:port] of a URL, also for schemes whose standard origin is opaque.
function originOf(url) {
  try {
    const u = new URL(url, window.location.href);
    return `${u.protocol}//${u.host}`;
  } catch {
    return null;
  }
}

function readStored(key) {
  const v = localStorage.getItem(key);
  return v ? v : null;
}

function jsonHeaders(deviceId) {
  const h = { 'Content-Type': 'application/json' };
  if (deviceId) h['X-Device-ID'] = deviceId;
  return h;
}

// Tells an answer that says the tokens are no good from a backend that is merely down or busy:
// only the former may end the member's sign-in.
function saysTokensInvalid(status) {
  return status >= 400 && status < 500 && status !== 408 && status !== 429;
}

class AuthModule {
  constructor(apiUrl) {
    this.apiUrl = apiUrl;
    this.currentUser = null;
    this.accessToken = readStored(ACCESS_KEY);
    this.refreshToken = readStored(REFRESH_KEY);
    this.onLoginSuccess = null;
    this.onLogout = null;
    this._refreshing = null;
    this._proactiveTimer = null;
    // The page's sign-in generation (os-core), advanced whenever the tokens are cleared and at
    // every sign-in, so that a refresh or a request that was already under way when the member
    // logged out can neither bring the old sign-in back nor end the next one.
    this._epoch = signInGeneration();
  }

  getDeviceId() {
    let id = readStored(DEVICE_KEY);
    if (!id) {
      id = crypto.randomUUID();
      localStorage.setItem(DEVICE_KEY, id);
    }
    return id;
  }

  // True when `url` points at the backend root URL's origin: the only place the bearer token
  // may go.
  isBackendUrl(url) {
    const o = originOf(url);
    return o !== null && o === originOf(this.apiUrl);
  }

  _storeTokens(accessToken, refreshToken) {
    this.accessToken = accessToken;
    this.refreshToken = refreshToken;
    localStorage.setItem(ACCESS_KEY, accessToken);
    if (refreshToken) localStorage.setItem(REFRESH_KEY, refreshToken);
    else localStorage.removeItem(REFRESH_KEY);
  }

  _armProactiveRefresh() {
    clearTimeout(this._proactiveTimer);
    this._proactiveTimer = setTimeout(async () => {
      this._proactiveTimer = null;
      const r = await this.doRefresh();
      if (r.ok) this._armProactiveRefresh();
    }, PROACTIVE_REFRESH_MS);
  }

  // One refresh at a time: every caller that arrives while one is under way shares its result.
  doRefresh() {
    if (!this._refreshing) {
      this._refreshing = this._refreshOnce().finally(() => {
        this._refreshing = null;
      });
    }
    return this._refreshing;
  }

  async _refreshOnce() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REFRESH_TIMEOUT_MS);
    try {
      return await this._refreshRequest(abort.signal);
    } finally {
      clearTimeout(timer);
    }
  }

  async _refreshRequest(signal) {
    const epoch = this._epoch;
    const deviceId = this.getDeviceId();
    let res;
    try {
      res = await fetch(`${this.apiUrl}/auth/refresh`, {
        method: 'POST',
        headers: jsonHeaders(deviceId),
        body: JSON.stringify({ refreshToken: this.refreshToken, deviceId }),
        signal,
      });
    } catch {
      return { ok: false, reason: 'network-error' };
    }
    if (!res.ok) {
      if (res.status === 429) return { ok: false, reason: 'rate-limited' };
      // A backend that is down answers 5xx: that says nothing about the tokens.
      if (!saysTokensInvalid(res.status)) return { ok: false, reason: 'network-error' };
      return { ok: false, reason: 'auth-expired' };
    }
    let body;
    try {
      body = await res.json();
    } catch {
      return { ok: false, reason: 'network-error' };
    }
    if (!body || typeof body.accessToken !== 'string' || !body.accessToken) {
      return { ok: false, reason: 'network-error' };
    }
    if (epoch !== this._epoch) return { ok: false, reason: 'auth-expired' };
    this._storeTokens(body.accessToken, body.refreshToken || null);
    return { ok: true };
  }

  // The authenticated request function. The token goes only to the backend's origin; a 401
  // from the backend is answered by one shared refresh and one retry.
  async fetchWithAuth(url, options = {}) {
    const toBackend = this.isBackendUrl(url);
    const epoch = this._epoch;
    let sentToken = null;
    const send = () => {
      const headers = new Headers();
      if (!(typeof FormData !== 'undefined' && options.body instanceof FormData)) {
        headers.set('Content-Type', 'application/json');
      }
      if (options.headers) new Headers(options.headers).forEach((v, k) => headers.set(k, v));
      sentToken = toBackend ? this.accessToken : null;
      if (sentToken) headers.set('Authorization', `Bearer ${sentToken}`);
      return fetch(url, { ...options, headers });
    };
    const first = await send();
    if (first.status !== 401 || !toBackend) return first;
    // The sign-in this request was made for has ended: its 401 is its caller's alone.
    if (epoch !== this._epoch) return first;
    // A refresh that finished while this request was under way already renewed the token:
    // retry with it instead of starting another refresh.
    if (this.accessToken && this.accessToken !== sentToken && !this._refreshing) return send();
    const r = await this.doRefresh();
    if (epoch !== this._epoch) return first;
    if (r.ok) return send();
    // Only a refresh the backend refused ends the sign-in; an outage or rate limiting leaves
    // the member signed in and the caller with its 401.
    if (r.reason === 'auth-expired') await this.forceLogout();
    return first;
  }

  async _fetchMe() {
    try {
      const res = await fetch(`${this.apiUrl}/auth/me`, {
        headers: this.accessToken ? { Authorization: `Bearer ${this.accessToken}` } : {},
      });
      if (!res.ok) return { status: res.status };
      const body = await res.json();
      if (!body || typeof body.user !== 'object' || !body.user) return { status: 0 };
      return { status: res.status, user: body.user };
    } catch {
      return { status: 0 };
    }
  }

  // Start-up validation of the stored tokens. Answers true when signed in. Tokens are removed
  // only when the backend says they are no good; when it cannot be reached they stay for the
  // next start.
  async init() {
    if (!this.accessToken) {
      if (!this.refreshToken) return false;
      const r = await this.doRefresh();
      if (!r.ok) {
        if (r.reason === 'auth-expired') await this.clearTokens();
        return false;
      }
    }
    let me = await this._fetchMe();
    if (me.status === 401 && this.refreshToken) {
      const r = await this.doRefresh();
      if (!r.ok) {
        if (r.reason === 'auth-expired') await this.clearTokens();
        return false;
      }
      me = await this._fetchMe();
    }
    if (me.user) {
      this.currentUser = me.user;
      this._armProactiveRefresh();
      return true;
    }
    if (saysTokensInvalid(me.status)) await this.clearTokens();
    return false;
  }

  async _signIn(path, username, password, fallback) {
    const deviceId = this.getDeviceId();
    const res = await fetch(`${this.apiUrl}${path}`, {
      method: 'POST',
      headers: jsonHeaders(deviceId),
      body: JSON.stringify({ username, password, deviceId }),
    });
    if (!res.ok) {
      const body = await res.json();
      throw new Error((body && body.error) || fallback);
    }
    const body = await res.json();
    // A reason left over from an earlier sign-in belongs to no later login screen.
    this.logoutReason = '';
    this._leaving = false;
    this._epoch = advanceSignIn();
    this.currentUser = body.user;
    this._storeTokens(body.accessToken, body.refreshToken);
    this._armProactiveRefresh();
    if (this.onLoginSuccess) this.onLoginSuccess(body.user);
    return body.user;
  }

  login(username, password) {
    return this._signIn('/auth/login', username, password, 'Login failed');
  }

  setup({ username, password }) {
    return this._signIn('/auth/setup', username, password, 'Setup failed');
  }

  async _runOnLogout() {
    if (!this.onLogout) return;
    try {
      await this.onLogout();
    } catch (err) {
      console.error('[Auth] logout clean-up failed:', err);
    }
  }

  async logout() {
    // The server answers this logout with its own disconnect order: the member who asked to
    // leave is not told that their sign-in ended.
    this._leaving = true;
    // What the page's services owe the backend for this sign-in goes first, while the backend
    // still takes its token.
    if (this.accessToken) await settleSignOut();
    if (this.refreshToken) {
      try {
        await fetch(`${this.apiUrl}/auth/logout`, {
          method: 'POST',
          headers: jsonHeaders(null),
          body: JSON.stringify({ refreshToken: this.refreshToken }),
        });
      } catch {
        // The server forgets the session on its own; the local sign-out goes on.
      }
    }
    this.logoutReason = '';
    this.currentUser = null;
    await this.clearTokens();
    await this._runOnLogout();
    this._leaving = false;
  }

  // `reason`: what the server said when it ended the sign-in; the login screen shows it when
  // it is a text for people, else a fallback, so that the member knows why they are out.
  async forceLogout(reason) {
    // An order that comes when nobody is signed in any more ends nothing and says nothing.
    if (!this._leaving && (this.accessToken || this.refreshToken || this.currentUser)) this.logoutReason = readableText(reason) || FORCED_LOGOUT_TEXT;
    this.currentUser = null;
    await this.clearTokens();
    await this._runOnLogout();
  }

  // The reason of the last forced logout, once: the next login screen shows it.
  takeLogoutReason() {
    const reason = this.logoutReason || '';
    this.logoutReason = '';
    return reason;
  }

  async clearTokens() {
    clearTimeout(this._proactiveTimer);
    this._proactiveTimer = null;
    this._epoch = advanceSignIn();
    this.accessToken = null;
    this.refreshToken = null;
    localStorage.removeItem(ACCESS_KEY);
    localStorage.removeItem(REFRESH_KEY);
  }

  isLoggedIn() {
    return !!this.currentUser;
  }
  isAdmin() {
    const role = this.currentUser?.role;
    return role === 'admin' || role === 'super-admin';
  }
  isSuperAdmin() {
    return this.currentUser?.role === 'super-admin';
  }
  getUser() {
    return this.currentUser;
  }
  getTenantID() {
    return this.currentUser?.tenantID;
  }
  getToken() {
    return this.accessToken;
  }

  updateBalance(balance) {
    if (this.currentUser) this.currentUser.balance = balance;
  }
  updateUsage(usage) {
    if (this.currentUser && usage !== undefined) this.currentUser.usage = usage;
  }

  // Remembered sign-in (desktop host only). The store file holds the user name in clear and
  // the password only as the host's protected form (sealed for this OS user by the host's
  // secret service); when the host cannot protect it, the password is not remembered at all.

  async saveCredentials(username, password) {
    const store = await credentialStore();
    if (!store) return;
    try {
      await store.set(CREDENTIALS_KEY, await credentialEntry(username, password));
      await store.save();
    } catch (err) {
      console.warn('[Auth] 保存登录信息失败:', err);
    }
  }

  async loadCredentials() {
    const store = await credentialStore();
    if (!store) return null;
    try {
      const entry = await store.get(CREDENTIALS_KEY);
      if (!entry || typeof entry !== 'object' || typeof entry.username !== 'string') return null;
      if (typeof entry.password === 'string') {
        // Written in clear by an older build: use it once for the pre-fill and replace it by
        // the protected form at once.
        try {
          await store.set(CREDENTIALS_KEY, await credentialEntry(entry.username, entry.password));
          await store.save();
        } catch (err) {
          console.warn('[Auth] 保存登录信息失败:', err);
        }
        return { username: entry.username, password: entry.password };
      }
      if (typeof entry.protectedPassword === 'string' && entry.protectedPassword) {
        const password = await hostInternals.invoke('secret_unprotect', { sealed: entry.protectedPassword });
        if (typeof password !== 'string') return null;
        return { username: entry.username, password };
      }
      return { username: entry.username, password: '' };
    } catch {
      return null;
    }
  }

  async clearCredentials() {
    const store = await credentialStore();
    if (!store) return;
    try {
      await store.delete(CREDENTIALS_KEY);
      await store.save();
    } catch (err) {
      console.warn('[Auth] 清除登录信息失败:', err);
    }
  }
}

// The host store holding the remembered sign-in, or null outside the host (or when it fails).
async function credentialStore() {
  if (!isDesktopHost || !desktopHost || !desktopHost.store) return null;
  try {
    return await desktopHost.store.load(CREDENTIALS_FILE);
  } catch (err) {
    console.warn('[Auth] 无法打开登录信息存储:', err);
    return null;
  }
}

// The entry to store: the password sealed by the host, or no password when sealing fails.
async function credentialEntry(username, password) {
  const entry = { username };
  if (!password) return entry;
  try {
    const sealed = await hostInternals.invoke('secret_protect', { text: password });
    if (typeof sealed === 'string' && sealed) entry.protectedPassword = sealed;
  } catch (err) {
    console.warn('[Auth] 密码保护不可用，不保存密码:', err);
    tellPasswordNotRemembered();
  }
  return entry;
}

// The member learns once per page that the next start will ask for the password again; the
// user name is remembered all the same.
let toldNotRemembered = false;
function tellPasswordNotRemembered() {
  if (toldNotRemembered) return;
  toldNotRemembered = true;
  showBanner({ type: 'system', severity: 'warning', title: '密码未记住', description: '系统密钥环未保存密码，下次启动需要重新输入', icon: 'ri-lock-line', duration: 8000 });
}

const API_URL = resolveApiUrl();
const auth = new AuthModule(API_URL);
const fetchWithAuth = (url, options) => auth.fetchWithAuth(url, options);

export { AuthModule, API_URL, auth, fetchWithAuth, resolveApiUrl };
