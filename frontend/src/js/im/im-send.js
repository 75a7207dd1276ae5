// Sending and message actions of the chat view: the input bar (Enter, the input method guard,
// the growing input, attachments chosen, pasted or dropped), the optimistic bubble shown until
// the backend confirms the message, the three send paths (an agent conversation, a member
// chat, a blank agent conversation that the first message creates), stopping the agent's run,
// quoting, the row context menu and revoking.
//
// These are ChatView methods (installed on its prototype by im-chat.js).
//
// Sends of one view are posted one after another, in the order the member sent them: the
// agent's echoes confirm pending bubbles first in, first out, which holds only while the
// backend receives them in that order (an upload must not let a later text overtake it), and a
// second message typed into a blank conversation must go to the conversation the first one
// created instead of creating another.

import { copyToClipboard } from '../os-core.js';
import { createMenu, pointAnchor } from '../ui-kit/menu.js';

const MAX_FILE_BYTES = 20 * 1024 * 1024;
const INPUT_MAX_PX = 200;
const LONG_PRESS_MS = 500;
const FLUSH_LIMIT_MS = 30000;
const QUOTE_PREVIEW_CHARS = 50;
const TITLE_CHARS = 30;
const OFFLINE_TEXT = '网络连接不可用，消息未发送';
const STOP_CONFIRM = [
  '确定要停止此会话吗？',
  '',
  '此操作将：',
  '• 停止 AI 执行',
  '• 关闭浏览器',
  '• 取消所有待处理的问题',
  '• 清除会话状态',
  '',
  '对话历史将会保留。',
].join('\n');

function enc(value) {
  return encodeURIComponent(String(value));
}

// A random UUID (version 4). Pages outside a secure context have no crypto.randomUUID.
function newClientId() {
  if (typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID();
    } catch {
      // fall through to the manual form
    }
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function jsonPost(body, headers = {}) {
  return { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body) };
}

function messageText(msg) {
  const parts = Array.isArray(msg.parts) ? msg.parts : [];
  const texts = parts.filter((p) => p && p.type === 'text' && p.text).map((p) => p.text);
  if (texts.length) return texts.join(' ');
  return typeof msg.text === 'string' ? msg.text : '';
}

// A request that never got an answer (the network is down or the connection was cut), as
// opposed to one the backend answered with an error.
function isNetworkFailure(err) {
  return err instanceof TypeError || (typeof navigator !== 'undefined' && navigator.onLine === false);
}

