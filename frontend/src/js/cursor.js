// Catch-up cursors: per conversation, the id of the newest message already seen, kept in
// local storage so that a reconnect (or a later page) fetches only what is newer. At most
// MAX_CURSORS conversations keep one; the least recently set is dropped first.

const PREFIX = 'orvel:cursor:';
const ORDER_KEY = 'orvel:cursor:__order__';
const MAX_CURSORS = 50;

function readOrder() {
  try {
    const list = JSON.parse(localStorage.getItem(ORDER_KEY) || '[]');
    return Array.isArray(list) ? list.filter((id) => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

// Cursors set by `setSoon`, written together at the end of the task (a flood of live
// messages would otherwise rewrite the storage once per message).
const pending = new Map();
let flushTimer = null;

function flushPending() {
  clearTimeout(flushTimer);
  flushTimer = null;
  const writes = [...pending];
  pending.clear();
  for (const [conversationID, messageID] of writes) Cursor.set(conversationID, messageID);
}

if (typeof window !== 'undefined') window.addEventListener('pagehide', flushPending);

const Cursor = {
  get(conversationID) {
    if (pending.has(conversationID)) return pending.get(conversationID);
    return localStorage.getItem(PREFIX + conversationID);
  },

  setSoon(conversationID, messageID) {
    pending.set(conversationID, messageID);
    if (flushTimer === null) flushTimer = setTimeout(flushPending, 0);
  },

  // Writes what `setSoon` holds now.
  flush() {
    flushPending();
  },

  set(conversationID, messageID) {
    pending.delete(conversationID);
    localStorage.setItem(PREFIX + conversationID, messageID);
    const order = readOrder().filter((id) => id !== conversationID);
    order.push(conversationID);
    while (order.length > MAX_CURSORS) localStorage.removeItem(PREFIX + order.shift());
    localStorage.setItem(ORDER_KEY, JSON.stringify(order));
  },

  // A deleted conversation's cursor goes with it.
  remove(conversationID) {
    pending.delete(conversationID);
    localStorage.removeItem(PREFIX + conversationID);
    localStorage.setItem(ORDER_KEY, JSON.stringify(readOrder().filter((id) => id !== conversationID)));
  },

  clear() {
    pending.clear();
    for (const id of readOrder()) localStorage.removeItem(PREFIX + id);
    localStorage.removeItem(ORDER_KEY);
  },
};

export { Cursor, MAX_CURSORS };
