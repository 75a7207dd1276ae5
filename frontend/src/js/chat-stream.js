// Stream routing and catch-up of the conversation controller. The controller subscribes the
// managed types once per page and hands every event to handleSSEEvent: while the open
// conversation catches up, events are held in its context's buffer and replayed in arrival
// order when the catch-up ends; otherwise they are dispatched at once. The catch-up fetches
// what is newer than the conversation's cursor and renders it through the chat view.
//
// The controller's state is reached through the `host` record given to initStreamRouting;
// optional collaborators (banners, the status lamp, the shell's lamp, the plan panel, the
// question card, the list) may be missing and are then skipped.

import { Cursor } from './cursor.js';
import { emitSSEEvent, signInGeneration, isCurrentSignIn } from './os-core.js';

const MANAGED_TYPES = [
  'message-created', 'part-updated', 'message-completed', 'question.asked', 'question.replied',
  'question.rejected', 'session-status', 'session.title-updated', 'todo.updated', 'schedule.orvel-task',
  'schedule.user-reminder', 'balance-updated', 'workspace.changed', 'sync.file-changed', 'plugin.changed',
  'session.error', 'handover.created', 'handover.delivered', 'handover.completed', 'word.connected',
  'word.disconnected', 'mcp.status', 'system.alert', 'processing', 'suggestion-ready',
  'session.active-apps-changed', 'connId', 'mcp.bridge.request', 'im.link-requested', 'im.link-updated',
  'im.link-removed',
];

// Message events of one conversation: a switch during a catch-up drops only these for the
// conversation left (its next catch-up fetches them again).
const MESSAGE_TYPES = new Set(['message-created', 'part-updated', 'message-completed', 'suggestion-ready', 'processing', 'session.error']);

const CATCHUP_ATTEMPTS = 5;
const CATCHUP_FIRST_WAIT_MS = 500;
const CATCHUP_MAX_WAIT_MS = 16000;
const CATCHUP_ALERT_ID = 'catchup:failed';
const CATCHUP_ALERT_TEXT = '消息同步失败，部分消息可能未显示，请刷新页面';
const BANNER_PREVIEW_CHARS = 60;
const PLUGIN_BANNER_MS = 5000;
const CHANNEL_ICONS = { email: 'ri-mail-line', wecom: 'ri-wechat-line' };
const APP_NAMES = { email: '邮件', schedule: '日程', distillery: '工坊' };

let host = null;
let wait = (ms) => new Promise((r) => setTimeout(r, ms));
const activeAlerts = new Map();
const pluginNames = new Set();

function initStreamRouting(controllerHost, options = {}) {
  host = controllerHost;
  if (typeof options.wait === 'function') wait = options.wait;
}

// --- payloads ---------------------------------------------------------------------------

function messageOf(data) {
  const d = data || {};
  const inner = d.data && typeof d.data === 'object' ? d.data : null;
  return (inner && inner.message) || d.message || inner || d;
}

function payloadOf(data) {
  if (data && typeof data === 'object' && data.data !== undefined && data.data !== null) return data.data;
  return data;
}

function textOf(data) {
  const d = data || {};
  if (typeof d.text === 'string') return d.text;
  if (d.data && typeof d.data.text === 'string') return d.data.text;
  return '';
}

function conversationOf(msg) {
  return (msg && (msg.sessionID || msg.conversationID)) || null;
}

function hasId(msg) {
  return Boolean(msg) && msg.id !== undefined && msg.id !== null && msg.id !== '';
}

function flatten(item) {
  if (item && item.info) return { ...item.info, parts: item.parts || item.info.parts || [] };
  return item;
}

function call(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (err) {
    console.error('[SSE] handler failed:', err);
    return undefined;
  }
}

// --- routing ----------------------------------------------------------------------------

function handleSSEEvent(type, data) {
  const openId = host.getCurrentId();
  const ctx = openId ? host.getContext(openId, false) : null;
  if (ctx && ctx.isCatchingUp) {
    ctx.sseBuffer.push({ type, data, conversationID: openId });
    return;
  }
  dispatchSSEEvent(type, data);
}

