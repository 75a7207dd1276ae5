// The chat view: the one view of the chat column that shows the open conversation, whatever
// its kind (the agent "ai", a "direct" chat, a "group" chat). The conversation controller
// mounts it once per sign-in and calls open/close on every switch; the view loads and renders
// history itself and subscribes to the session stream for what it renders live.

import { renderShareCardHTML } from '../render.js';
import { copyToClipboard } from '../os-core.js';
import { pageLocale } from '../platform.js';
import { onNextFrame } from '../next-frame.js';
import { buildViewDom, RING_CIRCUMFERENCE } from './im-view-dom.js';
import { setSessionID as bindSessionInfo, togglePanel as toggleSessionInfo } from '../conversation-info.js';
import { HistoryMethods, HISTORY_TURNS, newestTurns, RENDERABLE_TYPES, isMessageItem, isPendingQuestion, flattenItem } from './im-history.js';
import { LiveMethods } from './im-live.js';
import { SendMethods } from './im-send.js';

const SKIP_TYPES = ['compaction'];
const SCROLLED_UP_PX = 80;
const HINT_ROTATE_MS = 15000;
const HINT_ITEM_PX = 20;
const COPIED_ID_MS = 1000;
const CONTEXT_WARN = 70;
const CONTEXT_DANGER = 90;

// Stream events of the open conversation are applied once per animation frame, in arrival
// order, for at most this long a frame; the rest waits for the next one.
const STREAM_FRAME_MS = 24;
// And at most this many new messages a frame: laying out a row costs the page more than
// building it, and a frame's rows are laid out in that frame.
const STREAM_FRAME_ROWS = 40;

// Updates of one part that follow each other fold into the last one: it carries the whole
// state of the part.
function partFoldKey(data) {
  const part = data && typeof data === 'object' && data.data && typeof data.data === 'object' ? data.data : data;
  if (!part || typeof part !== 'object' || !part.id) return null;
  return `${part.sessionID || part.conversationID || ''}\u0000${part.messageID || ''}\u0000${part.id}`;
}

// The conversation a stream event is about, when it names one.
function streamConversationOf(data) {
  const d = data && typeof data === 'object' && data.data && typeof data.data === 'object' ? data.data : data;
  if (!d || typeof d !== 'object') return null;
  for (const x of [d, d.message, d.info]) {
    const id = x && typeof x === 'object' && (x.sessionID || x.conversationID);
    if (id) return id;
  }
  return null;
}

// The stream events the view renders for the open conversation, and the method of each.
const STREAM_HANDLERS = {
  'part-updated': '_onPartUpdated',
  'message-completed': '_onMessageCompleted',
  'suggestion-ready': '_onSuggestionReady',
  'message-created': '_onMessageCreated',
  'session-status': '_onSessionStatus',
  'im.message-revoked': '_onMessageRevoked',
  'im.typing': '_onTyping',
  'conversation.updated': '_onConversationUpdated',
};

