// The page's transport for server-sent events. One SSEClient keeps one stream to one backend
// URL open, delivers each event to the subscribers of its type, reports its own state as
// synthetic events, and reconnects by itself with an exponential back-off, renewing the
// access token before each attempt.
//
// Synthetic events: `connected` {timestamp}; `disconnected` {reason: "connection-lost",
// "max-retries-exceeded" or "heartbeat-timeout"}; `reconnecting` {reconnectIn} each time a
// reconnect is scheduled (its own type, so it is never mistaken for the server's `error`
// event); `auth-required` {reason} when the token refresher refuses; `message` for every
// unnamed message.

// Named types registered on every connection, in this order.
const EVENT_TYPES = [
  'heartbeat',
  'part-updated',
  'message-completed',
  'message-created',
  'error',
  'processing',
  'finish',
  'question.asked',
  'question.replied',
  'question.rejected',
  'session-status',
  'todo.updated',
  'balance-updated',
  'schedule.orvel-task',
  'schedule.user-reminder',
  'schedule.changed',
  'handover.created',
  'handover.delivered',
  'handover.completed',
  'workspace.changed',
  'sync.file-changed',
  'plugin.changed',
  'session.error',
  'session.title-updated',
  'session.compacted',
  'system.alert',
  'tool-dispatch',
  'word.connected',
  'word.disconnected',
  'mcp.status',
  'connId',
  'mcp.bridge.request',
  'auth:disconnect',
  'suggestion-ready',
  'session.active-apps-changed',
  'conversation.active-apps-changed',
  'im.message-revoked',
  'im.typing',
  'im.presence',
  'conversation.updated',
  'im.link-requested',
  'im.link-updated',
  'im.link-removed',
  'desktop.badge',
];

const RECONNECT_NOTICE = 'reconnecting';
// The notices this client raises about its own stream.
const OWN_NOTICES = new Set(['connected', 'disconnected', RECONNECT_NOTICE, 'auth-required', 'message']);
const MAX_ATTEMPTS = 30;
const MAX_DELAY_EXPONENT = 6; // 2^6 s = 64 s
// The backend sends a heartbeat every 30 s; three lost ones mean the stream is dead.
const HEARTBEAT_TIMEOUT_MS = 90000;

// A payload may arrive wrapped as {data: payload}; consumers read it through this.
function unwrapPayload(payload) {
  if (payload && typeof payload === 'object' && payload.data !== undefined && payload.data !== null) {
    return payload.data;
  }
  return payload;
}

// An event body past this many characters is dropped unread: parsing it would hold the page.
const MAX_EVENT_CHARS = 16 * 1024 * 1024;
// How much of a body that does not parse goes into the log.
const LOGGED_CHARS = 200;

function preview(data) {
  return data.length > LOGGED_CHARS ? `${data.slice(0, LOGGED_CHARS)}… (${data.length} characters)` : data;
}

// Whether the body is too large to read; says so in the log.
function oversized(type, data) {
  if (data.length <= MAX_EVENT_CHARS) return false;
  console.warn(`[SSE] Dropped a ${type} event of ${data.length} characters`);
  return true;
}

// Bodies that do not parse are logged a few at a time: each line costs the page a console
// message kept with its error, and a flood of broken events would spend the page's time on
// writing them. The lines held back in a window are counted in one line at its end.
const PARSE_LOG_BURST = 5;
const PARSE_LOG_WINDOW_MS = 10000;

function isEmptyData(data) {
  return data === undefined || data === null || data === '' || data === 'undefined';
}

class SSEClient {
  constructor(url, options = {}) {
    this.url = url;
    this.tokenRefresher = options.tokenRefresher || null;
    this.eventSource = null;
    this.handlers = new Map();
    this.extraTypes = new Set();
    this.params = {};
    this.connected = false;
    this.attempts = 0;
    this.reconnectTimer = null;
    this.watchdogTimer = null;
    this.onReconnect = null;
    this._onlineListener = null;
    this._visibilityListener = null;
    // Bumped by connect, close and a back-off restart: a reconnect whose delay has passed but
    // whose token refresh is still under way checks it before opening anything.
    this._sequence = 0;
    // When the stream last showed life (opened, or brought an event).
    this._lastLifeAt = 0;
    // The log of bodies that did not parse, in the current window (see PARSE_LOG_BURST).
    this._parseLog = { since: -Infinity, logged: 0, held: 0, timer: null };
  }

  connect(params = {}) {
    this.params = { ...params };
    // A new target replaces whatever reconnect was pending for the old one.
    this._cancelReconnect();
    this.attempts = 0;
    this._installPageListeners();
    this._open();
  }