// Replays a buffer in arrival order. When the member left the conversation meanwhile, its
// own message events are dropped (its next catch-up fetches them again); everything else
// (other conversations, reminders, alerts, balance, relay orders) is still dispatched.
function releaseBuffer(ctx, stillOpen) {
  const events = ctx.sseBuffer.splice(0);
  for (const ev of events) {
    if (!stillOpen && MESSAGE_TYPES.has(ev.type) && conversationOf(messageOf(ev.data)) === ctx.conversationID) continue;
    if (!stillOpen && ev.type === 'question.asked' && (payloadOf(ev.data) || {}).sessionID === ctx.conversationID) continue;
    try {
      dispatchSSEEvent(ev.type, ev.data);
    } catch (err) {
      console.error(`[SSE] replay of ${ev.type} failed:`, err);
    }
  }
}

function recordMessage(cid, msg, { replace = false } = {}) {
  const ctx = host.getContext(cid, true);
  const isNew = !ctx.messageMap.has(msg.id);
  if (isNew || replace) ctx.messageMap.set(msg.id, msg);
  if (isNew || replace) Cursor.setSoon(cid, String(msg.id));
  return { ctx, isNew };
}

// A message as the history would hold it: the event carries the text, the attachments and a
// shared card beside its `message`, which has no parts of its own.
function storedMessage(msg, data) {
  if (Array.isArray(msg.parts) && msg.parts.length) return msg;
  const payload = payloadOf(data) || {};
  const cid = conversationOf(msg);
  const text = textOf(data);
  const parts = [];
  if (text) parts.push({ type: 'text', text, messageID: msg.id, sessionID: cid });
  for (const a of Array.isArray(payload.attachments) ? payload.attachments : []) {
    if (a && typeof a === 'object') parts.push({ ...a, type: 'file', messageID: msg.id });
  }
  if (payload.card && typeof payload.card === 'object') parts.push({ ...payload.card, type: 'card' });
  return { ...msg, parts };
}

function onMessageCreated(data) {
  const raw = messageOf(data);
  const cid = conversationOf(raw);
  if (!cid || !hasId(raw)) return;
  const msg = storedMessage(raw, data);
  const view = host.getChatView();
  const openId = host.getCurrentId();
  if (view && view.conversationID === cid) {
    recordMessage(cid, msg);
    return;
  }
  if (cid === openId) return;
  const { isNew } = recordMessage(cid, msg);
  if (!isNew) return;
  call(host.list && host.list.handleConversationActivity, msg);
  // The member is not told of what they wrote themselves (the first message of a blank
  // conversation comes back this way before the view knows its conversation), nor of the
  // agent's answer in a conversation that this page is creating: the banner waits until the
  // creation names its conversation.
  if (isOwnMessage(msg)) return;
  const creating = view && typeof view.sessionBeingCreated === 'function' ? view.sessionBeingCreated() : null;
  const text = textOf(data);
  if (!creating) showChannelBanner(msg, text);
  else {
    const gen = signInGeneration();
    creating.then((created) => created !== cid && isCurrentSignIn(gen) && showChannelBanner(msg, text));
  }
}

function isOwnMessage(msg) {
  const auth = host.auth;
  const me = auth && typeof auth.getUser === 'function' ? auth.getUser() : null;
  if (!me || !me.id) return false;
  return msg.senderID === me.id || (msg.source && msg.source.channel === 'web' && msg.source.externalUserID === me.id);
}

function onMessageCompleted(data) {
  const msg = messageOf(data);
  const cid = conversationOf(msg);
  if (!cid) return;
  if (cid === host.getCurrentId()) {
    if (!hasId(msg)) return;
    const { ctx } = recordMessage(cid, msg, { replace: true });
    if (msg.role !== 'user' && msg.tokens && typeof msg.tokens.total === 'number') ctx.lastTokens = msg.tokens.total;
    call(host.debounceReadCursor, cid);
    return;
  }
  call(host.list && host.list.handleConversationActivity, msg);
}

