// The conversation controller: which conversation is open, the grouped list, one context per
// conversation seen (at most MAX_CONTEXTS), the session stream and, inside the desktop host,
// the bridge stream. It registers the page's services at every sign-in and routes the stream
// (chat-stream.js). Collaborators of lower layers that may be absent from a build (banners,
// the status lamp, the window shell, per-app state, the account window) are loaded once and
// skipped when missing.

import { auth, fetchWithAuth as authFetch, API_URL } from './auth.js';
import { SSEClient } from './sse-client.js';
import { Render } from './render.js';
import { registerOsCore, emitSSEEvent, boundFetch } from './os-core.js';
import { isDesktopHost } from './platform.js';
import { Cursor } from './cursor.js';
import { setupFilePreviewProxy, setupWorkspaceLinksProxy } from './link-proxies.js';
import {
  initStreamRouting,
  registerStreamHandlers,
  runCatchup,
  registerPluginSseEvents,
} from './chat-stream.js';
import * as List from './conversation-list.js';
import { initSessionInfo, setSessionID as bindSessionInfo, collapsePanel as collapseSessionInfo } from './conversation-info.js';
import * as Friends from './friends.js';
import { TodoUI } from './todo.js';
import { checkAndShowChangelog, showChangelog, closeChangelog } from './changelog.js';
import { showNewConversationDialog as openNewConversationDialog, closeNewConversationDialog } from './new-conversation.js';
import { initConversationMenu, closeConversationMenu } from './conversation-menu.js';
import { initCardImport } from './card-import.js';
import { setupMobileTabBar, goToChat, updateMobileAdminVisibility } from './mobile-tabs.js';

const MAX_CONTEXTS = 20;
const LOADING_FADE_MS = 320;
const READ_DEBOUNCE_MS = 2000;
const SIDEBAR_APP = 'conversation-sidebar';
const LAMP = { connected: 'connected', connecting: 'connecting', reconnecting: 'connecting', 'catching-up': 'connecting', disconnected: 'disconnected' };

async function refreshToken() {
  const r = await auth.doRefresh();
  if (r && r.ok) return { ok: true, token: auth.getToken() };
  return { ok: false, reason: (r && r.reason) || 'refresh-failed' };
}

// Every request the controller and the modules it hands this to make belongs to the sign-in
// that made it: an answer that comes after a logout reaches nobody.
const fetchWithAuth = boundFetch(authFetch);

const renderer = new Render();
const sse = new SSEClient(`${API_URL}/events`, { tokenRefresher: refreshToken });
let bridgeSSE = null;
let currentConversationId = null;
const conversationStatusMap = new Map();
const conversationContexts = new Map();
let appInitialized = false;
let handlersRegistered = false;
let chatView = null;
let imPresence = null;
let pluginLoader = null;
let questionHandler = null;
let todoUI = null;
// Every switch moves this on; a switch overtaken while its record loads changes nothing.
let switchSeq = 0;
// One read-mark timer for the whole page, and the conversation it will mark.
let readTimer = null;
let readTimerFor = null;
// Direct chats being created, per peer: a second request for one joins the first.
const directChats = new Map();
// Conversations whose deletion is under way.
const deleting = new Set();
// The plug-in frame registry's look-up (window -> app id), handed down by the page boot.
let appIdOfSource = null;
// Banners this controller showed for the member signed in, dismissed at logout.
const banners = new Set();
const deps = {};
let depsLoaded = null;

// Optional collaborators: each may be missing from the page, which then works without it.
function loadDeps() {
  if (depsLoaded) return depsLoaded;
  const opt = (p, fn) => p.then(fn).catch(() => {});
  depsLoaded = Promise.all([
    opt(import('./notification.js'), (m) => {
      deps.notification = { showBanner: m.showBanner, sendBrowserNotification: m.sendBrowserNotification, sendDesktopNotification: m.sendDesktopNotification };
      deps.connectionAlert = m.ConnectionAlert;
    }),
    opt(import('./status-indicator.js'), (m) => {
      deps.status = { setSseStatus: m.setSseStatus, handleMcpStatus: m.handleMcpStatus, handleSystemAlertForStatus: m.handleSystemAlertForStatus };
    }),
    opt(import('./desktop.js'), (m) => {
      deps.Desktop = m.Desktop;
    }),
    opt(import('./app-state.js'), (m) => {
      deps.AppState = m.AppState;
    }),
    opt(import('./account-window.js'), (m) => {
      deps.account = m;
    }),
    opt(import('./question-handler.js'), (m) => {
      questionHandler = m.QuestionHandler;
    }),
  ]);
  return depsLoaded;
}