  on(type, callback) {
    const entry = { callback };
    if (!this.handlers.has(type)) this.handlers.set(type, []);
    this.handlers.get(type).push(entry);
    return () => {
      const list = this.handlers.get(type);
      if (!list) return;
      const i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }

  addEventType(type) {
    if (EVENT_TYPES.includes(type) || this.extraTypes.has(type)) return;
    this.extraTypes.add(type);
    if (this.eventSource) this._listen(this.eventSource, type);
  }

  setOnReconnect(callback) {
    this.onReconnect = callback;
  }

  // Every subscriber gets the event, even when an earlier one throws.
  emit(type, data) {
    const list = this.handlers.get(type);
    if (!list) return;
    for (const { callback } of [...list]) {
      try {
        callback(data);
      } catch (err) {
        console.error(`[SSE] Error in ${type} handler:`, err);
      }
    }
  }

  close() {
    this._flushParseLog();
    this._stopWatchdog();
    this._removePageListeners();
    this._cancelReconnect();
    if (this.eventSource) this.eventSource.close();
    this.eventSource = null;
    this.connected = false;
  }

  _buildUrl(redact) {
    const u = new URL(this.url, window.location.href);
    for (const [k, v] of Object.entries(this.params)) {
      if (v === undefined || v === null) continue;
      u.searchParams.append(k, redact && k === 'token' ? '' : String(v));
    }
    return u.toString();
  }

  _open() {
    const url = this._buildUrl(false);
    console.log('[SSE] Connecting to ' + this._buildUrl(true));
    if (this.eventSource) this.eventSource.close();
    const es = new EventSource(url);
    this.eventSource = es;
    es.onopen = () => {
      if (this.eventSource === es) this._handleOpen();
    };
    es.onerror = (event) => {
      // A server event named `error` reaches this handler too; only a transport error (a
      // plain Event without data) means the connection failed.
      if (event instanceof MessageEvent) return;
      if (this.eventSource === es) this._handleError();
    };
    es.onmessage = (event) => {
      if (this.eventSource === es) this._handleMessage(event);
    };
    for (const type of EVENT_TYPES) this._listen(es, type);
    for (const type of this.extraTypes) this._listen(es, type);
    // An attempt whose request the network swallows neither opens nor fails: without a
    // watchdog of its own it would hold the client in "connecting" for good.
    this._armWatchdog();
  }

  _listen(es, type) {
    es.addEventListener(type, (event) => {
      if (this.eventSource !== es || !(event instanceof MessageEvent)) return;
      if (isEmptyData(event.data)) return;
      this._noteLife();
      if (oversized(type, event.data)) return;
      let data;
      try {
        data = JSON.parse(event.data);
      } catch (err) {
        this._logParseFailure(() => console.error(`[SSE] Error parsing ${type}:`, preview(event.data), err));
        return;
      }
      this.emit(type, data);
    });
  }

  _handleOpen() {
    const wasConnected = this.connected;
    this.connected = true;
    this.attempts = 0;
    this.emit('connected', { timestamp: Date.now() });
    this._armWatchdog();
    if (!wasConnected && this.onReconnect) {
      try {
        this.onReconnect();
      } catch (err) {
        console.error('[SSE] Error in reconnect callback:', err);
      }
    }
  }

  _handleError() {
    const wasConnected = this.connected;
    this.connected = false;
    this._stopWatchdog();
    // A run of failing reconnects reports the loss once.
    if (wasConnected || this.attempts === 0) this.emit('disconnected', { reason: 'connection-lost' });
    // Closing stops the engine's own retry; the back-off below decides when to try again.
    this.eventSource.close();
    this.eventSource = null;
    this._scheduleReconnect();
  }

  _handleMessage(event) {
    if (isEmptyData(event.data)) return;
    this._noteLife();
    if (oversized('message', event.data)) return;
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      this._logParseFailure(() => console.error('[SSE] Failed to parse message:', preview(event.data)));
      return;
    }
    // An unnamed message goes to the subscribers of its `type`, unless that names one of this
    // client's own notices: server data never speaks for the state of the stream.
    const type = data && typeof data === 'object' && typeof data.type === 'string' ? data.type : '';
    if (type && !OWN_NOTICES.has(type)) this.emit(type, data);
    this.emit('message', data);
  }

  // Runs `write` (one log line) unless this window's lines are used up; then the body is
  // only counted.
  _logParseFailure(write) {
    const log = this._parseLog;
    const now = performance.now();
    if (now - log.since >= PARSE_LOG_WINDOW_MS) {
      this._flushParseLog();
      log.since = now;
      log.logged = 0;
    }
    if (log.logged < PARSE_LOG_BURST) {
      log.logged += 1;
      write();
      return;
    }
    log.held += 1;
    if (!log.timer) log.timer = setTimeout(() => this._flushParseLog(), PARSE_LOG_WINDOW_MS - (now - log.since));
  }