function dispatchSSEEvent(type, data) {
  const p = payloadOf(data);
  const openId = host.getCurrentId();
  const q = host.questions;
  switch (type) {
    case 'message-created':
      return onMessageCreated(data);
    case 'message-completed':
      return onMessageCompleted(data);
    case 'part-updated':
    case 'suggestion-ready':
    case 'processing':
      return undefined;
    case 'question.asked':
      if (p && p.sessionID && p.sessionID === openId) call(q && q.handleQuestionAsked && q.handleQuestionAsked.bind(q), p);
      return undefined;
    case 'question.replied':
      forgetQuestion(p);
      return call(q && q.handleQuestionReplied && q.handleQuestionReplied.bind(q), p);
    case 'question.rejected':
      forgetQuestion(p);
      return call(q && q.handleQuestionRejected && q.handleQuestionRejected.bind(q), p);
    case 'mcp.status':
      call(host.status && host.status.handleMcpStatus, p);
      return emitSSEEvent(type, p);
    case 'session-status': {
      const cid = p && (p.conversationID || p.sessionID);
      if (!cid || !p.status) return undefined;
      host.statusMap.set(cid, p.status);
      return call(host.list && host.list.updateConversationStatusDot, cid, p.status);
    }
    case 'session.title-updated':
      return onTitleUpdated(p);
    case 'session.active-apps-changed':
      return call(host.list && host.list.updateActiveApps, p && p.sessionID, Array.isArray(p && p.activeApps) ? p.activeApps : []);
    case 'todo.updated':
      if (p && p.sessionID === openId) call(host.setTodos, p.todos || []);
      return undefined;
    case 'balance-updated':
      return onBalance(p);
    case 'sync.file-changed':
      window.dispatchEvent(new CustomEvent('sync-file-changed', { detail: p }));
      return undefined;
    case 'session.error':
      if (p && p.sessionID === openId) console.log('[SSE] session.error:', p.error && p.error.message);
      return undefined;
    case 'system.alert':
      return handleSystemAlert(p);
    case 'connId':
    case 'mcp.bridge.request':
      // Relay orders and the relay's connection id count only from the bridge stream, which
      // republishes them itself: a session-stream copy must not start or address a relay.
      return undefined;
    case 'im.link-requested':
    case 'im.link-updated':
    case 'im.link-removed':
      return call(host.friends && host.friends[type], p);
    default:
      if (/^plugin\..+\.notify$/.test(type)) return showPluginBanner(p);
      return emitSSEEvent(type, p);
  }
}

// An answered or dismissed question leaves the contexts, so that no cached reopen raises it
// again.
function forgetQuestion(p) {
  const id = p && p.requestID;
  if (id === undefined || id === null || !host.contexts) return;
  for (const ctx of host.contexts.values()) {
    const item = ctx.messageMap.get(id);
    if (item && item._type === 'question') ctx.messageMap.delete(id);
  }
}

function onTitleUpdated(p) {
  if (!p || !p.sessionID) return;
  const title = typeof p.title === 'string' ? p.title : '';
  call(host.list && host.list.updateTitle, p.sessionID, title);
  host.getChatView()?.conversationTitled(p.sessionID, title);
}

function onBalance(p) {
  const auth = host.auth;
  if (!p || !auth || !auth.isLoggedIn || !auth.isLoggedIn()) return;
  const user = auth.getUser();
  if (!user || user.role === 'user' || p.tenantID !== user.tenantID) return;
  auth.updateBalance(p.balance);
  call(host.account && host.account.writeBalance, p.balance);
  if (p.usage !== undefined) {
    auth.updateUsage(p.usage);
    call(host.account && host.account.writeUsage, p.usage);
  }
}

// --- banners and alerts -----------------------------------------------------------------

function banner(opts) {
  return call(host.notification && host.notification.showBanner, opts);
}