function apiUrl() {
  return API_URL;
}

// --- contexts ---------------------------------------------------------------------------

function newContext(id) {
  return {
    conversationID: id,
    messageMap: new Map(),
    isCatchingUp: false,
    sseBuffer: [],
    lastTokens: null,
    hasOlderMessages: false,
    oldestTurnId: '',
    isLoadingOlder: false,
  };
}

// Eviction by creation order; the open conversation and the one just opened are kept. It
// runs whenever a context is created, so the map never holds more than MAX_CONTEXTS.
function pruneContexts(keepSessionID) {
  if (conversationContexts.size <= MAX_CONTEXTS) return;
  for (const id of [...conversationContexts.keys()]) {
    if (conversationContexts.size <= MAX_CONTEXTS) break;
    if (id === keepSessionID || id === currentConversationId) continue;
    conversationContexts.delete(id);
  }
}

function getOrCreateContext(id, create = true) {
  let ctx = conversationContexts.get(id);
  if (!ctx && create) {
    ctx = newContext(id);
    conversationContexts.set(id, ctx);
    pruneContexts(id);
  }
  return ctx || null;
}

// --- lamp, clipboard --------------------------------------------------------------------

function setLamp(state) {
  const shell = LAMP[state] || 'connecting';
  document.documentElement.dataset.chatConnection = state;
  try {
    deps.Desktop?.setConnectionStatus?.(shell);
  } catch (err) {
    console.warn('[Chat] lamp update failed:', err);
  }
}

async function copyToClipboard(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall through to the textarea
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.left = '-9999px';
  ta.style.top = '-9999px';
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand('copy');
  } finally {
    ta.remove();
  }
}

// --- conversation switch ----------------------------------------------------------------

function storeOpened(id) {
  try {
    deps.AppState?.for(SIDEBAR_APP).workspace.set('openedSessionId', id);
  } catch (err) {
    console.warn('[Chat] could not store the open conversation:', err);
  }
}

function readOpened() {
  try {
    return deps.AppState?.for(SIDEBAR_APP).workspace.get('openedSessionId') || null;
  } catch {
    return null;
  }
}

