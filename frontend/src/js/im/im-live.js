// Live turn rendering of the chat view: what the session stream brings for the open
// conversation. Parts grow into numbered steps inside a steps group and into the reply body;
// a part is replaced in place (an open disclosure stays open); the final message closes the
// turn with its answer, the suggestions and the actions row.
//
// Rows and parts are found through the view's own maps, never through selectors built from
// ids that content could forge: a message row is the view's own row element, a part element
// is the child of a row body whose `data-part-id` equals the part's key.

import { RENDERABLE_TYPES, errorBody, appendErrorNote } from './im-history.js';
import { StreamingText } from './im-stream-text.js';

const TYPING_HIDE_MS = 3000;
// The list keeps its newest rows as its own children; older ones go, this many at a time, into
// packs that the page lays out only while they are on screen. A list of thousands of rows is
// then laid out as a few hundred boxes, not as every row on every frame.
const PACK_ROWS = 40;
const LOOSE_ROWS = 40;
const ACTIVE_STATUSES = new Set(['busy', 'paused', 'retry']);

function unwrap(data) {
  if (data && typeof data === 'object' && data.data !== undefined && data.data !== null) return data.data;
  return data;
}

function messageOf(data) {
  const d = data || {};
  const inner = d.data && typeof d.data === 'object' ? d.data : null;
  return (inner && inner.message) || d.message || inner || d;
}

function conversationOf(x) {
  return (x && (x.sessionID || x.conversationID)) || null;
}

function notBlank(part) {
  return String((part && part.text) || '').trim() !== '';
}

function partsOf(msg) {
  return Array.isArray(msg && msg.parts) ? msg.parts.filter(Boolean) : [];
}

function partKey(part) {
  if (part.id) return String(part.id);
  const base = `${part.type}-${part.messageID || 'unknown'}`;
  return part.type === 'tool' && part.tool ? `${base}-${part.tool}` : base;
}

function bodyOf(row) {
  if (!row) return null;
  if (row.classList.contains('turn-step')) return row.querySelector(':scope > .step-content > .message-body');
  return row.querySelector('.message-body');
}

// The element of a part among the direct children of `body`.
function partElement(body, key) {
  if (!body) return null;
  for (const child of body.children) if (child.getAttribute('data-part-id') === key) return child;
  return null;
}

function hasOpenDisclosure(node) {
  if (!node) return false;
  const d = node.matches('details') ? node : node.querySelector('details');
  return Boolean(d && d.open);
}

function openDisclosure(node) {
  const d = node.matches('details') ? node : node.querySelector('details');
  if (d) d.open = true;
}

function putPart(body, node, key) {
  const old = partElement(body, key);
  if (old) {
    if (hasOpenDisclosure(old)) openDisclosure(node);
    old.replaceWith(node);
  } else body.appendChild(node);
}

function stopRuleParts(msg) {
  const parts = partsOf(msg).filter((p) => RENDERABLE_TYPES.includes(p.type));
  if (msg.finish !== 'stop') return parts;
  const rest = parts.filter((p) => p.type !== 'reasoning');
  if (rest.length) return rest;
  return parts.map((p) => ({ ...p, type: 'text' }));
}

// The growing text parts of the list, by their element.
const streamingTexts = new WeakMap();