function showChannelBanner(msg, text) {
  const source = msg.source || {};
  const sender = source.displayName || source.externalUserID || 'Unknown';
  const channel = source.channel || 'channel';
  const preview = text.length > BANNER_PREVIEW_CHARS ? text.slice(0, BANNER_PREVIEW_CHARS) + '...' : text;
  const target = conversationOf(msg);
  banner({
    type: 'channel',
    // One card per conversation: its newest message replaces the one shown.
    group: `conversation:${target}`,
    title: `${sender} via ${channel}`,
    subtitle: preview,
    icon: CHANNEL_ICONS[channel] || 'ri-chat-3-line',
    duration: 15000,
    sound: true,
    onClick: () => call(host.switchConversation, target),
  });
}

function showPluginBanner(p) {
  const d = p || {};
  banner({
    type: d.type || 'agent',
    title: d.title || '',
    subtitle: d.subtitle,
    description: d.description,
    sound: d.sound,
    soundTone: d.soundTone,
    urgent: d.urgent,
    duration: d.duration !== undefined ? d.duration : PLUGIN_BANNER_MS,
  });
}

function handleSystemAlert(p) {
  // An alert is an object; a bare text is shown as its message, anything else says nothing.
  if (typeof p === 'string' && p.trim()) p = { id: `text:${p}`, message: p };
  if (!p || typeof p !== 'object' || Array.isArray(p) || (!p.message && !p.id)) {
    console.warn('[Chat] Dropped a system alert without content:', p);
    return;
  }
  const a = p;
  if (call(host.status && host.status.handleSystemAlertForStatus, a) === true) return;
  if (typeof a.id === 'string' && a.id.startsWith('imap:')) return;
  if (a.resolved) {
    if (!activeAlerts.has(a.id)) return;
    activeAlerts.delete(a.id);
    banner({ type: 'system', severity: 'resolved', title: '问题已恢复', description: a.message || a.id, icon: 'ri-checkbox-circle-line', duration: 6000 });
    return;
  }
  const critical = a.severity === 'critical';
  activeAlerts.set(a.id, { severity: a.severity, message: a.message });
  banner({
    type: 'system',
    severity: a.severity,
    title: critical ? '系统严重告警' : '系统警告',
    description: a.message || a.id,
    icon: critical ? 'ri-error-warning-fill' : 'ri-alert-fill',
    sound: true,
    soundTone: critical ? 'urgent' : 'default',
    duration: 12000,
  });
}

// --- plug-in events ---------------------------------------------------------------------

function forwardEnvelopeToPanel(pluginName, fallbackType, envelope) {
  let frame = null;
  for (const f of document.querySelectorAll('iframe')) {
    const win = f.closest('[id]');
    if (win && win.id === `win-plugin-${pluginName}`) {
      frame = f;
      break;
    }
  }
  if (!frame || !frame.contentWindow) return;
  const e = envelope || {};
  const inner = (e.data && typeof e.data === 'object' ? e.data : e) || {};
  const { eventType, ...payload } = inner;
  frame.contentWindow.postMessage({ type: 'orvel-app-event', event: eventType || fallbackType, payload }, '*');
}

function registerPluginSseEvents(plugins) {
  const sse = host.sse;
  for (const p of Array.isArray(plugins) ? plugins : []) {
    const name = p && typeof p.name === 'string' ? p.name : '';
    if (!name || pluginNames.has(name)) continue;
    pluginNames.add(name);
    const notify = `plugin.${name}.notify`;
    const event = `plugin.${name}.event`;
    sse.addEventType(notify);
    sse.addEventType(event);
    sse.on(notify, (data) => handleSSEEvent(notify, data));
    sse.on(event, (data) => forwardEnvelopeToPanel(name, event, data));
  }
}

// --- catch-up ---------------------------------------------------------------------------

function isOpenMessage(msg) {
  return Boolean(msg) && msg.role === 'assistant' && !msg.finish && !msg._type;
}