function withTimeout(promise, ms) {
  let timer = null;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const SendMethods = {
  // --- the input bar ----------------------------------------------------------------------

  _bindInputBar() {
    const { input, sendBtn, attachBtn, fileInput, inputArea, replyClose, stopBtn, list } = this.refs;
    sendBtn.addEventListener('click', () => this._send());
    input.addEventListener('keydown', (e) => {
      // Enter while an input method composes picks a candidate; it must not send.
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        this._send();
      }
    });
    input.addEventListener('suggestion-submit', () => this._send());
    input.addEventListener('input', () => this._fitInput());
    input.addEventListener('focus', () => this._fitInput());
    attachBtn.addEventListener('click', () => fileInput.click());
    fileInput.addEventListener('change', () => {
      for (const f of [...(fileInput.files || [])]) this._addFile(f);
      fileInput.value = '';
    });
    input.addEventListener('paste', (e) => {
      for (const f of [...((e.clipboardData && e.clipboardData.files) || [])]) this._addFile(f);
    });
    inputArea.addEventListener('dragover', (e) => {
      e.preventDefault();
      inputArea.classList.add('drag-over');
    });
    inputArea.addEventListener('dragleave', () => inputArea.classList.remove('drag-over'));
    inputArea.addEventListener('drop', (e) => {
      e.preventDefault();
      inputArea.classList.remove('drag-over');
      for (const f of [...((e.dataTransfer && e.dataTransfer.files) || [])]) this._addFile(f);
    });
    replyClose.addEventListener('click', () => {
      this.replyTarget = null;
      this._updateReplyBar();
    });
    stopBtn.addEventListener('click', () => this._stop());
    this._bindRowMenu(list);
  },

  _fitInput() {
    const { input } = this.refs;
    input.style.height = 'auto';
    const height = input.scrollHeight;
    input.style.height = `${Math.min(height, INPUT_MAX_PX)}px`;
    input.style.overflowY = height > INPUT_MAX_PX ? 'auto' : 'hidden';
  },

  _addFile(file) {
    if (!file) return;
    if (file.size > MAX_FILE_BYTES) {
      window.alert(`文件 ${file.name} 超过 20MB 限制`);
      return;
    }
    this.pendingFiles.push(file);
    this._renderAttachmentPreview();
  },

  _renderAttachmentPreview() {
    const preview = this.refs.attachmentPreview;
    preview.replaceChildren();
    if (!this.pendingFiles.length) {
      preview.style.display = 'none';
      return;
    }
    preview.style.display = '';
    for (const file of this.pendingFiles) {
      const item = document.createElement('div');
      item.className = 'attachment-preview-item';
      const icon = document.createElement('i');
      icon.className = this.render.fileIcon(file.type);
      const name = document.createElement('span');
      name.className = 'attachment-preview-name';
      name.textContent = file.name;
      const size = document.createElement('span');
      size.className = 'attachment-size';
      size.textContent = `(${this.render.formatFileSize(file.size)})`;
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'remove-btn';
      remove.title = 'Remove';
      const x = document.createElement('i');
      x.className = 'ri-close-line';
      remove.appendChild(x);
      remove.addEventListener('click', () => {
        const i = this.pendingFiles.indexOf(file);
        if (i >= 0) this.pendingFiles.splice(i, 1);
        this._renderAttachmentPreview();
      });
      item.append(icon, name, size, remove);
      preview.appendChild(item);
    }
  },

  // --- sending ----------------------------------------------------------------------------

  async _send() {
    if (!this.refs) return;
    const { input } = this.refs;
    const text = input.value.trim();
    if (!text && !this.pendingFiles.length) return;
    const files = this.pendingFiles.slice();
    const descriptions = files.map((f) => ({ filename: f.name, mimeType: f.type, size: f.size }));

    // Read while the text is still there: only the mentions still written in it count.
    const mentions = (this.mentionSelector && typeof this.mentionSelector.getMentions === 'function' && this.mentionSelector.getMentions()) || [];
    input.value = '';
    input.style.height = 'auto';
    input.style.overflowY = 'hidden';
    this.pendingFiles = [];
    this._renderAttachmentPreview();

    const replyTo = this.replyTarget ? this.replyTarget.messageID : null;
    this.lastSendReplyTo = replyTo;
    this.replyTarget = null;
    this._updateReplyBar();
    this.mentionSelector?.clearMentions?.();
    this._scrollToBottom();

    const clientId = newClientId();
    const message = {
      id: `optimistic-${clientId}`,
      role: 'user',
      senderID: 'me',
      conversationID: this.conversationID ?? null,
      parts: [{ type: 'text', text }, ...descriptions.map((d) => ({ type: 'file', ...d }))],
      time: { created: Date.now() },
      source: { channel: 'web' },
      replyTo,
      pending: true,
    };
    this._renderOptimistic(message, clientId);

    const send = {
      seq: this._openSeq,
      conversationID: this.conversationID,
      agent: this._isAgentConversation(),
      text,
      files,
      mentions: [...mentions],
      replyTo,
      clientId,
    };
    await this._queueSend(send);
  },

  _queueSend(send) {
    const previous = this._sendChain || Promise.resolve();
    const done = previous.then(() => this._post(send));
    this._sendChain = done;
    return done;
  },

  async _post(send) {
    try {
      await this._flushDirtyFiles();
      // A blank conversation that an earlier send created meanwhile takes this message too.
      if (!send.conversationID && send.seq === this._openSeq && this.conversationID) {
        send.conversationID = this.conversationID;
        send.agent = true;
      }
      if (send.conversationID && send.agent) await this._postToAgent(send);
      else if (send.conversationID) await this._postToMembers(send);
      else await this._postFirstMessage(send);
    } catch (err) {
      console.error('[ChatView] Send failed:', err && err.message);
      if (send.seq !== this._openSeq) return;
      this._sendFailed(send, err);
    }
  },

  // Inside the desktop host the agent reads the member's latest files: local changes not yet
  // uploaded go first, for at most 30 s; a failure or a timeout does not stop the send.
  async _flushDirtyFiles() {
    const { getDirtyFiles, flushDirtyFiles } = this.callbacks;
    if (typeof getDirtyFiles !== 'function' || typeof flushDirtyFiles !== 'function') return;
    try {
      const dirty = await getDirtyFiles();
      if (!dirty || (Array.isArray(dirty) ? !dirty.length : !dirty.size)) return;
      await withTimeout(Promise.resolve(flushDirtyFiles(FLUSH_LIMIT_MS)).catch(() => {}), FLUSH_LIMIT_MS);
    } catch {
      // the send goes out anyway
    }
  },

  async _postToAgent(send) {
    const id = send.conversationID;
    let fileIds = [];
    if (send.files.length) {
      const form = new FormData();
      for (const f of send.files) form.append('files', f, f.name);
      const answer = await this._request(`/conversations/${enc(id)}/attachment`, { method: 'POST', body: form });
      if (!Array.isArray(answer)) throw new Error('上传响应格式错误');
      fileIds = answer.map((item) => item && item.id);
    }
    // The key lets a retry of a send whose answer was lost be stored once.
    await this._request(`/conversations/${enc(id)}/chat`, jsonPost({ text: send.text, fileIds, replyTo: send.replyTo }, { 'X-Idempotency-Key': send.clientId }));
  },

  async _postToMembers(send) {
    const answer = await this._request(
      `/conversations/${enc(send.conversationID)}/messages`,
      jsonPost({ text: send.text, mentions: send.mentions, replyTo: send.replyTo, fileIds: [] }, { 'X-Idempotency-Key': send.clientId }),
    );
    if (send.seq !== this._openSeq) return;
    // The id the send returned names this bubble's message, also when the backend had already
    // accepted the key (a retried request); an echo of it may have been shown already.
    if (answer && answer.id !== undefined && answer.id !== null) this._confirmPending(send.clientId, answer.id);
  },

  async _postFirstMessage(send) {
    const form = new FormData();
    form.append('message', send.text);
    for (const f of send.files) form.append('attachments', f, f.name);
    const request = this._request('/conversations/web-chat', { method: 'POST', body: form });
    const created = request.then((a) => (a && typeof a === 'object' ? a.sessionID || null : null), () => null);
    this._creatingSession = created;
    const titles = new Map();
    this._titlesWhileCreating = titles;
    let answer;
    try {
      answer = await request;
    } finally {
      if (this._creatingSession === created) {
        this._creatingSession = null;
        this._titlesWhileCreating = null;
      }
    }
    const sessionID = answer && typeof answer === 'object' ? answer.sessionID : null;
    if (!sessionID) {
      console.error('[ChatView] New session response missing sessionID:', answer);
      return;
    }
    // The member opened something else meanwhile: the new conversation is not shown here.
    if (send.seq !== this._openSeq || this.conversationID) return;
    this.conversationID = sessionID;
    // The backend may have named the conversation before its answer arrived.
    const title = titles.has(sessionID) ? titles.get(sessionID) : send.text.slice(0, TITLE_CHARS);
    this.conversation = { id: sessionID, kind: 'ai', title };
    this.container.setAttribute('data-kind', 'ai');
    this._renderHeader(this.conversation);
    // Later sends wait here until the controller has caught the new conversation up from its
    // start: that renders the first message, which confirms the oldest pending bubble, so the
    // echo of the next message can only confirm the next bubble. An echo that the new stream
    // misses while it connects comes with the catch-up that the stream's connection starts.
    try {
      await this.callbacks.onNewSession?.(sessionID, send.text);
    } catch (err) {
      console.error('[ChatView] Opening the new session failed:', err);
    }
  },

  // While the first message of a blank conversation is on its way, the id of the conversation
  // it creates (null when it creates none); else null. The agent may answer in that
  // conversation before the page learns its id, and its messages are then not news from
  // elsewhere.
  sessionBeingCreated() {
    return this._creatingSession || null;
  },

  // The backend named conversation `sessionID` (its title event). The open conversation's
  // header shows the title at once. While a first message is creating its conversation the
  // view does not know that conversation's id yet, and the backend may name it before it
  // answers: a title heard meanwhile is kept for the creation to take up.
  conversationTitled(sessionID, title) {
    if (this.conversationID && sessionID === this.conversationID) {
      if (this.conversation) this.conversation.title = title;
      this._renderHeader(this.conversation);
    } else if (this._titlesWhileCreating) {
      this._titlesWhileCreating.set(sessionID, title);
    }
  },

  // The optimistic bubble. Its files have no ids yet, so they show their name without a link,
  // a thumbnail or a save button until the message is rendered from the backend.
  _renderOptimistic(message, clientId) {
    const { el } = this.render.renderMessage(message, this._rowOptions());
    for (const a of el.querySelectorAll('.im-attachment')) {
      const link = a.querySelector('a');
      if (link) {
        const box = document.createElement('span');
        box.className = 'im-attach-icon';
        const i = document.createElement('i');
        i.className = 'ri-image-line';
        box.appendChild(i);
        link.replaceWith(box);
      }
      a.querySelector('.im-save-workspace')?.remove();
    }
    el.dataset.clientId = clientId;
    this.pendingByClientId.set(clientId, { row: el, message });
    // The member's own message opens its time slot: the separator goes before it.
    this.render.maybeInsertTimeSeparator(this.listEl, message.time.created);
    this.listEl.appendChild(el);
    this._scrollToBottom();
  },

  _confirmPending(clientId, realId) {
    const entry = this.pendingByClientId.get(clientId);
    if (!entry) return;
    this.echoedFirst.delete(realId);
    const shown = this._rowFor(realId);
    if (shown && shown !== entry.row) {
      // The echo came first and is the message's row: the bubble would be a second copy.
      this.pendingByClientId.delete(clientId);
      entry.row.remove();
      this._dropFailedCopies(entry.message);
      return;
    }
    this._promoteBubble(clientId, realId);
    this._dropFailedCopies(entry.message);
  },

  // A send without its answer. When the message was stored all the same (the answer was lost
  // on the way back), its echo tells: an echo already shown replaces the bubble, a later one
  // confirms it (`_claimFailedSend`). Otherwise the bubble is marked failed, keeps its text and
  // files and offers a retry with the same idempotency key.
  _sendFailed(send, err) {
    const entry = this.pendingByClientId.get(send.clientId);
    // Confirmed by its echo meanwhile: the message is stored and shown.
    if (!entry) return;
    for (const [id, text] of this.echoedFirst) {
      if (text !== send.text) continue;
      this.echoedFirst.delete(id);
      this.pendingByClientId.delete(send.clientId);
      entry.row.remove();
      return;
    }
    this.pendingByClientId.delete(send.clientId);
    const failed = { ...entry, send, note: null, errorRow: null };
    this.failedByClientId.set(send.clientId, failed);
    const bubble = entry.row.querySelector('.im-bubble');
    if (bubble) {
      bubble.classList.remove('im-bubble--pending');
      bubble.classList.add('im-bubble--failed');
      failed.note = this._failedNote(send.clientId);
      bubble.after(failed.note);
    }
    failed.errorRow = this._appendSendError(isNetworkFailure(err) ? OFFLINE_TEXT : 'Error: ' + ((err && err.message) || ''));
  },

  _failedNote(clientId) {
    const note = document.createElement('div');
    note.className = 'im-send-failed';
    note.title = '发送失败';
    const icon = document.createElement('i');
    icon.className = 'ri-error-warning-line';
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'im-send-retry';
    retry.textContent = '重试';
    retry.addEventListener('click', () => this._retrySend(clientId));
    note.append(icon, document.createTextNode(' 发送失败 '), retry);
    return note;
  },

  // The failed bubble goes out again as it was, under the same idempotency key.
  _retrySend(clientId) {
    const failed = this._unfail(clientId);
    if (!failed) return;
    failed.row.querySelector('.im-bubble')?.classList.add('im-bubble--pending');
    this.pendingByClientId.set(clientId, { row: failed.row, message: failed.message });
    this._queueSend({ ...failed.send, seq: this._openSeq });
  },

  // Takes the failed bubble of `clientId` back to a plain bubble: no failed look, no note, no
  // error row. Answers its entry, or null when there is none.
  _unfail(clientId) {
    const failed = this.failedByClientId.get(clientId);
    if (!failed) return null;
    this.failedByClientId.delete(clientId);
    failed.row.querySelector('.im-bubble')?.classList.remove('im-bubble--failed');
    failed.note?.remove();
    failed.errorRow?.remove();
    return failed;
  },

  // An own echo of a failed send's text: that send was stored after all, and its bubble
  // becomes the message's row. Answers whether a failed bubble took the echo. A send of the
  // same text still on its way (the member typed the failed message again instead of retrying
  // it) is the likelier origin of the echo, so its pending bubble is left to take it: otherwise
  // that bubble would wait for an echo that never comes.
  _claimFailedSend(realId, text) {
    for (const { message } of this.pendingByClientId.values()) {
      if (message.parts[0].text === text) return false;
    }
    for (const [clientId, failed] of this.failedByClientId) {
      if (failed.send.text !== text) continue;
      this._unfail(clientId);
      this.pendingByClientId.set(clientId, { row: failed.row, message: failed.message });
      this._promoteBubble(clientId, realId);
      return true;
    }
    return false;
  },

  // A message sent again by typing it anew has reached the backend: the failed bubbles of the
  // same text go with their notes and error rows, so that the message is shown once and no retry
  // is offered that would store it a second time. Should the failed send have been stored all
  // the same, its own echo finds no bubble and is shown as a row of its own.
  _dropFailedCopies(message) {
    const text = message.parts[0].text;
    for (const [clientId, failed] of this.failedByClientId) {
      if (failed.send.text !== text) continue;
      this._unfail(clientId);
      failed.row.remove();
    }
  },

  _appendSendError(text) {
    const row = document.createElement('div');
    row.className = 'im-message-row theirs';
    const bubble = document.createElement('div');
    bubble.className = 'im-bubble message-body';
    bubble.style.color = 'var(--text-secondary, #888)';
    bubble.textContent = text;
    row.appendChild(bubble);
    this.listEl.appendChild(row);
    this._scrollToBottom();
    return row;
  },

  // --- stopping ---------------------------------------------------------------------------

  async _stop() {
    const id = this.conversationID;
    if (!id) return;
    if (!window.confirm(STOP_CONFIRM)) return;
    try {
      // The stopped turn is closed by what the stream says next: the completion of the message
      // the agent was writing, then the idle status. Closing it here already would leave that
      // completion without the row it completes.
      await this._request(`/conversations/${enc(id)}/stop`, { method: 'POST' });
    } catch (err) {
      console.error('[ChatView] Stop failed:', err);
      window.alert('停止会话失败，请重试。');
    }
  },

  // --- quoting ----------------------------------------------------------------------------

  setReplyTo(messageID, preview, senderID) {
    this.replyTarget = { messageID, preview, senderID };
    this._updateReplyBar();
    this.refs?.input.focus();
  },

  _updateReplyBar() {
    if (!this.refs) return;
    const { replyBar, replyContent } = this.refs;
    const t = this.replyTarget;
    if (!t) {
      replyBar.style.display = 'none';
      replyContent.textContent = '';
      return;
    }
    const sender = this._senderName(t.senderID) || (t.senderID ? String(t.senderID).slice(0, 8) : '');
    const preview = t.preview ? String(t.preview) : '...';
    replyContent.textContent = sender ? `${sender}：${preview}` : preview;
    replyBar.style.display = 'flex';
  },

  // --- the row menu and revoking ----------------------------------------------------------

  _bindRowMenu(list) {
    const rowOf = (target) => {
      const row = target instanceof Element ? target.closest('.im-message-row') : null;
      return row && list.contains(row) ? row : null;
    };
    list.addEventListener('contextmenu', (e) => {
      const row = rowOf(e.target);
      if (!row) return;
      e.preventDefault();
      this._openRowMenu(row, e.clientX, e.clientY);
    });
    let timer = null;
    const disarm = () => {
      clearTimeout(timer);
      timer = null;
    };
    list.addEventListener(
      'touchstart',
      (e) => {
        const row = rowOf(e.target);
        const touch = e.touches && e.touches[0];
        disarm();
        if (!row || !touch) return;
        const { clientX, clientY } = touch;
        timer = setTimeout(() => {
          timer = null;
          this._openRowMenu(row, clientX, clientY);
        }, LONG_PRESS_MS);
      },
      { passive: true },
    );
    list.addEventListener('touchend', disarm, { passive: true });
    list.addEventListener('touchmove', disarm, { passive: true });
    list.addEventListener('touchcancel', disarm, { passive: true });
  },

  _openRowMenu(row, x, y) {
    const stored = this.messageMap.get(row.getAttribute('data-message-id'));
    if (!stored) return;
    const msg = stored.info ? { ...stored.info, parts: stored.parts || stored.info.parts } : stored;
    const id = msg.id;
    const senderID = msg.senderID;
    const text = messageText(msg);
    const items = [
      { label: '引用', onClick: () => this.setReplyTo(id, text.slice(0, QUOTE_PREVIEW_CHARS), senderID) },
      {
        label: '复制',
        onClick: () => {
          Promise.resolve()
            .then(() => copyToClipboard(text))
            .catch(() => {});
        },
      },
    ];
    if (this.myId && senderID === this.myId) items.push({ label: '撤回', danger: true, onClick: () => this._revoke(id) });
    this._rowMenu?.dispose();
    this._rowMenu = createMenu({ items, anchor: pointAnchor(x, y) });
    this._rowMenu.open();
  },

  // A refused revoke changes nothing: the message is shown as revoked only once the backend
  // has accepted it.
  async _revoke(messageID) {
    const conversationID = this.conversationID;
    try {
      await this._request(`/messages/${enc(messageID)}`, { method: 'DELETE' });
    } catch (err) {
      console.error('[ChatView] Revoke failed:', err);
      return;
    }
    if (conversationID === this.conversationID) this._onMessageRevoked({ messageID, conversationID });
  },
};

export { SendMethods, newClientId, MAX_FILE_BYTES };