  _flushParseLog() {
    const log = this._parseLog;
    clearTimeout(log.timer);
    log.timer = null;
    if (log.held) console.error(`[SSE] ${log.held} more events that did not parse were dropped`);
    log.held = 0;
  }

  _scheduleReconnect() {
    if (this.reconnectTimer) return;
    this.attempts += 1;
    const n = this.attempts;
    if (n > MAX_ATTEMPTS) {
      this.emit('disconnected', { reason: 'max-retries-exceeded' });
      return;
    }
    const delay = Math.min(2 ** Math.min(n, MAX_DELAY_EXPONENT), 64) * 1000;
    console.warn(`[SSE] Reconnecting in ${delay / 1000}s (attempt ${n})`);
    this.emit(RECONNECT_NOTICE, { reconnectIn: delay });
    const sequence = this._sequence;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this._attemptReconnect(sequence);
    }, delay);
  }

  async _attemptReconnect(sequence) {
    if (this.tokenRefresher) {
      let result;
      try {
        result = await this.tokenRefresher();
      } catch {
        result = { ok: false, reason: 'network-error' };
      }
      if (sequence !== this._sequence) return;
      if (result && result.ok) {
        if (result.token) this.params.token = result.token;
      } else if (result && (result.reason === 'network-error' || result.reason === 'rate-limited')) {
        // The backend is unreachable or busy, which says nothing about the sign-in: count
        // it as one more failed attempt.
        this._scheduleReconnect();
        return;
      } else {
        this.emit('auth-required', { reason: result ? result.reason : undefined });
        return;
      }
    }
    if (sequence !== this._sequence || this.connected) return;
    this._open();
  }

  _cancelReconnect() {
    this._sequence += 1;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  // The network came back or the page was shown again: failures while offline or hidden must
  // not lengthen the back-off, so start it afresh (first attempt after 2 s).
  _restartBackoff() {
    this._cancelReconnect();
    this.attempts = 0;
    this._scheduleReconnect();
  }

  _armWatchdog() {
    this._lastLifeAt = performance.now();
    this._setWatchdog(HEARTBEAT_TIMEOUT_MS);
  }

  _setWatchdog(delay) {
    clearTimeout(this.watchdogTimer);
    this.watchdogTimer = setTimeout(() => this._onWatchdog(), delay);
  }

  // An event is a sign of life. It only notes the time: the watchdog, when it fires, counts
  // from the last one (a flood of events would otherwise re-arm a timer for each).
  _noteLife() {
    this._lastLifeAt = performance.now();
    if (!this.watchdogTimer) this._setWatchdog(HEARTBEAT_TIMEOUT_MS);
  }

  _stopWatchdog() {
    clearTimeout(this.watchdogTimer);
    this.watchdogTimer = null;
  }

  // A silent stream is replaced whether the page is visible or hidden: a connection that
  // still reports itself open may be half-open (the peer gone without a close), and waiting
  // for the next visibility change would leave a hidden page, and a visible one that stays
  // visible, without events for good.
  _onWatchdog() {
    this.watchdogTimer = null;
    const es = this.eventSource;
    if (!es) return;
    const quiet = performance.now() - this._lastLifeAt;
    if (this.connected && quiet < HEARTBEAT_TIMEOUT_MS) {
      this._setWatchdog(HEARTBEAT_TIMEOUT_MS - quiet);
      return;
    }
    if (!this.connected) {
      if (es.readyState !== EventSource.CONNECTING) return;
      console.warn('[SSE] Connection attempt timed out, retrying');
      es.close();
      this.eventSource = null;
      this._scheduleReconnect();
      return;
    }
    console.warn('[SSE] Heartbeat timeout, forcing reconnect');
    es.close();
    this.eventSource = null;
    this.connected = false;
    this.emit('disconnected', { reason: 'heartbeat-timeout' });
    this._scheduleReconnect();
  }

  _installPageListeners() {
    this._removePageListeners();
    this._onlineListener = () => {
      if (!this.connected) this._restartBackoff();
    };
    this._visibilityListener = () => {
      if (document.visibilityState !== 'visible') return;
      if (this.connected) this._armWatchdog();
      else this._restartBackoff();
    };
    window.addEventListener('online', this._onlineListener);
    document.addEventListener('visibilitychange', this._visibilityListener);
  }

  _removePageListeners() {
    if (this._onlineListener) window.removeEventListener('online', this._onlineListener);
    if (this._visibilityListener) document.removeEventListener('visibilitychange', this._visibilityListener);
    this._onlineListener = null;
    this._visibilityListener = null;
  }
}

export { SSEClient, EVENT_TYPES, RECONNECT_NOTICE, unwrapPayload };