// The id to fetch after: the stored cursor, moved back before the oldest message of the
// context that was still streaming, so that its parts and its completion are fetched again.
function catchupCursor(cid, ctx, fromStart) {
  if (fromStart) return '';
  let cursor = Cursor.get(cid) || '';
  let oldestOpen = null;
  for (const m of ctx.messageMap.values()) {
    if (isOpenMessage(m) && (oldestOpen === null || String(m.id) < oldestOpen)) oldestOpen = String(m.id);
  }
  if (oldestOpen !== null && (cursor === '' || oldestOpen <= cursor)) {
    let before = '';
    for (const id of ctx.messageMap.keys()) {
      const s = String(id);
      if (s < oldestOpen && s > before) before = s;
    }
    cursor = before;
  }
  return cursor;
}

async function fetchCatchup(url) {
  let lastError = null;
  let delay = CATCHUP_FIRST_WAIT_MS;
  for (let attempt = 1; attempt <= CATCHUP_ATTEMPTS; attempt++) {
    try {
      const res = await host.fetchWithAuth(url);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const body = await res.json();
      if (!Array.isArray(body)) throw new Error('catch-up answer is not a list');
      return body;
    } catch (err) {
      lastError = err;
      console.warn(`[Catchup] attempt ${attempt} failed:`, err);
      if (attempt < CATCHUP_ATTEMPTS) {
        await wait(delay);
        delay = Math.min(delay * 2, CATCHUP_MAX_WAIT_MS);
      }
    }
  }
  console.warn('[Catchup] All retries exhausted, some messages may be missing');
  throw lastError || new Error('catch-up failed');
}

// The run status of the conversation as the backend has it now, or null. A status change
// that the cut stream carried (the run going idle) is learnt here; later ones come live.
async function fetchStatus(cid) {
  try {
    const res = await host.fetchWithAuth(`${host.apiUrl()}/conversations/${encodeURIComponent(cid)}`);
    if (!res.ok) return null;
    const record = await res.json();
    const type = record && (typeof record.status === 'string' ? record.status : record.status && record.status.type);
    return typeof type === 'string' && type ? { type } : null;
  } catch {
    return null;
  }
}

function applyStatus(cid, status, view) {
  host.statusMap.set(cid, status);
  call(host.list && host.list.updateConversationStatusDot, cid, status);
  if (view) call(view._onSessionStatus && view._onSessionStatus.bind(view), { sessionID: cid, status });
}

// The status is asked before the messages: what the stream carries after that answer is held
// and replayed after the caught-up messages, so everything is applied in the order it happened.
async function catchup(cid, ctx, fromStart = false) {
  const cursor = catchupCursor(cid, ctx, fromStart);
  const url = `${host.apiUrl()}/conversations/${encodeURIComponent(cid)}/messages?after=${encodeURIComponent(cursor)}`;
  const status = await fetchStatus(cid);
  const body = await fetchCatchup(url);
  const view = host.getChatView();
  const shows = () => view && view.conversationID === cid && host.getCurrentId() === cid;
  const messages = [];
  for (const raw of body) {
    const item = flatten(raw);
    if (!item || !hasId(item)) continue;
    if (item._type === 'question') {
      caughtUpQuestion(cid, ctx, item);
      continue;
    }
    if (item._type && item._type !== 'message') continue;
    // The stored copy is what the history would show: it replaces what the stream gave.
    ctx.messageMap.set(item.id, item);
    messages.push(item);
    if (!isOpenMessage(item)) Cursor.set(cid, String(item.id));
    else if (!Cursor.get(cid)) Cursor.set(cid, String(item.id));
    if (item.role === 'assistant' && item.tokens && typeof item.tokens.total === 'number') ctx.lastTokens = item.tokens.total;
  }
  if (status && host.getCurrentId() === cid) applyStatus(cid, status, shows() ? view : null);
  if (shows() && messages.length) {
    call(view._applyCatchup && view._applyCatchup.bind(view), messages);
    call(view._scrollToBottom && view._scrollToBottom.bind(view));
  }
  if (shows() && view._batchRafId === null) call(view._scrollToBottom && view._scrollToBottom.bind(view), true, 'auto');
}