function shuffle(list) {
  const a = list.slice();
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

function show(node, visible, display = '') {
  if (node) node.style.display = visible ? display : 'none';
}

function participantId(p) {
  return p && (p.userID || p.userId);
}

class ChatView {
  constructor(options = {}) {
    this.render = options.render;
    this.sseClient = options.sseClient || null;
    this.fetchWithAuth = options.fetchWithAuth || null;
    this.apiUrl = options.apiUrl || '';
    this.myId = options.myId || '';
    this.presence = options.presence || null;
    this.callbacks = options.callbacks || {};

    this.conversation = null;
    this.conversationID = null;
    this.container = null;
    this.listEl = null;
    this.refs = null;

    this.messageMap = new Map();
    this.pendingByClientId = new Map();
    // Sends that got no answer, by client id: {row, message, send, note, errorRow}.
    this.failedByClientId = new Map();
    // Own messages whose echo came while a send was pending, id to text.
    this.echoedFirst = new Map();
    this.replyTarget = null;
    this.mentionSelector = null;
    this.cardParts = new Map();
    this.typingTimer = null;
    this.shareCards = new Map();
    this.shareCardSeq = 0;
    this.pendingFiles = [];
    this.lastSendReplyTo = null;

    this._batchRafId = null;
    this._historyDoneRafId = null;
    this._bottomLock = null;
    this._resetTurnState();

    this.hasOlderMessages = false;
    this.oldestTurnId = null;
    this.isLoadingOlder = false;
    this._topSentinel = null;
    this._pagingObserver = null;

    this._unsubscribers = [];
    this.contextLimit = null;
    this._limitRequest = null;
    this._lastTokenTotal = null;
    this.isScrolledUp = false;
    // Where the list was and how high its content at its last scroll event (see the scroll
    // listener).
    this._lastScroll = { top: 0 };

    this._hints = [];
    this._hintIndex = 0;
    this._hintTimer = null;
    this._hintGhost = null;
    this._hintTrack = null;

    this._channelLocked = false;
    this._catchingUp = false;
    this._heldEvents = [];
    // Stream events waiting for the next frame: {method, data, key}, applied from `_streamAt`.
    this._streamQueue = [];
    this._streamAt = 0;
    this._streamScheduled = null;
    // While stream events are applied, their scrolls are gathered into one, made at the frame.
    this._gathering = false;
    this._streamScroll = null;
    this._streamFrameUsed = false;
    this._streamWaiters = [];
    // Every open and close moves this on; answers that arrive for an earlier one are dropped.
    this._openSeq = 0;
  }

  // --- mounting -------------------------------------------------------------------------

  mount(parentEl) {
    const { root, refs } = buildViewDom();
    this.container = root;
    this.refs = refs;
    this.listEl = refs.list;
    parentEl.appendChild(root);
    this._bindUiEvents();
    this._subscribeStream();
  }

  _bindUiEvents() {
    const { backBtn, list, siToggle } = this.refs;
    siToggle.addEventListener('click', () => {
      bindSessionInfo(this.conversationID);
      toggleSessionInfo();
    });
    backBtn.addEventListener('click', () => {
      const root = this.container;
      this.close();
      root?.dispatchEvent(new CustomEvent('chatview-closed', { bubbles: true }));
    });
    list.addEventListener('click', (ev) => this._onShareCardImportClick(ev));
    this._bindInputBar();
    list.addEventListener(
      'scroll',
      () => {
        // A scroll the browser made because the list changed size (a clamp, or the reset of a
        // list that was hidden) is not the member's: the place they had is restored below.
        if (!this._sizeUnchanged(list)) return;
        // Only the member moving the list up marks it as scrolled up. A smooth scroll to the
        // bottom passes through places far from the bottom while an answer grows below it:
        // read as the member's, it would stop the list from following the answer. The list
        // keeps no anchor, so content that shrinks moves it up only by clamping it to its
        // bottom, which is not away from it; a member's move up that comes with content
        // shrinking (a group laid out smaller than its guess) is still the member's.
        const top = list.scrollTop;
        const height = list.scrollHeight;
        const movedUp = top < this._lastScroll.top;
        this._lastScroll = { top };
        const away = height - top - list.clientHeight > SCROLLED_UP_PX;
        this.isScrolledUp = away && (movedUp || this.isScrolledUp);
        this._rememberPlace();
      },
      { passive: true },
    );
    this._keepPlaceOnResize(list);
  }

  _sizeUnchanged(list) {
    const size = this._listSize;
    return !size || (size.width === list.clientWidth && size.height === list.clientHeight);
  }

  // The row at the top of the list and how far below the list's top edge it starts, so that
  // a change of the list's size (a display mode switch, a resized window, the divider) can
  // bring the member back to what they were reading.
  _rememberPlace() {
    const list = this.listEl;
    if (!list || !list.clientHeight) return;
    if (!this.isScrolledUp) {
      this._place = null;
      return;
    }
    const top = list.getBoundingClientRect().top;
    const rows = list.querySelectorAll('[data-message-id]');
    for (const row of rows) {
      const r = row.getBoundingClientRect();
      if (r.height && r.bottom > top) {
        this._place = { row, offset: r.top - top };
        return;
      }
    }
    this._place = null;
  }

  // Rows rewrap when the list's width changes, which moves everything under a fixed scroll
  // offset: a list that was at its newest message goes back to it, a scrolled one puts the
  // row it showed at the top back where it was.
  _keepPlaceOnResize(list) {
    if (typeof ResizeObserver === 'undefined') return;
    this._listSize = { width: list.clientWidth, height: list.clientHeight };
    this._placeObserver = new ResizeObserver(() => {
      if (!list.clientHeight) return;
      if (this._sizeUnchanged(list)) return;
      this._listSize = { width: list.clientWidth, height: list.clientHeight };
      const place = this._place;
      if (!this.isScrolledUp || !place || !place.row.isConnected) {
        if (!this.isScrolledUp) list.scrollTop = list.scrollHeight;
        return;
      }
      list.scrollTop += place.row.getBoundingClientRect().top - list.getBoundingClientRect().top - place.offset;
    });
    this._placeObserver.observe(list);
  }

  destroy() {
    this._openSeq += 1;
    this._unsubscribeStream();
    this._dropStream();
    this._stopHintRotation();
    this._teardownTopSentinel();
    this._cancelHistoryRender();
    this._destroyMentionSelector();
    this._rowMenu?.dispose();
    this._rowMenu = null;
    this._placeObserver?.disconnect();
    this._placeObserver = null;
    this._place = null;
    this.container?.remove();
    this.container = null;
    this.listEl = null;
  }

  // One handler per event type at any time: the earlier ones are dropped first. While the
  // controller catches the conversation up, events are held and replayed once the caught-up
  // messages are shown: rendered before them, a live event would be overtaken by an older
  // snapshot of the same turn.
  _subscribeStream() {
    this._unsubscribeStream();
    if (!this.sseClient || typeof this.sseClient.on !== 'function') return;
    for (const [type, method] of Object.entries(STREAM_HANDLERS)) {
      const off = this.sseClient.on(type, (data) => {
        if (this._catchingUp) this._heldEvents.push({ method, data });
        else this._queueStreamEvent(method, data);
      });
      if (typeof off === 'function') this._unsubscribers.push(off);
    }
  }

  // The first stream event after a frame is applied at once; those that follow it before
  // the next frame wait for it and are applied together, in arrival order.
  _queueStreamEvent(method, data) {
    const queue = this._streamQueue;
    // An event of another conversation changes nothing here: it is passed on as it comes.
    const about = streamConversationOf(data);
    if (about && about !== this.conversationID) {
      this._runStreamEvent(method, data);
      return;
    }
    if (!this._streamFrameUsed && this._streamAt >= queue.length) {
      this._streamFrameUsed = true;
      this._scheduleStream();
      const was = this._gathering;
      this._gathering = true;
      try {
        this._packRows();
        this._runStreamEvent(method, data);
      } finally {
        this._gathering = was;
      }
      return;
    }
    const key = method === '_onPartUpdated' ? partFoldKey(data) : null;
    const last = queue.length > this._streamAt ? queue[queue.length - 1] : null;
    if (key && last && last.key === key) last.data = data;
    else queue.push({ method, data, key });
    this._scheduleStream();
  }

  _runStreamEvent(method, data) {
    try {
      this._completeHistoryRender();
      if (typeof this[method] === 'function') this[method](data);
    } catch (err) {
      console.error(`[ChatView] ${method} failed:`, err);
    }
  }

  _scheduleStream() {
    // A page that draws no frames (hidden) still applies them, on a timer.
    if (this._streamScheduled === null) this._streamScheduled = onNextFrame(() => this._applyStreamFrame());
  }

  _cancelStreamFrame() {
    if (this._streamScheduled !== null) this._streamScheduled();
    this._streamScheduled = null;
  }

  _applyStreamFrame() {
    this._cancelStreamFrame();
    // Rows are packed before anything new is drawn, while the last frame's layout still
    // holds: their heights are read from it, not from a layout made for the purpose.
    this._packRows();
    const waiting = this._streamAt < this._streamQueue.length;
    this._applyStream(STREAM_FRAME_MS);
    this._flushStreamScroll();
    // A frame that applied a batch counts as used: the next event waits for the next frame.
    this._streamFrameUsed = waiting;
    if (waiting) this._scheduleStream();
    this._settleStreamWaiters();
  }

  // Applies queued events for up to `budget` ms and STREAM_FRAME_ROWS new messages (all of
  // them for Infinity); their scrolls are gathered into one decision.
  _applyStream(budget) {
    const queue = this._streamQueue;
    if (this._streamAt >= queue.length) return;
    const started = performance.now();
    const rows = budget === Infinity ? Infinity : STREAM_FRAME_ROWS;
    let built = 0;
    const was = this._gathering;
    this._gathering = true;
    try {
      while (this._streamAt < queue.length) {
        const { method, data } = queue[this._streamAt];
        if (method === '_onMessageCreated' && built >= rows) break;
        queue[this._streamAt] = null;
        this._streamAt += 1;
        if (method === '_onMessageCreated') built += 1;
        this._runStreamEvent(method, data);
        if (performance.now() - started >= budget) break;
      }
    } finally {
      this._gathering = was;
      if (this._streamAt >= queue.length) {
        this._streamQueue = [];
        this._streamAt = 0;
      }
    }
  }

  _flushStreamScroll() {
    const scroll = this._streamScroll;
    this._streamScroll = null;
    if (scroll) this._scrollToBottom(scroll.force, scroll.behavior);
  }

  // Applies what is queued now: what comes next (a catch-up's snapshot) must find it in place.
  _drainStream() {
    this._applyStream(Infinity);
    this._packRows();
    this._flushStreamScroll();
    this._settleStreamWaiters();
  }

  _dropStream() {
    this._cancelStreamFrame();
    this._streamQueue = [];
    this._streamAt = 0;
    this._streamScroll = null;
    this._streamFrameUsed = false;
    this._settleStreamWaiters();
  }

  // Resolves once no stream event waits to be applied.
  whenStreamApplied() {
    if (this._streamAt >= this._streamQueue.length) return Promise.resolve();
    return new Promise((resolve) => this._streamWaiters.push(resolve));
  }

  _settleStreamWaiters() {
    if (this._streamAt < this._streamQueue.length || !this._streamWaiters.length) return;
    for (const resolve of this._streamWaiters.splice(0)) resolve();
  }

  _unsubscribeStream() {
    for (const off of this._unsubscribers.splice(0)) {
      try {
        off();
      } catch (err) {
        console.warn('[ChatView] unsubscribe failed:', err);
      }
    }
  }

  // --- backend --------------------------------------------------------------------------

  // Every backend call of the view. The body is parsed as JSON (text that is not JSON comes
  // back as the string); an answer that is not OK is a failure, never data.
  async _request(path, init) {
    const url = this.apiUrl + path;
    const res = this.fetchWithAuth ? await this.fetchWithAuth(url, init) : await fetch(url, init);
    const text = await res.text();
    let body = text;
    try {
      body = JSON.parse(text);
    } catch {
      // not JSON: keep the text
    }
    if (!res.ok) {
      const message = (body && typeof body === 'object' && body.error) || `HTTP ${res.status}`;
      const err = new Error(message);
      err.status = res.status;
      err.body = body;
      throw err;
    }
    return body;
  }

  _context() {
    if (!this.conversationID || typeof this.callbacks.getContext !== 'function') return null;
    return this.callbacks.getContext(this.conversationID) || null;
  }

  _isAgentConversation() {
    return !this.conversation || this.conversation.kind === 'ai';
  }

  // The row of a message, looked up inside this view's list only.
  _findRow(messageID) {
    if (!this.listEl) return null;
    return this.listEl.querySelector('#' + CSS.escape(`msg-${messageID}`));
  }

  _shareCardHTML(card, cardId) {
    return renderShareCardHTML(card, cardId);
  }

  // --- open and close -------------------------------------------------------------------

  async open(conversation) {
    const conv = conversation || {};
    if (this.conversationID && this.conversationID !== conv.id) this.callbacks.onReadCursor?.(this.conversationID);
    const seq = ++this._openSeq;
    this.conversation = conv;
    this.conversationID = conv.id ?? null;
    this.container.setAttribute('data-kind', conv.kind || '');
    bindSessionInfo(this.conversationID);
    this._clear();
    this._renderHeader(conv);
    this._configureInput(conv);
    show(this.refs.backBtn, conv.kind !== 'ai');

    this._destroyMentionSelector();
    if (conv.kind === 'direct' || conv.kind === 'group') this._createMentionSelector(seq);

    this._subscribeStream();

    const ctx = this._context();
    if (ctx && ctx.historyLoaded && ctx.messageMap && ctx.messageMap.size) {
      this._openFromContext(ctx);
    } else {
      await this._loadHistory(conv, seq);
      if (seq !== this._openSeq) return;
    }

    if (conv.kind === 'ai') {
      this._checkChannelLock(seq);
      if (this.contextLimit === null) this._fetchContextLimit();
      this._loadInputHints();
    } else {
      this._removeChannelLock();
      this._hideInputHints();
    }
    this.container.style.display = 'flex';
  }

  // Renders what the controller's context holds; only a context filled by a history load is
  // complete enough for that (one that only saw a live message would show just that one).
  _openFromContext(ctx) {
    const items = [...ctx.messageMap.values()];
    // Ids sort in time order; a catch-up may have added older messages after newer live ones.
    const messages = items.filter(isMessageItem).map(flattenItem).filter(Boolean);
    messages.sort((a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0));
    for (const m of messages) if (m.id !== undefined && m.id !== null) this.messageMap.set(m.id, m);
    if (!this._isAgentConversation()) {
      // A member chat reads as its history load renders it: one bubble per message.
      for (const m of messages) this._renderBubble(m);
      this._scrollToBottom(true, 'auto');
      return;
    }
    this.hasOlderMessages = Boolean(ctx.hasOlderMessages);
    this.oldestTurnId = ctx.oldestTurnId || null;
    // Only the newest turns are drawn, as when the conversation was first opened; the older
    // ones come in from the top as the member scrolls up. Drawn whole, a conversation held
    // since the page loaded costs the page more with every turn it gains.
    const newest = newestTurns(messages, HISTORY_TURNS);
    if (newest) {
      this.hasOlderMessages = true;
      this.oldestTurnId = newest.oldestTurnId;
    }
    this._renderHistory(newest ? newest.messages : messages, () => {
      if (this.hasOlderMessages) this._setupTopSentinel();
    });
    if (ctx.lastTokens !== undefined && ctx.lastTokens !== null) this._updateContextRing(ctx.lastTokens);
    for (const item of items) if (isPendingQuestion(item)) this.callbacks.onQuestionAsked?.(item);
  }

  close() {
    this._openSeq += 1;
    this.conversation = null;
    this.conversationID = null;
    // Nothing of the closed conversation stays: neither the live events held for its
    // catch-up nor an input switched off while it caught up (a blank conversation opened
    // meanwhile must take the member's typing at once).
    this._heldEvents = [];
    this._dropStream();
    if (this._catchingUp) this._setCatchingUpUI(false);
    if (this.container) this.container.style.display = 'none';
    this._clear();
    this._stopHintRotation();
  }

  _resetTurnState() {
    this.stepCounter = 0;
    this.currentGroupEl = null;
    this.currentGroupId = null;
    this.streamingWrapper = null;
    this.replyBody = null;
    this.finishBuffer = new Map();
    this.historyFinishParts = [];
    this.pendingSuggestion = null;
    this.messageStates = new Map();
  }

  _clear() {
    this._dropStream();
    if (!this.refs) return;
    this.listEl.replaceChildren();
    this._dropTextUpdates();
    // The record of the rows shown goes with them: kept, it would hold every row the view has
    // shown since the page loaded, of every conversation, with all their content.
    this._liveRows?.clear();
    this._lastPack = null;
    this.messageMap.clear();
    this.pendingByClientId.clear();
    this.failedByClientId.clear();
    this.echoedFirst.clear();
    this.replyTarget = null;
    this.refs.replyContent.textContent = '';
    show(this.refs.replyBar, false);
    this.mentionSelector?.clearMentions?.();
    this.cardParts.clear();
    this.shareCards.clear();
    this._resetTurnState();
    this._cancelHistoryRender();
    this.hasOlderMessages = false;
    this.oldestTurnId = null;
    this.isLoadingOlder = false;
    this._teardownTopSentinel();
    this.pendingFiles = [];
    this.refs.attachmentPreview.replaceChildren();
    show(this.refs.attachmentPreview, false);
    this._resetContextRing();
    this.render.resetTimeSeparator();
    this.isScrolledUp = false;
    this._lastScroll = { top: 0 };
  }

  _createMentionSelector(seq) {
    import('./mention-selector.js')
      .then(({ MentionSelector }) => {
        if (seq !== this._openSeq || typeof MentionSelector !== 'function') return;
        this.mentionSelector = new MentionSelector(this.refs.input, {
          fetchWithAuth: this.fetchWithAuth,
          apiUrl: this.apiUrl,
          conversationID: this.conversationID,
        });
      })
      .catch(() => {
        // The mention selector is optional: members can still type names by hand.
      });
  }

  _destroyMentionSelector() {
    this.mentionSelector?.destroy?.();
    this.mentionSelector = null;
  }

  // --- header ---------------------------------------------------------------------------

  _renderHeader(conversation) {
    const conv = conversation || {};
    const { title, subtitle, ringWrapper, siToggle, stopBtn } = this.refs;
    subtitle.onclick = null;
    subtitle.title = '';
    subtitle.className = 'im-chat-subtitle';
    subtitle.style.cursor = '';

    if (conv.kind === 'ai') {
      title.textContent = conv.title || '当前会话';
      const id = conv.id ? String(conv.id) : '';
      const short = id ? `${id.slice(0, 4)}...${id.slice(-4)}` : '';
      subtitle.textContent = short;
      if (id) {
        subtitle.style.cursor = 'pointer';
        subtitle.title = '点击复制会话 ID';
        subtitle.onclick = async () => {
          try {
            await copyToClipboard(id);
          } catch {
            return;
          }
          const seq = this._openSeq;
          subtitle.textContent = '已复制';
          setTimeout(() => {
            if (seq === this._openSeq && subtitle.textContent === '已复制') subtitle.textContent = short;
          }, COPIED_ID_MS);
        };
      }
      show(ringWrapper, true);
      show(siToggle, true);
      show(stopBtn, false);
      return;
    }

    show(ringWrapper, false);
    show(siToggle, false);
    show(stopBtn, false);
    if (conv.kind === 'group') {
      title.textContent = conv.title || '群聊';
      subtitle.textContent = `${Array.isArray(conv.participants) ? conv.participants.length : ''} 人`;
      return;
    }
    const peer = (conv.participants || []).find((p) => participantId(p) && participantId(p) !== this.myId);
    title.textContent = conv.title || (peer && peer.displayName) || '聊天';
    const online = Boolean(conv._peerUserID && this.presence && this.presence.isOnline(conv._peerUserID));
    subtitle.textContent = online ? '在线' : '';
    if (online) subtitle.classList.add('online');
  }

  _configureInput(conversation) {
    const agent = (conversation || {}).kind === 'ai';
    const { attachBtn, todo, shareBtn, typing, replyBar } = this.refs;
    show(attachBtn, agent);
    show(todo, agent);
    show(shareBtn, !agent);
    if (!agent) {
      show(typing, false);
      show(replyBar, false);
    }
  }

  // --- context ring ---------------------------------------------------------------------

  _fetchContextLimit() {
    if (this._limitRequest) return this._limitRequest;
    this._limitRequest = this._request('/provider/model')
      .then((info) => {
        if (!info || typeof info.context !== 'number' || !(info.context > 0)) return;
        this.contextLimit = info.context;
        if (this.refs && this._isAgentConversation()) show(this.refs.ringWrapper, true);
        // Tokens seen before the limit was known are shown now.
        if (this._lastTokenTotal !== null) this._updateContextRing(this._lastTokenTotal);
      })
      .catch((err) => {
        console.warn('[ChatView] Failed to fetch model info:', err);
        this._limitRequest = null;
      });
    return this._limitRequest;
  }

  _updateContextRing(total) {
    const t = Number(total);
    if (!Number.isFinite(t)) return;
    this._lastTokenTotal = t;
    if (!this.refs || !this.contextLimit) return;
    const { ringProgress, ringWrapper } = this.refs;
    const usage = Math.min(100, Math.round((t / this.contextLimit) * 100));
    ringProgress.setAttribute('stroke-dashoffset', String(RING_CIRCUMFERENCE * (1 - usage / 100)));
    ringWrapper.classList.remove('context-warn', 'context-danger');
    if (usage >= CONTEXT_DANGER) ringWrapper.classList.add('context-danger');
    else if (usage >= CONTEXT_WARN) ringWrapper.classList.add('context-warn');
    ringWrapper.setAttribute('data-tooltip', `${t.toLocaleString(pageLocale)} / ${this.contextLimit.toLocaleString(pageLocale)}`);
  }

  _resetContextRing() {
    this._lastTokenTotal = null;
    if (!this.refs) return;
    const { ringProgress, ringWrapper } = this.refs;
    ringProgress.setAttribute('stroke-dashoffset', String(RING_CIRCUMFERENCE));
    ringWrapper.classList.remove('context-warn', 'context-danger');
    ringWrapper.removeAttribute('data-tooltip');
  }

  // --- channel lock ---------------------------------------------------------------------

  async _checkChannelLock(seq = this._openSeq) {
    this._removeChannelLock();
    const id = this.conversationID;
    if (!id) return;
    try {
      const answer = await this._request(`/conversations/${encodeURIComponent(id)}/binding`);
      if (seq !== this._openSeq) return;
      const bindings = (Array.isArray(answer) ? answer : []).filter(Boolean);
      const external = bindings.filter((b) => b.channel !== 'web');
      if (external.length && !bindings.some((b) => b.channel === 'web')) this._applyChannelLock(external[0].channel || 'external');
    } catch {
      // The lock is a courtesy: without an answer the input stays usable.
      if (seq === this._openSeq) this._removeChannelLock();
    }
  }

  _applyChannelLock(channel) {
    const { inputArea, attachBtn } = this.refs;
    this._channelLocked = true;
    this._syncInputEnabled();
    show(attachBtn, false);
    const overlay = document.createElement('div');
    overlay.className = 'input-disabled-overlay';
    const lockIcon = document.createElement('i');
    lockIcon.className = 'ri-lock-line';
    const name = document.createElement('b');
    name.textContent = String(channel);
    overlay.append(lockIcon, document.createTextNode(' 此会话由 '), name, document.createTextNode(' 渠道管理'));
    inputArea.appendChild(overlay);
  }

  _removeChannelLock() {
    if (!this.refs) return;
    this.refs.inputArea.querySelector('.input-disabled-overlay')?.remove();
    this._channelLocked = false;
    this._syncInputEnabled();
  }

  // The input is off while a channel manages the conversation or while it catches up.
  _syncInputEnabled() {
    const off = this._channelLocked || this._catchingUp;
    this.refs.input.disabled = off;
    this.refs.sendBtn.disabled = off;
  }

  // What arrived before a catch-up is applied before its snapshot; what it held goes through
  // the frame queue after it, in arrival order.
  _setCatchingUpUI(active) {
    if (!this.refs) return;
    if (active) this._drainStream();
    this._catchingUp = Boolean(active);
    this._syncInputEnabled();
    this.refs.input.placeholder = active ? '正在同步消息，请稍候…' : '';
    if (active) {
      if (this._hintGhost) show(this._hintGhost, false);
      this._stopHintRotation();
      return;
    }
    this._showHintGhost();
    for (const { method, data } of this._heldEvents.splice(0)) this._queueStreamEvent(method, data);
  }

  // --- input hints ----------------------------------------------------------------------

  _ensureHintGhost() {
    if (this._hintGhost) return;
    const { inputWrapper, input } = this.refs;
    if (getComputedStyle(inputWrapper).position === 'static') inputWrapper.style.position = 'relative';
    const ghost = document.createElement('div');
    ghost.className = 'input-hints-ghost';
    ghost.style.display = 'none';
    const track = document.createElement('div');
    track.className = 'input-hints-track';
    ghost.appendChild(track);
    inputWrapper.appendChild(ghost);
    this._hintGhost = ghost;
    this._hintTrack = track;
    input.addEventListener('focus', () => {
      show(this._hintGhost, false);
      this._stopHintRotation();
    });
    input.addEventListener('blur', () => {
      this._showHintGhost();
    });
  }

  async _loadInputHints() {
    if (!this.refs) return;
    this._ensureHintGhost();
    const seq = this._openSeq;
    let hints = [];
    try {
      const answer = await this._request('/config/input-hints');
      if (Array.isArray(answer)) hints = answer.filter((h) => typeof h === 'string' && h);
    } catch {
      hints = [];
    }
    // Another conversation (perhaps a member chat) was opened meanwhile.
    if (seq !== this._openSeq || !this.refs) return;
    this._stopHintRotation();
    if (!hints.length) {
      this._hints = [];
      show(this._hintGhost, false);
      return;
    }
    this._hints = shuffle(hints);
    this._hintIndex = 0;
    this._hintTrack.replaceChildren(
      ...this._hints.map((h) => {
        const item = document.createElement('div');
        item.className = 'input-hints-item';
        item.textContent = '试试这样说：' + h;
        return item;
      }),
    );
    this._hintTrack.style.transform = 'translateY(0)';
    this._showHintGhost();
  }

  // The hints stand in the empty input's place, except while a catch-up has its own text
  // there (the two would be drawn over each other).
  _showHintGhost() {
    const input = this.refs && this.refs.input;
    if (!input || !this._hintGhost || this._catchingUp) return;
    if (input.value.trim() || document.activeElement === input || !this._hints.length || !this._isAgentConversation()) return;
    show(this._hintGhost, true);
    this._startHintRotation();
  }

  _startHintRotation() {
    this._stopHintRotation();
    if (this._hints.length <= 1) return;
    this._hintTimer = setInterval(() => {
      this._hintIndex = (this._hintIndex + 1) % this._hints.length;
      this._hintTrack.style.transform = `translateY(-${this._hintIndex * HINT_ITEM_PX}px)`;
    }, HINT_ROTATE_MS);
  }

  _stopHintRotation() {
    if (this._hintTimer) clearInterval(this._hintTimer);
    this._hintTimer = null;
  }

  _hideInputHints() {
    this._stopHintRotation();
    show(this._hintGhost, false);
  }

  // --- scrolling ------------------------------------------------------------------------

  _scrollToBottom(force = false, behavior = 'smooth') {
    if (this._gathering) {
      const gathered = this._streamScroll || (this._streamScroll = { force: false, behavior });
      gathered.force = gathered.force || force;
      gathered.behavior = behavior;
      return;
    }
    const list = this.listEl;
    if (!list) return;
    if (!force && this.isScrolledUp) return;
    list.scrollTo({ top: list.scrollHeight, behavior });
    this.isScrolledUp = false;
  }
}

Object.assign(ChatView.prototype, HistoryMethods, LiveMethods, SendMethods);
ChatView.RENDERABLE_TYPES = RENDERABLE_TYPES;
ChatView.SKIP_TYPES = SKIP_TYPES;

export { ChatView, renderShareCardHTML };