const LiveMethods = {
  // A text part is rendered at once when it first appears; its later updates are applied at
  // most once per animation frame, each time only from its last block on. Answers whether the
  // update waits for the frame, which then also scrolls the list: a delta that changed nothing
  // on screen yet has nothing to scroll to.
  _putTextPart(body, part, key) {
    const old = partElement(body, key);
    const stream = old && streamingTexts.get(old);
    if (stream) {
      this._queueTextUpdate(stream, part.text);
      return true;
    }
    const fresh = new StreamingText(this.render, part);
    streamingTexts.set(fresh.node, fresh);
    putPart(body, fresh.node, key);
    return false;
  },

  _queueTextUpdate(stream, text) {
    const pending = this._pendingTexts || (this._pendingTexts = new Map());
    pending.set(stream, text);
    if (this._textFrame) return;
    this._textFrame = requestAnimationFrame(() => {
      this._textFrame = null;
      this._flushTextUpdates();
      // At once, not smoothly: a smooth scroll aimed again at every frame starts slowly every
      // time and never reaches the bottom of an answer that grows faster than that.
      this._scrollToBottom(false, 'auto');
    });
  },

  // Applies every queued text update now (a completion must see the text as it stands).
  _flushTextUpdates() {
    if (this._textFrame) cancelAnimationFrame(this._textFrame);
    this._textFrame = null;
    const pending = this._pendingTexts;
    if (!pending || !pending.size) return;
    this._pendingTexts = new Map();
    for (const [stream, text] of pending) if (stream.node.isConnected) stream.update(text);
  },

  // Drops queued updates of rows that are gone (the view was cleared or switched).
  _dropTextUpdates() {
    if (this._textFrame) cancelAnimationFrame(this._textFrame);
    this._textFrame = null;
    this._pendingTexts = new Map();
  },

  // The element of a final text part: the streamed one when it already shows exactly this
  // text, else a fresh render.
  _finalTextElement(body, part) {
    const old = partElement(body, partKey(part));
    const stream = old && streamingTexts.get(old);
    if (stream && stream.shows(part.text)) return old;
    return this.render.renderPart(part);
  },


  // The view's own record of the rows it shows, by message id. Rows rendered from history
  // are found among the list's own rows (children of the list, steps of its groups).
  _rowFor(messageID) {
    if (!this.listEl || messageID === undefined || messageID === null) return null;
    const id = `msg-${messageID}`;
    const rows = this._liveRows || (this._liveRows = new Map());
    const known = rows.get(id);
    if (known && known.isConnected && this.listEl.contains(known)) return known;
    rows.delete(id);
    // Only the elements of that id (the engine finds them without walking every row): a
    // flood of new messages would otherwise scan the whole list once per message.
    for (const row of this.listEl.querySelectorAll('#' + CSS.escape(id))) {
      if (!row.matches('.turn-step, .im-message-row')) continue;
      // A row never sits inside rendered content.
      if (row.parentElement && row.parentElement.closest('.markdown-body')) continue;
      rows.set(id, row);
      return row;
    }
    return null;
  },

  // Moves the oldest loose rows into packs while more than LOOSE_ROWS + PACK_ROWS of them
  // follow the last pack. Packs are cut by count alone, from the last one (the paging sentinel
  // at the top stays out), so the list ends the same however its rows arrived; a row of a
  // turn still streaming may go into one too, it goes on growing there. A pack keeps the
  // height its rows had as the size it shows while it is off screen.
  _packRows() {
    const list = this.listEl;
    if (!list) return;
    if (this._lastPack && this._lastPack.parentElement !== list) this._lastPack = null;
    const runs = [];
    let at = this._lastPack ? this._lastPack.nextElementSibling : list.firstElementChild;
    if (at && at === this._topSentinel) at = at.nextElementSibling;
    for (;;) {
      const run = [];
      let probe = at;
      for (let n = 0; probe && n < PACK_ROWS + LOOSE_ROWS; n++, probe = probe.nextElementSibling) {
        if (n < PACK_ROWS) run.push(probe);
      }
      if (run.length < PACK_ROWS || !probe || run.includes(this._topSentinel)) break;
      runs.push(run);
      at = run[run.length - 1].nextElementSibling;
    }
    if (!runs.length) return;
    // Every height is read before anything moves: one layout for all the packs.
    const heights = runs.map((run) => run[run.length - 1].getBoundingClientRect().bottom - run[0].getBoundingClientRect().top);
    runs.forEach((run, i) => {
      const pack = document.createElement('div');
      pack.className = 'im-rows-pack';
      if (heights[i] > 0) pack.style.containIntrinsicSize = `auto ${Math.round(heights[i])}px`;
      list.insertBefore(pack, run[0]);
      pack.append(...run);
      this._lastPack = pack;
    });
  },

  _rememberRow(row) {
    if (!row || !row.id) return;
    (this._liveRows || (this._liveRows = new Map())).set(row.id, row);
  },

  // The streaming wrapper becomes the row of the message that closes its turn: its id and its
  // message-id attribute (which the row menu reads) both name that message.
  _nameWrapper(messageID) {
    const row = this.streamingWrapper;
    row.id = `msg-${messageID}`;
    row.setAttribute('data-message-id', messageID);
    this._rememberRow(row);
  },

  // Messages whose completion the view has rendered (live or from history): a late copy of
  // their parts or of their completion (a replay after a catch-up) changes nothing.
  _markDone(msg) {
    if (!msg || msg.id === undefined || msg.id === null || !msg.finish) return;
    (this._completedIds || (this._completedIds = new Map())).set(msg.id, this.conversationID);
  },

  _isDone(messageID) {
    return Boolean(this._completedIds) && this._completedIds.get(messageID) === this.conversationID && this.conversationID !== null;
  },

  // Steps of a group, counted in the group itself (a catch-up may have rebuilt it).
  _stepCount(group) {
    if (!group) return 0;
    return group.querySelectorAll(':scope > .steps-group-details > .steps-group-body > .turn-step').length;
  },

  // A stop, or the run going idle, ends the turn where it stands: its steps group is finished
  // and its dots stop, so that the next prompt starts a turn of its own.
  _closeOpenTurn() {
    if (!this.listEl) return;
    this._flushTextUpdates();
    const group = this.currentGroupEl;
    if (group) {
      const steps = this._stepCount(group);
      if (steps >= 1) this.render.finalizeStepsGroup(group, steps);
      else group.remove();
    }
    if (this.streamingWrapper) for (const d of this.streamingWrapper.querySelectorAll('.blinking-dot')) d.remove();
    this.stepCounter = 0;
    this.currentGroupEl = null;
    this.currentGroupId = null;
    this.streamingWrapper = null;
    this.replyBody = null;
    this.finishBuffer.clear();
    this.pendingSuggestion = null;
    this.messageStates = new Map();
    for (const a of this.listEl.querySelectorAll('.im-avatar.is-running')) a.classList.remove('is-running');
  },

  _isOpenConversation(x) {
    return Boolean(this.conversationID) && conversationOf(x) === this.conversationID;
  },

  _ensureLiveGroup() {
    if (this.currentGroupEl && !this.streamingWrapper) {
      this._wrapGroup(`streaming-${this.currentGroupId}`);
      return this.currentGroupEl;
    }
    if (!this.currentGroupEl) {
      this.currentGroupId = this.render.nextGroupId();
      this.currentGroupEl = this.render.createStepsGroup(this.currentGroupId);
      this._wrapGroup(`streaming-${this.currentGroupId}`);
    }
    return this.currentGroupEl;
  },

  _wrapGroup(rowId) {
    const row = this.render.createAssistantMessage(rowId, { running: true });
    row.querySelector('.message-body').appendChild(this.currentGroupEl);
    this.listEl.appendChild(row);
    this.streamingWrapper = row;
    this._rememberRow(row);
  },

  _onPartUpdated(data) {
    const part = unwrap(data);
    if (!part || !this.listEl || !this._isOpenConversation(part)) return;
    if (!RENDERABLE_TYPES.includes(part.type)) return;
    if (this._isDone(part.messageID)) return;
    const key = partKey(part);

    if (part.type === 'text' && part.isFinishMessage) {
      this.finishBuffer.set(key, part);
      if (!this.replyBody) {
        if (!this.streamingWrapper) {
          const row = this.render.createAssistantMessage(`streaming-reply-${Date.now()}`, { running: true });
          if (this.currentGroupEl) row.querySelector('.message-body').appendChild(this.currentGroupEl);
          this.listEl.appendChild(row);
          this.streamingWrapper = row;
          this._rememberRow(row);
        }
        this.replyBody = this.streamingWrapper.querySelector('.message-body');
      }
      if (!this._putTextPart(this.replyBody, part, key)) this._scrollToBottom();
      return;
    }

    let row = this._rowFor(part.messageID);
    if (!row) {
      this.stepCounter += 1;
      const group = this._ensureLiveGroup();
      row = this.render.createStepContainer(part.messageID, this.stepCounter);
      group.querySelector('.steps-group-body').appendChild(row);
      this.messageStates.set(part.messageID, { isStep: true, element: row });
      this._rememberRow(row);
    }
    let queued = false;
    if (part.type === 'text') queued = this._putTextPart(bodyOf(row), part, key);
    else putPart(bodyOf(row), this.render.renderPart(part), key);
    if (this.currentGroupEl) this.render.updateStepsGroupSummary(this.currentGroupEl, part);
    if (!queued) this._scrollToBottom();
  },

  _onMessageCompleted(data) {
    const msg = messageOf(data);
    if (!msg || !this.listEl || !this._isOpenConversation(msg)) return;
    this._flushTextUpdates();
    // A completion seen twice (the stream and a catch-up) closes the turn once.
    if (msg.finish && this._isDone(msg.id)) return;
    this._completeMessage(msg);
    this._markDone(msg);
    if (msg.tokens && typeof msg.tokens.total === 'number') this._updateContextRing(msg.tokens.total);
    if (msg.id !== undefined && msg.id !== null) {
      this.messageMap.set(msg.id, msg);
      this.callbacks.onReadCursor?.(this.conversationID);
    }
  },

  _removeDots(row) {
    if (!row) return;
    for (const d of row.querySelectorAll('.blinking-dot')) if (!d.closest('.steps-group')) d.remove();
  },

  _completeMessage(msg) {
    const row = this._rowFor(msg.id);
    if (msg.summary) {
      if (row) {
        this._removeDots(row);
        const text = partsOf(msg).filter((p) => p.type === 'text').map((p) => p.text || '').join('\n');
        bodyOf(row).replaceChildren(this.render.renderCompactionSummary(text));
      }
      this._scrollToBottom();
      return;
    }
    this._removeDots(row);
    if (msg.finish !== 'stop' && msg.finish !== 'error') return;

    const state = this.messageStates.get(msg.id);
    const wasStep = Boolean(state && state.isStep);
    if (!this.streamingWrapper && !row) {
      if (msg.finish === 'error') {
        const r = this.render.createAssistantMessage(msg.id, { created: (msg.time && msg.time.created) || Date.now() });
        if (msg.error && msg.error.message) {
          const err = document.createElement('div');
          err.className = 'error-message';
          err.textContent = msg.error.message;
          r.querySelector('.message-body').appendChild(err);
        }
        this.listEl.appendChild(r);
        this._rememberRow(r);
      }
      this._finalizeGroup(this);
      this._endLiveTurn();
      return;
    }

    const group = this.currentGroupEl;
    // The message's own step container leaves the group: it becomes the answer.
    const ownStep = wasStep && group && row && group.contains(row) ? 1 : 0;
    const steps = this._stepCount(group) - ownStep;
    const closeGroup = () => {
      if (!group) return;
      if (steps >= 1) this.render.finalizeStepsGroup(group, steps);
      else group.remove();
    };

    if (this.replyBody) {
      if (wasStep && group && row) row.remove();
      this._nameWrapper(msg.id);
      closeGroup();
      const finish = partsOf(msg).filter((p) => p.type === 'text' && p.isFinishMessage);
      if (finish.length) {
        const nodes = finish.filter(notBlank).map((p) => this._finalTextElement(this.replyBody, p));
        for (const child of [...this.replyBody.children]) if (child !== group && !nodes.includes(child)) child.remove();
        // Elements already in their place stay there: moving the streamed answer would only
        // make the page lay it all out again.
        const body = this.replyBody;
        let at = body.firstChild === group ? group.nextSibling : body.firstChild;
        if (group && group.parentNode === body && body.firstChild !== group) at = null;
        for (const n of nodes) {
          if (at === n) at = n.nextSibling;
          else body.insertBefore(n, at);
        }
      }
      appendErrorNote(this.replyBody, msg);
      this._addPendingSuggestion(this.replyBody);
      this._addMessageActions(this.replyBody, msg);
      this.finishBuffer.clear();
    } else if (wasStep) {
      if (group && row) row.remove();
      if (this.streamingWrapper) {
        this._nameWrapper(msg.id);
        closeGroup();
        const body = this.streamingWrapper.querySelector('.message-body');
        for (const child of [...body.children]) if (child !== group) child.remove();
        this._appendFinalBody(body, msg);
      } else if (row) {
        this.listEl.appendChild(row);
        this.render.promoteToResponse(msg.id);
        const promoted = this._rowFor(msg.id);
        const body = bodyOf(promoted);
        body.replaceChildren();
        this._appendFinalBody(body, msg);
      }
    } else {
      this.render.promoteToResponse(msg.id);
      let target = this._rowFor(msg.id);
      // A final message with no part of its own (a stopped run's answer) ends the turn in the
      // running row, which becomes its row, under the steps it closes.
      if (!target && this.streamingWrapper) {
        target = this.streamingWrapper;
        this._nameWrapper(msg.id);
        closeGroup();
      }
      const body = bodyOf(target);
      if (body) {
        for (const child of [...body.children]) if (child !== group) child.remove();
        this._appendFinalBody(body, msg);
      }
    }
    this._endLiveTurn();
  },

  _appendFinalBody(body, msg) {
    const renderable = partsOf(msg).filter((p) => RENDERABLE_TYPES.includes(p.type));
    if (msg.finish === 'error' && renderable.length === 0) {
      body.appendChild(errorBody(msg));
    } else if (this.finishBuffer.size) {
      for (const p of this.finishBuffer.values()) if (notBlank(p)) body.appendChild(this.render.renderPart(p));
    } else {
      for (const p of stopRuleParts(msg)) body.appendChild(this.render.renderPart(p));
    }
    appendErrorNote(body, msg);
    this.finishBuffer.clear();
    this._addPendingSuggestion(body);
    this._addMessageActions(body, msg);
  },

  _endLiveTurn() {
    this.stepCounter = 0;
    this.currentGroupEl = null;
    this.currentGroupId = null;
    this.streamingWrapper = null;
    this.replyBody = null;
    this.pendingSuggestion = null;
    this.messageStates = new Map();
    for (const a of this.listEl.querySelectorAll('.im-avatar.is-running')) a.classList.remove('is-running');
    this._scrollToBottom(true);
  },

  _onSuggestionReady(data) {
    const p = unwrap(data);
    if (!p || !this._isOpenConversation(p)) return;
    if (p.messageID !== undefined && p.messageID !== null) {
      (this._suggestions || (this._suggestions = new Map())).set(p.messageID, p);
    }
    this.pendingSuggestion = p;
    const row = p.messageID !== undefined ? this._rowFor(p.messageID) : null;
    const body = row && !row.classList.contains('turn-step') ? bodyOf(row) : null;
    if (body && !body.querySelector('.suggestion-list')) this._addPendingSuggestion(body);
  },

  _addPendingSuggestion(body) {
    const p = this.pendingSuggestion;
    if (!p || !body || body.querySelector('.suggestion-list')) return;
    const list = this.render.renderSuggestionPart({ items: p.items });
    this.pendingSuggestion = null;
    for (const btn of list.querySelectorAll('.suggestion-item')) {
      btn.addEventListener('click', () => {
        const input = this.refs && this.refs.input;
        if (!input) return;
        input.value = btn.textContent;
        input.dispatchEvent(new CustomEvent('suggestion-submit', { bubbles: true }));
      });
    }
    const actions = [...body.children].find((c) => c.classList.contains('message-actions'));
    if (actions) body.insertBefore(list, actions);
    else body.appendChild(list);
  },

  _onMessageCreated(data) {
    const msg = messageOf(data);
    if (!msg || !this.listEl || !this._isOpenConversation(msg) || msg.id === undefined) return;
    if (this._rowFor(msg.id)) return;
    // In an agent conversation the agent's messages are rendered from their parts and their
    // completion; in a member chat an assistant message is a message like any other, left to
    // its completion only while a turn streams.
    if (msg.role === 'assistant' && (this._isAgentConversation() || this.streamingWrapper)) return;
    const payload = unwrap(data) || {};
    const source = msg.source || {};
    const own = msg.kind !== 'share' && source.channel === 'web' && Boolean(this.myId) && (source.externalUserID === this.myId || msg.ownerID === this.myId);
    // In an agent conversation the echo confirms the oldest pending bubble (sends go out in
    // order and their answers carry no id). A member chat's bubble is confirmed by the id its
    // own send returned: an echo seen first is shown as the message's row.
    const echoText = typeof payload.text === 'string' ? payload.text : '';
    if (own && msg.role === 'user' && this._claimFailedSend(msg.id, echoText)) {
      this._scrollToBottom();
      return;
    }
    if (own && msg.role === 'user' && this.pendingByClientId.size > 0 && this._isAgentConversation()) {
      this._promoteOldestPending(msg.id);
      this._scrollToBottom();
      this.callbacks.onReadCursor?.(this.conversationID);
      return;
    }
    const created = (msg.time && msg.time.created) || Date.now();
    this.render.maybeInsertTimeSeparator(this.listEl, created);
    this._finalizeGroup(this);
    const text = typeof payload.text === 'string' ? payload.text : '';
    if (!this.messageMap.has(msg.id)) {
      this.messageMap.set(msg.id, { ...msg, text, parts: [{ type: 'text', text }] });
    }
    const cid = conversationOf(msg);
    const parts = text ? [{ type: 'text', text }] : [];
    for (const a of Array.isArray(payload.attachments) ? payload.attachments : []) {
      // An odd item is skipped; the rest of the message is still drawn.
      if (!a || typeof a !== 'object') continue;
      const sid = a.sessionID || msg.sessionID;
      parts.push({ type: 'file', filename: a.filename, mimeType: a.mimeType, size: a.size, id: a.id, sessionID: sid, conversationID: sid });
    }
    const replyTo = msg.replyTo || payload.replyTo || this.lastSendReplyTo || undefined;
    this.lastSendReplyTo = null;
    const { el, bodyEl } = this.render.renderMessage({ ...msg, parts, replyTo, time: { ...msg.time, created } }, { ...this._rowOptions(), conversationID: cid });
    this.listEl.appendChild(el);
    this._rememberRow(el);
    // An own echo ahead of its send's answer: should that answer be lost, this row is the
    // message and the bubble goes.
    if (own && msg.role === 'user' && this.pendingByClientId.size > 0) this.echoedFirst.set(msg.id, text);
    if (payload.card) {
      this.shareCardSeq += 1;
      const cardId = `sc-${this.shareCardSeq}-${Date.now()}`;
      this.shareCards.set(cardId, payload.card);
      const card = document.createElement('div');
      card.className = 'message-card';
      card.innerHTML = this._shareCardHTML(payload.card, cardId);
      bodyEl.appendChild(card);
    }
    this._scrollToBottom();
    this.callbacks.onReadCursor?.(this.conversationID);
  },

  _onSessionStatus(data) {
    const p = unwrap(data);
    if (!p || !this.refs || p.sessionID !== this.conversationID) return;
    const active = ACTIVE_STATUSES.has(p.status && p.status.type);
    this.refs.stopBtn.style.display = active ? '' : 'none';
    if (!active) this._closeOpenTurn();
  },

  _onMessageRevoked(data) {
    const p = unwrap(data);
    if (!p || !this.listEl || p.conversationID !== this.conversationID) return;
    const row = this._rowFor(p.messageID);
    const bubble = row && (row.querySelector('.im-bubble') || bodyOf(row));
    if (bubble) {
      const note = document.createElement('div');
      note.className = 'im-revoked';
      note.textContent = '消息已撤回';
      bubble.replaceChildren(note);
    }
    const stored = this.messageMap.get(p.messageID);
    if (stored) stored.revoked = true;
  },

  _onTyping(data) {
    const p = unwrap(data);
    if (!p || !this.refs || p.conversationID !== this.conversationID) return;
    const typing = this.refs.typing;
    if (!typing) return;
    typing.textContent = '对方正在输入...';
    typing.style.display = '';
    clearTimeout(this.typingTimer);
    this.typingTimer = setTimeout(() => {
      typing.style.display = 'none';
    }, TYPING_HIDE_MS);
  },

  // Imports resolve only from the cards this view rendered itself (live share cards, stored
  // card parts): an import button that arrived inside message content, or data attributes
  // that content could have written, import nothing.
  _onShareCardImportClick(ev) {
    const btn = ev.target instanceof Element ? ev.target.closest('.im-share-card__import-btn') : null;
    if (!btn || !this.listEl || !this.listEl.contains(btn) || btn.closest('.markdown-body')) return;
    const cardId = btn.getAttribute('data-card-id');
    if (!cardId) return;
    const card = this.shareCards.get(cardId) || this.cardParts.get(cardId);
    if (!card || typeof card !== 'object' || typeof card.cardType !== 'string' || !card.cardType) return;
    const payload = card.payload === undefined || card.payload === null ? {} : card.payload;
    if (typeof payload !== 'object' || Array.isArray(payload)) return;
    this.container?.dispatchEvent(
      new CustomEvent('im-card-import', {
        bubbles: true,
        detail: { cardType: card.cardType, sourceApp: card.sourceApp, payload, title: card.title },
      }),
    );
  },

  async _onConversationUpdated(data) {
    const p = unwrap(data);
    if (!p || p.conversationID !== this.conversationID || p.change !== 'title') return;
    const id = this.conversationID;
    try {
      const conv = await this._request(`/conversations/${encodeURIComponent(id)}`);
      if (id !== this.conversationID || !this.refs) return;
      this.refs.title.textContent = (conv && conv.title) || '';
    } catch {
      // the title stays as it was
    }
  },
};

export { LiveMethods };
