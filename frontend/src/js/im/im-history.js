// History of the chat view: loading a conversation's stored messages (agent conversations by
// turns, member chats by a fixed window), assembling agent messages into turns (numbered
// steps in a collapsible group, then the answer with its actions row), member-chat bubbles,
// the promotion of optimistic bubbles and paging older turns in at the top.
//
// These are ChatView methods (installed on its prototype by im-chat.js). The turn assembly
// works either on the view's own turn state and list, or on a render context: a separate
// state and an off-screen container used while older turns are assembled.

import { Cursor } from '../cursor.js';
import { copyToClipboard } from '../os-core.js';

const RENDERABLE_TYPES = ['text', 'tool', 'reasoning', 'file'];
const HISTORY_TURNS = 5;
const MEMBER_HISTORY_LIMIT = 50;
const BATCH_SIZE = 20;
const BOTTOM_LOCK_MS = 500;
const BOTTOM_LOCK_SETTLE_MS = 16;
const COPIED_MS = 2000;

// The suggestions an answer was stored with, as a suggestion payload, or null.
function storedSuggestion(msg) {
  const part = partsOf(msg).find((p) => p && p.type === 'suggestion' && Array.isArray(p.items) && p.items.length);
  return part ? { messageID: msg.id, items: part.items.filter((x) => typeof x === 'string') } : null;
}

function enc(value) {
  return encodeURIComponent(value === undefined || value === null ? '' : String(value));
}

function isMessageItem(item) {
  return Boolean(item) && (!item._type || item._type === 'message');
}

function isPendingQuestion(item) {
  return Boolean(item) && item._type === 'question' && item.status === 'pending';
}

// Stored items come as plain messages or as {info, parts}.
function flattenItem(item) {
  if (item && item.info) return { ...item.info, parts: item.parts || item.info.parts || [] };
  return item;
}

function partsOf(msg) {
  return Array.isArray(msg.parts) ? msg.parts.filter(Boolean) : [];
}

function isFinal(msg) {
  return msg.finish === 'stop' || msg.finish === 'error';
}

function isStepMessage(msg) {
  if (isFinal(msg)) return false;
  return msg.finish === 'tool-calls' || !msg.finish || partsOf(msg).some((p) => p.type === 'tool');
}

function textOf(msg) {
  return partsOf(msg)
    .filter((p) => p.type === 'text')
    .map((p) => p.text || '')
    .join('\n');
}

function notBlank(part) {
  return String(part.text || '').trim() !== '';
}

function renderable(msg) {
  return partsOf(msg).filter((p) => RENDERABLE_TYPES.includes(p.type));
}

// With finish "stop" the reasoning is dropped when anything else remains, and shown as text
// when nothing else does.
function stopRuleParts(msg) {
  const parts = renderable(msg);
  if (msg.finish !== 'stop') return parts;
  const rest = parts.filter((p) => p.type !== 'reasoning');
  if (rest.length) return rest;
  return parts.map((p) => ({ ...p, type: 'text' }));
}

// The messages of the newest `count` turns among a conversation's messages in id order (a
// turn starts at a member's message, as the service counts turns), with the id of the oldest
// turn among them; null when there are no more than that.
function newestTurns(messages, count) {
  let turns = 0;
  for (let i = messages.length - 1; i > 0; i--) {
    if (messages[i].role === 'user' && ++turns === count) return { messages: messages.slice(i), oldestTurnId: String(messages[i].id) };
  }
  return null;
}

function newRenderContext(container) {
  return {
    container,
    stepCounter: 0,
    currentGroupEl: null,
    currentGroupId: null,
    historyFinishParts: [],
    messageStates: new Map(),
  };
}

function errorBody(msg) {
  const node = document.createElement('div');
  node.className = 'error-message';
  node.textContent = (msg.error && msg.error.message) || 'An error occurred';
  return node;
}

// An answer that ended in an error (a stopped run among them) keeps what it had written, and
// the error goes under it, so that the member sees that the answer is not whole.
function appendErrorNote(body, msg) {
  if (msg.finish !== 'error' || !(msg.error && msg.error.message)) return;
  for (const child of body.children) if (child.classList.contains('error-message')) return;
  body.appendChild(errorBody(msg));
}