async function fetchConversation(id) {
  const res = await fetchWithAuth(`${API_URL}/conversations/${encodeURIComponent(id)}`);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

function connectStream(sessionID) {
  const params = { token: auth.getToken() || '' };
  if (sessionID) params.sessionID = sessionID;
  sse.connect(params);
}

async function recordFor(id) {
  const listed = List.findConversation(id);
  if (listed) return listed;
  try {
    return await fetchConversation(id);
  } catch (err) {
    console.warn('[Chat] conversation record unavailable:', err);
    return null;
  }
}

async function switchConversation(id) {
  if (!id) return;
  // Any switch still loading its record is overtaken, even by one that changes nothing.
  const seq = ++switchSeq;
  // The one already open and shown: nothing to do (no second stream).
  if (id === currentConversationId && chatView && chatView.conversationID === id) return;
  const record = await recordFor(id);
  if (seq !== switchSeq) return;
  const previous = currentConversationId;
  const viewOpens = Boolean(chatView && chatView.container && record);
  // The chat view marks the conversation it leaves as read itself, once; only one it does not
  // show is marked here.
  if (previous && previous !== id && !(viewOpens && chatView.conversationID === previous)) patchReadCursor(previous);
  currentConversationId = id;
  List.clearSessionUnread(id);
  patchReadCursor(id);
  storeOpened(id);
  getOrCreateContext(id);
  List.setActiveItem(id);
  todoUI?.setSession(id);
  questionHandler?.setActiveSession?.(id);
  questionHandler?.restoreNormalInput?.();
  if (viewOpens) {
    const conv = { ...record };
    if (conv.kind === 'direct') {
      const peer = (conv.participants || []).find((p) => (p.userID || p.userId) !== auth.getUser()?.id);
      if (peer) conv._peerUserID = peer.userID || peer.userId;
    }
    await chatView.open(conv);
    if (seq !== switchSeq) return;
  }
  // The stream follows the open conversation; its `connected` starts the catch-up from the
  // cursor the history load just wrote.
  connectStream(id);
  pruneContexts(id);
  questionHandler?.showForSession?.(id);
}

// A blank agent conversation: no conversation is open until its first message creates one.
function createSession() {
  switchSeq += 1;
  currentConversationId = null;
  // The blank page has no conversation to tell about.
  collapseSessionInfo();
  bindSessionInfo(null);
  todoUI?.clear();
  List.setActiveItem(null);
  // No conversation's question belongs on the blank page.
  questionHandler?.setActiveSession?.(null);
  questionHandler?.restoreNormalInput?.();
  if (chatView && chatView.container) {
    chatView.close();
    chatView._renderHeader({ kind: 'ai', title: '新建会话' });
    chatView._configureInput({ kind: 'ai' });
    chatView.container.setAttribute('data-kind', 'ai');
    chatView.container.style.display = 'flex';
    chatView._loadInputHints();
    chatView.refs?.input?.focus();
  }
  connectStream(null);
}

async function loadCurrentSession() {
  try {
    const known = List.knownConversations();
    if (!known.length) {
      createSession();
      return;
    }
    const opened = readOpened();
    const target = opened && known.some((c) => c.id === opened) ? opened : known[0].id;
    await switchConversation(target);
  } catch (err) {
    console.warn('[Chat] could not reopen the last conversation:', err);
    createSession();
  }
}

async function onChatViewNewSession(sessionID) {
  currentConversationId = sessionID;
  storeOpened(sessionID);
  // The conversation is the active one from now: a question of its first turn is shown.
  questionHandler?.setActiveSession?.(sessionID);
  // The first message's echo can come on the stream before the view knows the conversation's
  // id; it is then recorded here as activity of some other conversation, yet never shown. The
  // context starts empty, so that the catch-up below renders that message (and so confirms the
  // optimistic bubble) instead of skipping it as already seen.
  conversationContexts.set(sessionID, newContext(sessionID));
  pruneContexts(sessionID);
  // The stream's activity may have listed it already, as another conversation with news.
  List.setActiveItem(sessionID);
  List.clearSessionUnread(sessionID);
  connectStream(sessionID);
  // The first message was published before the stream existed: fetch everything.
  await runCatchup(sessionID, { fromStart: true, alertOnFailure: false });
}

function patchReadCursor(id) {
  if (!id) return;
  fetchWithAuth(`${API_URL}/conversations/${encodeURIComponent(id)}/read`, { method: 'POST' })
    .then((res) => {
      if (res.ok) List.clearSessionUnread(id);
    })
    .catch(() => {});
}

// Marks `id` read after 2000 ms without a further call; a call for any conversation restarts
// the one timer.
function debounceReadCursor(id) {
  clearTimeout(readTimer);
  readTimerFor = id;
  readTimer = setTimeout(() => {
    readTimer = null;
    readTimerFor = null;
    patchReadCursor(id);
  }, READ_DEBOUNCE_MS);
}

function stopReadTimer() {
  clearTimeout(readTimer);
  readTimer = null;
  readTimerFor = null;
}

function sendMessage() {
  if (!chatView) return undefined;
  return chatView._send();
}

function showBanner(opts) {
  const handle = deps.notification?.showBanner?.(opts);
  if (handle && typeof handle.dismiss === 'function') banners.add(handle);
  return handle;
}

async function postConversation(body) {
  const res = await fetchWithAuth(`${API_URL}/conversations`, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const record = await res.json();
  if (!record || typeof record.id !== 'string' || !record.id) throw new Error('no conversation id');
  return record;
}

async function openCreated(record) {
  List.addConversationToTop(record);
  await switchConversation(record.id);
  return record.id;
}

// Creates (or gets) the direct chat with a member and opens it; resolves with its id, or null.
function startDirectChat(withUserID) {
  if (!withUserID || !auth.isLoggedIn()) return Promise.resolve(null);
  const key = String(withUserID);
  if (directChats.has(key)) return directChats.get(key);
  const pending = postConversation({ kind: 'direct', withUserID: key })
    .then(openCreated)
    .catch((err) => {
      console.error('[NewConv] startDirectChat failed:', err);
      return null;
    })
    .finally(() => directChats.delete(key));
  directChats.set(key, pending);
  return pending;
}

function createGroupChat(memberIDs) {
  if (!auth.isLoggedIn()) return Promise.resolve(null);
  return postConversation({ kind: 'group', memberIDs, title: '群聊' })
    .then(openCreated)
    .catch((err) => {
      console.error('[NewConv] createGroup failed:', err);
      return null;
    });
}

function showNewConversationDialog() {
  openNewConversationDialog({
    fetchWithAuth,
    apiUrl: API_URL,
    myId: () => auth.getUser()?.id || '',
    createSession,
    startDirectChat,
    createGroup: createGroupChat,
    showBanner,
  });
}

// Everything of a deleted conversation goes: its context, its cursor, its status and, when it
// was the one to reopen, that note.
function forgetConversation(id) {
  if (readTimerFor === id) stopReadTimer();
  conversationContexts.delete(id);
  conversationStatusMap.delete(id);
  Cursor.remove(id);
  if (readOpened() === id) storeOpened(null);
}

async function deleteSessionById(id) {
  if (!id || deleting.has(id)) return;
  if (!window.confirm('确定要删除此会话吗？')) return;
  deleting.add(id);
  try {
    const res = await fetchWithAuth(`${API_URL}/conversations/${encodeURIComponent(id)}`, { method: 'DELETE' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    List.removeConversation(id);
    forgetConversation(id);
    if (id === currentConversationId) {
      // The deleted conversation is neither marked read nor posted to again.
      currentConversationId = null;
      chatView?.close();
      const next = List.firstConversationId();
      if (next) await switchConversation(next);
      else createSession();
    }
  } catch (err) {
    console.error('[Session] Delete failed:', err);
    window.alert('删除失败: ' + ((err && err.message) || err));
  } finally {
    deleting.delete(id);
  }
}

// A plug-in app asks for a direct chat. Only the frame of a registered plug-in app may ask:
// any other window, the page itself included, is ignored.
function onWindowMessage(e) {
  const data = e.data;
  if (!data || typeof data !== 'object' || data.type !== 'orvel:start-chat') return;
  if (typeof data.userId !== 'string' || !data.userId) return;
  if (!e.source || e.source === window || typeof appIdOfSource !== 'function' || !appIdOfSource(e.source)) return;
  startDirectChat(data.userId);
}
window.addEventListener('message', onWindowMessage);

function registerFrameLookup(lookup) {
  appIdOfSource = typeof lookup === 'function' ? lookup : null;
}

// --- bridge stream ----------------------------------------------------------------------

function closeBridgeSSE() {
  if (!bridgeSSE) return;
  bridgeSSE.close();
  bridgeSSE = null;
  emitSSEEvent('bridge.disconnected', {});
}

function openBridgeSSE() {
  bridgeSSE = new SSEClient(`${API_URL}/events/bridge`, { tokenRefresher: refreshToken });
  bridgeSSE.on('connId', (data) => emitSSEEvent('connId', data));
  bridgeSSE.on('mcp.bridge.request', (data) => emitSSEEvent('mcp.bridge.request', data));
  bridgeSSE.on('disconnected', (data) => emitSSEEvent('bridge.disconnected', data));
  bridgeSSE.connect({ platform: 'desktop', token: auth.getToken() || '' });
}

// --- the chat view ----------------------------------------------------------------------

function setChatView(views) {
  const next = views || {};
  if (chatView && chatView !== next.chatView) chatView.destroy();
  chatView = next.chatView || null;
  imPresence = next.imPresence || null;
  const panel = document.getElementById('chat-panel');
  if (panel && chatView && !chatView.container) {
    chatView.mount(panel);
    for (const sel of ['.main-header', '.chat-container', '.input-area', '#conversation-info-panel']) {
      for (const n of panel.querySelectorAll(sel)) n.style.display = 'none';
    }
  }
  sse.setOnReconnect(() => List.renderConversationTree());
}

// The callbacks the page boot hands to initChatView.
const chatInstance = {
  getConversationContext: (id) => getOrCreateContext(id),
  // The view marks the open conversation read at every message it shows: those marks share
  // the one debounce timer, so a streaming answer costs one request. The conversation it
  // leaves is marked at once.
  patchReadCursor: (id) => (id && id === currentConversationId ? debounceReadCursor(id) : patchReadCursor(id)),
  prependNewConversation: (id, text) => List.prependNewConversation(id, text),
  onChatViewNewSession: (id) => onChatViewNewSession(id),
  onQuestionAsked: (q) => questionHandler?.handleQuestionAsked?.(q),
  openIMConversation: async (conv) => {
    if (!chatView) return;
    await chatView.open(conv);
    currentConversationId = conv.id;
  },
  refreshConversationList: () => List.renderConversationTree(),
};

// --- start-up and reset -----------------------------------------------------------------

function updateNavVisibility() {
  const icon = document.getElementById('desktop-icon-user-mgmt');
  if (icon) icon.style.display = auth.isAdmin() || auth.isSuperAdmin() ? '' : 'none';
  updateMobileAdminVisibility();
  try {
    deps.Desktop?.refreshVisibility?.();
  } catch (err) {
    console.warn('[Chat] refreshVisibility failed:', err);
  }
  List.updateFeedbackTabs(auth.isSuperAdmin());
}

const streamHost = {
  getCurrentId: () => currentConversationId,
  getContext: (id, create) => getOrCreateContext(id, create),
  getChatView: () => chatView,
  statusMap: conversationStatusMap,
  contexts: conversationContexts,
  fetchWithAuth,
  apiUrl,
  sse,
  auth,
  patchReadCursor,
  debounceReadCursor,
  switchConversation: (id) => switchConversation(id),
  setLamp,
  forceLogout: (reason) => auth.forceLogout(reason),
  setTodos: (todos) => todoUI?.updateTodos(todos),
  friends: {
    'im.link-requested': (p) => Friends.onFriendLinkRequested(p),
    'im.link-updated': (p) => Friends.onFriendLinkUpdated(p),
    'im.link-removed': (p) => Friends.onFriendLinkRemoved(p),
  },
  list: {
    handleConversationActivity: List.handleConversationActivity,
    updateConversationStatusDot: List.updateConversationStatusDot,
    updateTitle: List.updateTitle,
    updateActiveApps: List.updateActiveApps,
  },
};

// Collaborators are read at call time, since they load after the module.
Object.defineProperties(streamHost, {
  notification: { get: () => deps.notification },
  connectionAlert: { get: () => deps.connectionAlert },
  status: { get: () => deps.status },
  questions: { get: () => questionHandler },
  account: { get: () => deps.account },
});

initStreamRouting(streamHost);
List.initConversationList({
  fetchWithAuth,
  apiUrl,
  getCurrentId: () => currentConversationId,
  statusMap: conversationStatusMap,
  auth,
  myId: () => auth.getUser()?.id || '',
  onSelect: (id) => switchConversation(id).catch((err) => console.error('[Chat] switch failed:', err)),
});

async function initChat() {
  await loadDeps();
  List.resetListState();
  registerOsCore({
    fetchWithAuth: authFetch,
    auth,
    API_URL,
    renderer,
    notification: deps.notification || {},
    getCurrentSessionId: () => currentConversationId,
    copyToClipboard,
    switchSession: (id) => switchConversation(id),
  });
  // The plan panel lives on the plan area of this sign-in's chat view.
  todoUI = new TodoUI(chatView?.container?.querySelector('.im-todo-container') || null);
  if (isDesktopHost) {
    closeBridgeSSE();
    openBridgeSSE();
  }
  if (!handlersRegistered) {
    registerStreamHandlers(sse);
    handlersRegistered = true;
  }
  if (!appInitialized) {
    appInitialized = true;
    initSessionInfo();
    try {
      deps.Desktop?.init?.();
      for (const w of [
        { id: 'win-user', title: '账户', dockIcon: 'ri-user-3-line', dockClass: 'dock-user' },
        { id: 'win-appstore', title: '应用中心', dockIcon: 'ri-store-3-fill', dockClass: 'dock-appstore' },
        { id: 'win-workspace', title: '工作区', dockIcon: 'ri-layout-column-line', dockClass: 'dock-workspace' },
      ]) deps.Desktop?.registerWindow?.(w);
    } catch (err) {
      console.warn('[Chat] window shell set-up failed:', err);
    }
    if (window.FilePreview && typeof window.FilePreview.injectFetch === 'function') {
      window.FilePreview.injectFetch(fetchWithAuth);
      window.FilePreview.injectAuth?.(() => auth.getToken());
      window.FilePreview.injectMarkdown?.((text) => renderer.markdown(text));
    }
    setupWorkspaceLinksProxy();
    setupFilePreviewProxy();
    initConversationMenu(document.getElementById('conversation-list'), (id) => deleteSessionById(id));
    document.getElementById('btn-new-session')?.addEventListener('click', () => showNewConversationDialog());
    document.getElementById('btn-changelog')?.addEventListener('click', () => showChangelog());
    initCardImport(document.getElementById('chat-panel'), { fetchWithAuth, apiUrl: API_URL, showBanner });
  }
  Friends.initSidebarTabs({
    fetchWithAuth,
    apiUrl: API_URL,
    myId: () => auth.getUser()?.id || '',
    startDirectChat,
    showBanner,
  });
  try {
    deps.account?.updateAuthUI?.();
  } catch (err) {
    console.warn('[Chat] account window refresh failed:', err);
  }
  updateNavVisibility();
  if (window.innerWidth <= 768) {
    setupMobileTabBar();
    for (const btn of document.querySelectorAll('.panel-close-btn.mobile-only')) {
      if (btn.dataset.mobileBound) continue;
      btn.dataset.mobileBound = '1';
      btn.addEventListener('click', goToChat);
    }
  }
  setLamp('connecting');
  if (pluginLoader) Promise.resolve().then(pluginLoader).catch(() => {});
  List.initConversationDivider();
  await List.loadConversations();
  await loadCurrentSession();
  // A member who signs in with the friends tab showing sees their own friends there.
  if (Friends.isFriendsTabActive()) Friends.loadFriendList();
  checkAndShowChangelog();
  const screen = document.getElementById('app-loading-screen');
  if (screen && !screen.classList.contains('fade-out')) {
    screen.classList.add('fade-out');
    setTimeout(() => screen.remove(), LOADING_FADE_MS);
  }
}

function resetChatState() {
  switchSeq += 1;
  currentConversationId = null;
  List.resetListState();
  List.renderConversationTree();
  conversationStatusMap.clear();
  conversationContexts.clear();
  // The next member starts with the whole list, not with this member's filter.
  List.resetFeedbackFilter();
  stopReadTimer();
  Cursor.clear();
  sse.close();
  // Nothing the member had open stays for the next one: the dialog (a late search answer
  // renders nothing), the menu, the release notes, the friends tab's content, the plan and
  // the banners shown for them.
  closeNewConversationDialog();
  closeConversationMenu();
  closeChangelog();
  Friends.resetFriends();
  todoUI?.clear();
  for (const b of banners) b.dismiss();
  banners.clear();
  // A chat asked for by this member answers nobody (its request belongs to their sign-in);
  // the next member's request for the same peer must not join it.
  directChats.clear();
  collapseSessionInfo();
  bindSessionInfo(null);
}

function registerPluginPanelLoader(loader) {
  pluginLoader = loader;
}

function getSseClient() {
  return sse;
}
function getFetchWithAuth() {
  return fetchWithAuth;
}
function getApiUrl() {
  return API_URL;
}

export {
  auth,
  MAX_CONTEXTS,
  initChat,
  setChatView,
  resetChatState,
  closeBridgeSSE,
  registerPluginPanelLoader,
  registerPluginSseEvents,
  getSseClient,
  getFetchWithAuth,
  getApiUrl,
  updateNavVisibility,
  chatInstance,
  getOrCreateContext,
  pruneContexts,
  switchConversation,
  createSession,
  copyToClipboard,
  patchReadCursor,
  debounceReadCursor,
  sendMessage,
  startDirectChat,
  deleteSessionById,
  showNewConversationDialog,
  registerFrameLookup,
};