// A question of the caught-up items: a pending one of the open conversation is raised; an
// answered or dismissed one leaves every store of the page.
function caughtUpQuestion(cid, ctx, item) {
  const q = host.questions;
  if (item.status === 'pending') {
    ctx.messageMap.set(item.id, item);
    if (item.sessionID === cid && host.getCurrentId() === cid) call(q && q.handleQuestionAsked && q.handleQuestionAsked.bind(q), item);
    return;
  }
  const settle = item.status === 'rejected' ? 'question.rejected' : 'question.replied';
  dispatchSSEEvent(settle, { sessionID: item.sessionID || cid, requestID: item.id });
}

// Runs one catch-up with the input locked and the events held, then releases them. Several
// catch-ups of one conversation may overlap (the first message of a new conversation and the
// stream's own open): the buffer is released only when the last of them ends.
async function runCatchup(cid, { fromStart = false, alertOnFailure = true } = {}) {
  const ctx = host.getContext(cid, true);
  ctx.catchupDepth = (ctx.catchupDepth || 0) + 1;
  ctx.isCatchingUp = true;
  setCatchingUp(cid, true);
  let ok = true;
  try {
    await catchup(cid, ctx, fromStart);
  } catch (err) {
    ok = false;
    if (!alertOnFailure) console.warn('[Catchup] failed:', err);
  }
  if (!ok && alertOnFailure && host.getCurrentId() === cid) {
    handleSystemAlert({ id: CATCHUP_ALERT_ID, severity: 'warning', message: CATCHUP_ALERT_TEXT });
  }
  ctx.catchupDepth -= 1;
  if (ctx.catchupDepth > 0) return ok;
  ctx.isCatchingUp = false;
  setCatchingUp(cid, false);
  releaseBuffer(ctx, host.getCurrentId() === cid);
  return ok;
}

// The view is told only about the conversation it shows: the end of a catch-up of one left
// meanwhile must not release what the view holds for the one it shows now.
function setCatchingUp(cid, active) {
  const view = host.getChatView();
  const shown = view ? view.conversationID : null;
  const shownCtx = shown && shown !== cid ? host.getContext(shown, false) : null;
  const tell = active ? shown === cid : !(shownCtx && shownCtx.isCatchingUp);
  if (view && tell) call(view._setCatchingUpUI && view._setCatchingUpUI.bind(view), active);
  call(host.setLamp, active ? 'catching-up' : 'connected');
}

// --- the stream's own notices -----------------------------------------------------------

function registerStreamHandlers(sse) {
  sse.on('connected', () => {
    call(host.setLamp, 'connected');
    call(host.connectionAlert && host.connectionAlert.onConnected);
    call(host.status && host.status.setSseStatus, true, '已连接');
    const cid = host.getCurrentId();
    if (cid) runCatchup(cid);
  });
  sse.on('disconnected', () => {
    call(host.setLamp, 'disconnected');
    call(host.connectionAlert && host.connectionAlert.onDisconnected);
    call(host.status && host.status.setSseStatus, false, '连接已断开');
  });
  // Only the stream's own notices set the lamp: the server's `error` event is about a
  // conversation, not about the connection it came through.
  sse.on('reconnecting', () => call(host.setLamp, 'reconnecting'));
  sse.on('auth:disconnect', (data) => {
    sse.close();
    const order = data && typeof data === 'object' && data.data && typeof data.data === 'object' ? data.data : data;
    call(host.forceLogout, order && (order.message || order.reason));
  });
  sse.on('auth-required', (data) => {
    console.warn('[SSE] auth-required:', data && data.reason);
    sse.close();
    call(host.forceLogout);
  });
  for (const type of MANAGED_TYPES) sse.on(type, (data) => handleSSEEvent(type, data));
}

function appDisplayName(slug) {
  return APP_NAMES[slug] || String(slug);
}

export {
  MANAGED_TYPES,
  initStreamRouting,
  registerStreamHandlers,
  handleSSEEvent,
  dispatchSSEEvent,
  catchup,
  runCatchup,
  releaseBuffer,
  registerPluginSseEvents,
  forwardEnvelopeToPanel,
  handleSystemAlert,
  appDisplayName,
};