const HistoryMethods = {
  // Loads and renders the history of the open conversation; `seq` identifies the open that
  // asked, so that an answer arriving after a switch is dropped.
  async _loadHistory(conversation, seq) {
    this.listEl.replaceChildren();
    this.messageMap.clear();
    this.render.resetTimeSeparator();
    if (conversation.kind === 'ai') await this._loadAgentHistory(conversation.id, seq);
    else await this._loadMemberHistory(conversation.id, seq);
  },

  // One page of turns (the newest, or those before `beforeTurnId`): sets the paging state
  // and keeps the items. Null when another open has happened meanwhile.
  async _fetchTurns(id, seq, beforeTurnId) {
    const before = beforeTurnId === undefined ? '' : `&beforeTurnId=${enc(beforeTurnId)}`;
    let data = await this._request(`/conversations/${enc(id)}/messages?turns=${HISTORY_TURNS}${before}`);
    if (typeof data === 'string') data = JSON.parse(data);
    if (seq !== this._openSeq) return null;
    const items = (data && Array.isArray(data.items) ? data.items : []).map(flattenItem).filter(Boolean);
    this.hasOlderMessages = Boolean(data && data.hasMore);
    this.oldestTurnId = (data && data.oldestTurnId) || '';
    for (const it of items) if (it.id !== undefined && it.id !== null) this.messageMap.set(it.id, it);
    return { items, messages: items.filter(isMessageItem) };
  },

  async _loadAgentHistory(id, seq) {
    try {
      const page = await this._fetchTurns(id, seq);
      if (!page) return;
      const { items, messages } = page;
      this._recordLoadedHistory(items);

      this._renderHistory(messages, () => {
        if (this.hasOlderMessages) this._setupTopSentinel();
      });
      for (const item of items) if (isPendingQuestion(item)) this.callbacks.onQuestionAsked?.(item);

      // The cursor is the newest message's id: question items have ids of their own.
      let newest = null;
      for (const m of messages) if (m.id && (newest === null || String(m.id) > newest)) newest = String(m.id);
      if (newest !== null) Cursor.set(id, newest);

      for (let i = messages.length - 1; i >= 0; i--) {
        const m = messages[i];
        if (m.role === 'assistant' && m.tokens && typeof m.tokens.total === 'number') {
          this._updateContextRing(m.tokens.total);
          break;
        }
      }
    } catch (err) {
      console.error('[ChatView] Load AI messages failed:', err);
    }
  },

  async _loadMemberHistory(id, seq) {
    try {
      const data = await this._request(`/conversations/${enc(id)}/messages?limit=${MEMBER_HISTORY_LIMIT}`);
      if (seq !== this._openSeq) return;
      const messages = (Array.isArray(data) ? data : []).map(flattenItem).filter(Boolean);
      for (const msg of messages) {
        if (msg.id !== undefined && msg.id !== null && this.messageMap.has(msg.id)) continue;
        this._renderBubble(msg);
      }
      this._recordLoadedHistory(messages);
      // The catch-up starts after the newest message shown: without a cursor it would fetch
      // the whole history and show the messages older than this window as new ones.
      let newest = null;
      for (const m of messages) if (m.id && (newest === null || String(m.id) > newest)) newest = String(m.id);
      if (newest !== null) Cursor.set(id, newest);
      this._scrollToBottom(true, 'auto');
    } catch (err) {
      console.error('[ChatView] Load IM messages failed:', err);
    }
  },

  // Writes a loaded history into the controller's context, marking it as filled by a load so
  // that a later open may render from it without asking the server again.
  _recordLoadedHistory(items) {
    const ctx = this._context();
    if (!ctx) return;
    if (!(ctx.messageMap instanceof Map)) ctx.messageMap = new Map();
    for (const item of items) {
      if (item && item.id !== undefined && item.id !== null && !ctx.messageMap.has(item.id)) {
        ctx.messageMap.set(item.id, item);
      }
    }
    ctx.historyLoaded = true;
    ctx.hasOlderMessages = this.hasOlderMessages;
    ctx.oldestTurnId = this.oldestTurnId || '';
  },

  // Renders messages in batches (the first at once, each further batch in the next animation
  // frame), then scrolls to the bottom and keeps it there while late content settles.
  _renderHistory(messages, onComplete) {
    this._cancelHistoryRender();
    this._resetTurnState();
    this.render.resetTimeSeparator();
    const list = Array.isArray(messages) ? messages : [];
    if (!list.length) {
      onComplete?.();
      return;
    }
    let next = 0;
    const runBatch = (all) => {
      this._batchRafId = null;
      const end = all ? list.length : Math.min(next + BATCH_SIZE, list.length);
      for (; next < end; next++) {
        try {
          this._renderHistoryMessage(list[next]);
        } catch (err) {
          console.error('[ChatView] Render history message failed:', err);
        }
      }
      if (next < list.length) {
        this._batchRafId = requestAnimationFrame(() => runBatch(false));
        return;
      }
      this._restOfHistory = null;
      this._endHistoryTurn(list[list.length - 1]);
      this._historyDoneRafId = requestAnimationFrame(() => {
        this._historyDoneRafId = null;
        this._scrollToBottom(true, 'auto');
        onComplete?.();
        this._holdBottomLock();
      });
    };
    this._restOfHistory = () => runBatch(true);
    runBatch(false);
  },

  // A live event continues what the list shows: the history still waiting for its frames is
  // drawn first, so that the new turn lands below it rather than among older messages, and
  // the older answers still to come are not taken for the turn that is streaming.
  _completeHistoryRender() {
    if (this._batchRafId === null) return;
    cancelAnimationFrame(this._batchRafId);
    this._batchRafId = null;
    this._restOfHistory?.();
  },

  _cancelHistoryRender() {
    this._restOfHistory = null;
    if (this._batchRafId !== null) cancelAnimationFrame(this._batchRafId);
    if (this._historyDoneRafId !== null) cancelAnimationFrame(this._historyDoneRafId);
    this._batchRafId = null;
    this._historyDoneRafId = null;
    this._releaseBottomLock();
  },

  // A history that ends inside a running turn leaves it open inside a running row, so that the
  // turn's live events continue it: its steps group in the row's steps slot, and the answer
  // the last message has streamed so far in the reply body, where the live parts go on.
  _endHistoryTurn(last) {
    const running = last && last.role === 'assistant' && !isFinal(last) && !last.summary;
    const answer = running ? partsOf(last).filter((p) => p.type === 'text' && p.isFinishMessage) : [];
    if (!running || this.streamingWrapper || (!this.currentGroupEl && !answer.length)) {
      this._finalizeGroup(this);
      return;
    }
    const rowId = this.currentGroupEl ? `streaming-${this.currentGroupId}` : `streaming-reply-${Date.now()}`;
    const row = this.render.createAssistantMessage(rowId, { running: true });
    const body = row.querySelector('.message-body');
    if (this.currentGroupEl) body.appendChild(this.currentGroupEl);
    this.listEl.appendChild(row);
    this.streamingWrapper = row;
    this._rememberRow?.(row);
    if (!answer.length) return;
    // The answer leaves the message's step container (which goes when nothing else is left).
    const step = this._findRow(last.id);
    const stepBody = step && step.classList.contains('turn-step') ? step.querySelector('.step-content > .message-body') : null;
    this.replyBody = body;
    for (const part of answer) {
      const key = this.render._partKey(part);
      if (stepBody) for (const child of [...stepBody.children]) if (child.getAttribute('data-part-id') === key) child.remove();
      this.finishBuffer.set(key, part);
      this._putTextPart(body, part, key);
    }
    if (step && stepBody && !stepBody.children.length) {
      step.remove();
      this.stepCounter = Math.max(0, this.stepCounter - 1);
      this.messageStates.delete(last.id);
    }
  },

  // What a catch-up brought for the open conversation (its items in id order, already in the
  // controller's context). A turn that the stream left unfinished is rebuilt from the stored
  // messages, so that it reads as the history would render it, whatever the live events had
  // shown of it; a new prompt is rendered (or confirms its optimistic bubble) as history does.
  _applyCatchup(items) {
    if (!this.listEl) return;
    const messages = (Array.isArray(items) ? items : []).filter(isMessageItem).map(flattenItem).filter((m) => m && m.id !== undefined && m.id !== null);
    if (!messages.length) return;
    this._flushTextUpdates?.();
    if (!this._isAgentConversation()) {
      for (const m of messages) if (!this._findRow(m.id)) this._renderHistoryMessage(m);
      return;
    }
    let stale = false;
    for (const m of messages) {
      this.messageMap.set(m.id, m);
      if (m.role !== 'user') {
        stale = stale || m.role === 'assistant';
        continue;
      }
      const shown = this._findRow(m.id);
      if (shown) {
        // A prompt sent while the turn before it was still streaming is already shown: that
        // turn, above it, is rebuilt in its place when the stream left it unfinished.
        const before = (n) => Boolean(n) && n.isConnected && Boolean(n.compareDocumentPosition(shown) & Node.DOCUMENT_POSITION_FOLLOWING);
        if (stale || before(this.streamingWrapper) || before(this.currentGroupEl)) this._rebuildTurnBefore(shown, m.id);
        stale = false;
        continue;
      }
      if (stale || this.streamingWrapper || this.currentGroupEl) this._rebuildOpenTurn();
      stale = false;
      this._renderHistoryMessage(m);
    }
    if (stale) this._rebuildOpenTurn();
  },

  // Re-renders the turn that ends at the shown prompt `row` (of message `untilId`): the rows
  // from that prompt on are set aside while the turn before it is rebuilt, then put back.
  _rebuildTurnBefore(row, untilId) {
    const list = this.listEl;
    const tail = [];
    for (let n = row; n; n = n.nextElementSibling) tail.push(n);
    for (const n of tail) n.remove();
    this._rebuildOpenTurn(untilId);
    for (const n of tail) list.appendChild(n);
  },

  // Re-renders the turn after the last prompt shown from the context's stored messages (up to
  // the message `untilId`, when given). Optimistic bubbles (sends not yet confirmed) stay at
  // the end of the list.
  _rebuildOpenTurn(untilId = null) {
    const ctx = this._context();
    const stored = ctx && ctx.messageMap instanceof Map ? [...ctx.messageMap.values()] : [...this.messageMap.values()];
    const list = this.listEl;
    let prompt = null;
    for (let n = list.lastElementChild; n; n = n.previousElementSibling) {
      const id = n.getAttribute('data-message-id');
      const msg = id !== null && !n.dataset.clientId ? (ctx && ctx.messageMap.get(id)) || this.messageMap.get(id) : null;
      if (msg && msg.role === 'user') {
        prompt = n;
        break;
      }
    }
    const after = prompt ? prompt.getAttribute('data-message-id') : '';
    // Each with the time separator that opens it, if any.
    const pending = [];
    for (const { row } of this.pendingByClientId.values()) {
      const before = row.previousElementSibling;
      if (before && before.classList.contains('time-separator')) pending.push(before);
      pending.push(row);
    }
    const start = prompt ? prompt.nextElementSibling : list.firstElementChild;
    for (let n = start; n; ) {
      const next = n.nextElementSibling;
      if (!n.classList.contains('top-sentinel')) n.remove();
      n = next;
    }
    const pendingSuggestion = this.pendingSuggestion;
    this._resetTurnState();
    const turn = stored
      .filter(isMessageItem)
      .map(flattenItem)
      .filter((m) => m && m.role === 'assistant' && String(m.id) > String(after) && (untilId === null || String(m.id) < String(untilId)))
      .sort((a, b) => (String(a.id) < String(b.id) ? -1 : 1));
    for (const m of turn) this._renderHistoryMessage(m);
    this._endHistoryTurn(turn[turn.length - 1]);
    // Suggestions come only on the stream: those this view received go back under their answer.
    this.pendingSuggestion = pendingSuggestion;
    for (const m of turn) {
      if (!isFinal(m)) continue;
      const body = this._findRow(m.id)?.querySelector('.message-body');
      // Those published while the stream was away come with the stored answer.
      const kept = (this._suggestions && this._suggestions.get(m.id)) || storedSuggestion(m);
      if (kept) this.pendingSuggestion = kept;
      if (this.pendingSuggestion && (kept || !this.streamingWrapper)) this._addPendingSuggestion?.(body);
    }
    for (const row of pending) list.appendChild(row);
  },

  _holdBottomLock() {
    this._releaseBottomLock();
    if (typeof ResizeObserver === 'undefined' || !this.listEl) return;
    const lock = { timer: null, end: null, observer: null };
    lock.observer = new ResizeObserver(() => {
      clearTimeout(lock.timer);
      lock.timer = setTimeout(() => {
        if (!this.isScrolledUp) this._scrollToBottom(true, 'auto');
      }, BOTTOM_LOCK_SETTLE_MS);
    });
    for (const child of this.listEl.children) lock.observer.observe(child);
    lock.end = setTimeout(() => this._releaseBottomLock(), BOTTOM_LOCK_MS);
    this._bottomLock = lock;
  },

  _releaseBottomLock() {
    const lock = this._bottomLock;
    if (!lock) return;
    this._bottomLock = null;
    lock.observer.disconnect();
    clearTimeout(lock.timer);
    clearTimeout(lock.end);
  },

  _ensureGroup(st, container) {
    if (!st.currentGroupEl) {
      st.currentGroupId = this.render.nextGroupId();
      st.currentGroupEl = this.render.createStepsGroup(st.currentGroupId);
      container.appendChild(st.currentGroupEl);
    }
    return st.currentGroupEl;
  },

  _finalizeGroup(st) {
    if (st.currentGroupEl && st.stepCounter >= 1) this.render.finalizeStepsGroup(st.currentGroupEl, st.stepCounter);
    st.stepCounter = 0;
    st.currentGroupEl = null;
    st.currentGroupId = null;
  },

  _addStep(st, container, msg) {
    st.stepCounter += 1;
    const group = this._ensureGroup(st, container);
    const step = this.render.createStepContainer(msg.id, st.stepCounter);
    group.querySelector('.steps-group-body').appendChild(step);
    st.messageStates.set(msg.id, { isStep: true, element: step });
    return { group, body: step.querySelector('.step-content > .message-body') };
  },

  // The turn assembly of one stored (or caught-up) message.
  _renderHistoryMessage(message, renderContext) {
    const msg = message;
    if (!msg) return;
    const st = renderContext || this;
    const container = renderContext ? renderContext.container : this.listEl;
    if (!renderContext) {
      if (msg.id !== undefined && msg.id !== null && this._findRow(msg.id)) return;
      if (msg.role === 'assistant' && this.streamingWrapper) return;
    }
    if (msg.role === 'user') {
      this._renderHistoryUser(msg, st, container, Boolean(renderContext));
      return;
    }
    if (msg.role !== 'assistant') return;
    if (!renderContext) this._markDone?.(msg);

    if (msg.summary) {
      const { group, body } = this._addStep(st, container, msg);
      body.appendChild(this.render.renderCompactionSummary(textOf(msg)));
      this.render.updateStepsGroupSummary(group, { type: 'compaction' });
      return;
    }

    if (isStepMessage(msg)) {
      const { group, body } = this._addStep(st, container, msg);
      let last = null;
      for (const part of renderable(msg)) {
        const p = part.type === 'reasoning' && !(part.time && part.time.end)
          ? { ...part, time: { ...part.time, end: Date.now() } }
          : part;
        body.appendChild(this.render.renderPart(p));
        if (part.type === 'text' && part.isFinishMessage) st.historyFinishParts.push(part);
        last = part;
      }
      if (last) this.render.updateStepsGroupSummary(group, last);
      return;
    }

    this._renderHistoryFinal(msg, st, container);
  },

  _renderHistoryUser(msg, st, container, offScreen) {
    const own = this._isAgentConversation()
      ? true
      : Boolean(this.myId) && (msg.senderID || (msg.source && msg.source.externalUserID)) === this.myId;
    if (!offScreen && own && (this._claimFailedSend(msg.id, textOf(msg)) || (this.pendingByClientId.size > 0 && this._promoteOldestPending(msg.id)))) {
      this._finalizeGroup(st);
      st.historyFinishParts = [];
      return;
    }
    const created = (msg.time && msg.time.created) || Date.now();
    this.render.maybeInsertTimeSeparator(container, created);
    const parts = [];
    const text = partsOf(msg).some((p) => p.type === 'text') ? textOf(msg) : msg.text || '';
    if (text) parts.push({ type: 'text', text });
    for (const p of partsOf(msg)) {
      if (p.type !== 'file') continue;
      parts.push({ type: 'file', id: p.id, sessionID: p.sessionID, filename: p.filename, mimeType: p.mimeType, size: p.size });
    }
    const source = msg.source || (msg.senderID ? { channel: 'web', externalUserID: msg.senderID } : undefined);
    const { el, bodyEl } = this.render.renderMessage(
      { ...msg, parts, source, time: { ...msg.time, created } },
      this._rowOptions(),
    );
    container.appendChild(el);
    for (const p of partsOf(msg)) {
      if (p.type !== 'card') continue;
      const card = document.createElement('div');
      card.className = 'message-card';
      this.shareCardSeq += 1;
      const cardId = `sc-hist-${this.shareCardSeq}-${Date.now()}`;
      this.shareCards.set(cardId, p);
      card.innerHTML = this._shareCardHTML(p, cardId);
      bodyEl.appendChild(card);
    }
    this._finalizeGroup(st);
    st.historyFinishParts = [];
  },

  _renderHistoryFinal(msg, st, container) {
    const group = st.currentGroupEl;
    const steps = st.stepCounter;
    this._finalizeGroup(st);
    const row = this.render.createAssistantMessage(msg.id, { created: (msg.time && msg.time.created) || Date.now() });
    container.appendChild(row);
    const body = row.querySelector('.message-body');
    if (group && steps > 0) body.appendChild(group);

    let parts;
    if (msg.finish === 'error' && renderable(msg).length === 0) {
      body.appendChild(errorBody(msg));
      parts = [];
    } else if (st.historyFinishParts.length) {
      parts = st.historyFinishParts.filter(notBlank);
    } else {
      const finish = partsOf(msg).filter((p) => p.type === 'text' && p.isFinishMessage && notBlank(p));
      parts = finish.length ? finish : stopRuleParts(msg);
    }
    for (const p of parts) body.appendChild(this.render.renderPart(p));
    appendErrorNote(body, msg);
    this._addMessageActions(body, msg);
    st.historyFinishParts = [];
    st.messageStates.set(msg.id, { isStep: false, element: row });
  },

  _rowOptions() {
    return {
      myID: this.myId,
      getSenderName: (id) => this._senderName(id),
      getReplyPreview: (id) => this._replyPreview(id),
    };
  },

  _senderName(userID) {
    if (!userID) return undefined;
    const participants = (this.conversation && this.conversation.participants) || [];
    const p = participants.find((x) => x && (x.userID === userID || x.userId === userID));
    return (p && p.displayName) || undefined;
  },

  _replyPreview(messageID) {
    let msg = this.messageMap.get(messageID);
    if (!msg) {
      for (const m of this.messageMap.values()) {
        if (m && m.info && m.info.id === messageID) {
          msg = m.info;
          break;
        }
      }
    }
    if (!msg) return null;
    const parts = partsOf(msg);
    const firstText = parts.find((p) => p.type === 'text' && p.text);
    let preview;
    if (firstText) preview = String(firstText.text).slice(0, 50);
    else if (msg.text) preview = String(msg.text).slice(0, 50);
    else {
      const file = parts.find((p) => p.type === 'file');
      const card = parts.find((p) => p.type === 'card');
      if (file) {
        const type = file.mimeType || '';
        preview = type.startsWith('image/') ? '[图片]' : `[文件] ${file.filename || file.fileName || ''}`;
      } else if (card) preview = `[卡片] ${card.title || ''}`;
      else preview = '[消息]';
    }
    const name = this._senderName(msg.senderID);
    return name ? `${name}：${preview}` : preview;
  },

  // A member-chat bubble (history) or an optimistic bubble (a send not yet confirmed).
  _renderBubble(message, clientId) {
    const { el, bodyEl } = this.render.renderMessage(message, this._rowOptions());
    if (message.pending && clientId) {
      el.dataset.clientId = clientId;
      this.pendingByClientId.set(clientId, { row: el, message });
    } else if (message.id !== undefined && message.id !== null) {
      this.messageMap.set(message.id, message);
    }
    this.listEl.appendChild(el);
    this._scrollToBottom();
    for (const p of partsOf(message)) if (p.type === 'card' && p.id) this.cardParts.set(p.id, p);
    return { el, bodyEl };
  },

  // Sends of a view go out in order, so the oldest pending bubble is the one confirmed.
  _promoteOldestPending(realId) {
    const first = this.pendingByClientId.keys().next();
    if (first.done) return false;
    const { message } = this.pendingByClientId.get(first.value);
    this._promoteBubble(first.value, realId);
    this._dropFailedCopies(message);
    return true;
  },

  // The pending bubble of `clientId` becomes the row of the message `realId`.
  _promoteBubble(clientId, realId) {
    const entry = this.pendingByClientId.get(clientId);
    if (!entry) return;
    const { row, message } = entry;
    row.querySelector('.im-bubble')?.classList.remove('im-bubble--pending');
    row.id = `msg-${realId}`;
    row.setAttribute('data-message-id', realId);
    delete row.dataset.clientId;
    this.messageMap.set(realId, { ...message, id: realId, senderID: this.myId || message.senderID, pending: false });
    this.pendingByClientId.delete(clientId);
    this._rememberRow?.(row);
  },

  _setupTopSentinel() {
    if (!this.listEl) return;
    this._teardownTopSentinel();
    const sentinel = document.createElement('div');
    sentinel.className = 'top-sentinel';
    this.listEl.prepend(sentinel);
    this._topSentinel = sentinel;
    this._pagingObserver = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        this._teardownTopSentinel();
        this._loadOlderMessages();
      },
      { root: this.listEl, threshold: 0 },
    );
    this._pagingObserver.observe(sentinel);
  },

  _teardownTopSentinel() {
    this._pagingObserver?.disconnect();
    this._pagingObserver = null;
    this._topSentinel?.remove();
    this._topSentinel = null;
  },

  async _loadOlderMessages() {
    if (this.isLoadingOlder || !this.hasOlderMessages) return;
    this.isLoadingOlder = true;
    const seq = this._openSeq;
    const id = this.conversationID;
    try {
      const page = await this._fetchTurns(id, seq, this.oldestTurnId);
      if (!page) return;
      const { messages } = page;
      this._prependHistory(messages);
      if (this.hasOlderMessages && seq === this._openSeq) this._setupTopSentinel();
    } catch (err) {
      console.error('[ChatView] Load older messages failed:', err);
    } finally {
      // A page dropped after a switch must not touch the paging state of what is open now.
      if (seq === this._openSeq) this.isLoadingOlder = false;
    }
  },

  // Assembles older messages off screen and inserts them above what is shown, correcting the
  // scroll position by the growth so that what the member was reading stays in place.
  _prependHistory(messages) {
    if (!Array.isArray(messages) || !messages.length || !this.listEl) return;
    const offScreen = document.createElement('div');
    const ctx = newRenderContext(offScreen);
    const savedTime = this.render._lastUserTime;
    this.render.resetTimeSeparator();
    try {
      for (const m of messages) {
        try {
          this._renderHistoryMessage(m, ctx);
        } catch (err) {
          console.error('[ChatView] Render history message failed:', err);
        }
      }
      if (ctx.currentGroupEl && ctx.stepCounter > 0) this.render.finalizeStepsGroup(ctx.currentGroupEl, ctx.stepCounter);
    } finally {
      this.render._lastUserTime = savedTime;
    }
    const list = this.listEl;
    const height = list.scrollHeight;
    const top = list.scrollTop;
    const nodes = document.createDocumentFragment();
    while (offScreen.firstChild) nodes.appendChild(offScreen.firstChild);
    list.insertBefore(nodes, list.firstChild);
    list.scrollTop = top + (list.scrollHeight - height);
  },

  // The like, dislike and copy buttons under an answer.
  _addMessageActions(body, message) {
    if (!body || body.querySelector('.message-actions')) return;
    const msg = message || {};
    const row = document.createElement('div');
    row.className = 'message-actions';
    const feedback = (msg.feedback && msg.feedback.value) || null;
    const make = (kind, iconClass, title) => {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = `message-feedback-btn ${kind}`;
      btn.title = title;
      const i = document.createElement('i');
      i.className = iconClass;
      btn.appendChild(i);
      if (feedback === kind) btn.classList.add('active');
      return btn;
    };
    const like = make('like', 'ri-thumb-up-line', 'Like');
    const dislike = make('dislike', 'ri-thumb-down-line', 'Dislike');
    const path = `/conversations/${enc(msg.sessionID || msg.conversationID)}/messages/${enc(msg.id)}/feedback`;
    const onFeedback = async (btn, other, value) => {
      try {
        if (btn.classList.contains('active')) {
          await this._request(path, { method: 'DELETE' });
          btn.classList.remove('active');
          other.classList.remove('active');
        } else {
          await this._request(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ value }),
          });
          btn.classList.add('active');
          other.classList.remove('active');
        }
      } catch (err) {
        // A refused request leaves the buttons as they were.
        console.warn('[ChatView] Feedback failed:', err);
      }
    };
    like.addEventListener('click', () => onFeedback(like, dislike, 'like'));
    dislike.addEventListener('click', () => onFeedback(dislike, like, 'dislike'));

    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'message-copy-btn';
    copy.title = 'Copy message';
    const idle = () => {
      copy.classList.remove('copied');
      copy.innerHTML = '<i class="ri-file-copy-line"></i> <span>Copy</span>';
    };
    idle();
    copy.addEventListener('click', async () => {
      // The answer only: the text of the steps above it is left out.
      const parts = [...body.querySelectorAll('.text-part')].filter((n) => !n.closest('.steps-group'));
      if (!parts.length) return;
      // A very long text that shows only its beginning is copied whole, as plain text.
      const whole = (n) => this.render.wholeText(n);
      const html = parts.map((n) => (whole(n) === null ? n.innerHTML : `<div>${this.render.escapeHtml(whole(n))}</div>`)).join('');
      const plain = parts.map((n) => (whole(n) ?? n.innerText) + '\n').join('').trim();
      let copied = false;
      try {
        await navigator.clipboard.write([
          new ClipboardItem({
            'text/html': new Blob([html], { type: 'text/html' }),
            'text/plain': new Blob([plain], { type: 'text/plain' }),
          }),
        ]);
        copied = true;
      } catch {
        try {
          await copyToClipboard(plain);
          copied = true;
        } catch {
          // nothing was copied; the button keeps its look
        }
      }
      if (!copied) return;
      copy.classList.add('copied');
      copy.innerHTML = '<i class="ri-check-line"></i> <span>Copied</span>';
      clearTimeout(copy._copiedTimer);
      copy._copiedTimer = setTimeout(idle, COPIED_MS);
    });

    row.append(like, dislike, copy);
    body.appendChild(row);
  },
};

export { HistoryMethods, HISTORY_TURNS, newestTurns, RENDERABLE_TYPES, isMessageItem, isPendingQuestion, flattenItem, errorBody, appendErrorNote };
