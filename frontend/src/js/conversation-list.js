// The conversation list of the sidebar: four time groups (today and yesterday open, this week
// and earlier collapsed and loaded when opened), each paged by a keyset cursor, with counts,
// avatars, unread and status dots, active apps and, for administrators, the owner. Activity
// in another conversation moves it to the top of today. Every text from the backend is
// written as text, never as markup.

import { onNextFrame } from './next-frame.js';

const GROUPS = [
  { key: 'today', label: '今天', open: true },
  { key: 'yesterday', label: '昨天', open: true },
  { key: 'week', label: '本周', open: false },
  { key: 'earlier', label: '更早', open: false },
];
const PAGE_LIMIT = 20;
const TITLE_MAX = 30;
const STATUS_DOT_MAP = { busy: 'busy', retry: 'busy', 'waiting-user': 'waiting', completed: 'completed', failed: 'completed' };
const AVATAR_PALETTE = ['#2b5ea7', '#c0392b', '#27864a', '#d4900a', '#6a4c93', '#0891b2', '#d97706', '#c0567a', '#636e72'];
const APP_NAMES = { email: '邮件', schedule: '日程', distillery: '工坊' };
const PRODUCT_INITIAL = 'O';

const state = {
  groups: { today: [], yesterday: [], week: [], earlier: [] },
  counts: { today: 0, yesterday: 0, week: null, earlier: null },
  cursors: { today: null, yesterday: null },
  loading: false,
  tzOffset: 0,
  feedbackFilter: null,
  feedbackList: [],
  // The filter asked for while a load ran: it is loaded as soon as that one ends.
  queuedFilter: undefined,
  loaded: {},
};

let env = null;
// The row element of each conversation drawn, by id, so that live changes reach one row
// without searching the list. An entry is trusted only while its element is in the list.
let rowsById = new Map();

// --- the windowed drawing ---------------------------------------------------------------
//
// A member can hold thousands of conversations, and the engine's per-frame work over that many
// row boxes made every activity, switch and delete cost in proportion to the list. So each
// group draws only the rows in view (and OVERSCAN_PX around them); two spacers stand in for
// the rest at the height they would take. The records (state.groups, in order) are the list;
// everything that changes a conversation changes its record and, when it is drawn, its row, so
// that a row drawn later shows the current state.
const OVERSCAN_PX = 800;
// The height of a row, measured on the rows drawn (the estimate is the desktop row's).
let pitch = 54;
// The drawn window of each group on show, by key: {key, items, head, tail, nodes, start, end}.
let windows = new Map();
let windowFrame = null;
// While a batch of activity is applied, the window is drawn once at its end.
let batching = false;
let paintDue = false;
const boundLists = new WeakSet();

// env: {fetchWithAuth, apiUrl(), getCurrentId(), statusMap, auth, onSelect(id)}
function initConversationList(environment) {
  env = environment;
}

function resetListState() {
  state.groups = { today: [], yesterday: [], week: [], earlier: [] };
  state.counts = { today: 0, yesterday: 0, week: null, earlier: null };
  state.cursors = { today: null, yesterday: null };
  state.feedbackList = [];
  state.loaded = {};
  // A load of the member who left never answers (its request belongs to their sign-in): the
  // next member's first load must not wait for it.
  state.loading = false;
  pendingActivity.clear();
}

// Logout: the filter and its bar belong to the member who set them.
function resetFeedbackFilter() {
  state.feedbackFilter = null;
  state.queuedFilter = undefined;
  document.getElementById('sa-feedback-tabs')?.remove();
}

function listEl() {
  return document.getElementById('conversation-list');
}

function knownConversations() {
  return [...state.groups.today, ...state.groups.yesterday, ...state.groups.week, ...state.groups.earlier, ...state.feedbackList];
}

function findConversation(id) {
  return knownConversations().find((c) => c.id === id) || null;
}

function fillStatus(records) {
  for (const r of records) {
    if (!r.status) r.status = (env.statusMap.get(r.id) || {}).type || 'idle';
  }
  return records;
}

async function getJson(path) {
  const res = await env.fetchWithAuth(env.apiUrl() + path);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

// --- loading ----------------------------------------------------------------------------

async function loadConversations(feedbackFilter) {
  const filter = feedbackFilter === undefined ? state.feedbackFilter : feedbackFilter;
  if (state.loading) {
    if (feedbackFilter !== undefined) state.queuedFilter = feedbackFilter;
    return;
  }
  state.loading = true;
  try {
    if (filter) {
      const answer = await getJson(`/conversations?feedback=${encodeURIComponent(filter)}&limit=${PAGE_LIMIT}`);
      state.feedbackList = fillStatus(Array.isArray(answer && answer.items) ? answer.items : []);
      renderFeedbackList();
    } else {
      state.tzOffset = new Date().getTimezoneOffset();
      const answer = await getJson(`/conversations?grouped=1&tzOffset=${state.tzOffset}&limit=${PAGE_LIMIT}`);
      const a = answer || {};
      const initial = { today: 0, yesterday: 0, week: null, earlier: null };
      for (const { key } of GROUPS) {
        state.groups[key] = fillStatus(a.groups && Array.isArray(a.groups[key]) ? a.groups[key] : []);
        const count = a.counts ? a.counts[key] : undefined;
        state.counts[key] = typeof count === 'number' || count === null ? count : initial[key];
      }
      state.cursors = { today: (a.cursors && a.cursors.today) || null, yesterday: (a.cursors && a.cursors.yesterday) || null };
      renderConversationTree();
    }
  } catch (err) {
    console.error('Failed to load sessions:', err);
  } finally {
    state.loading = false;
  }
  if (state.queuedFilter !== undefined) {
    const next = state.queuedFilter;
    state.queuedFilter = undefined;
    if (next !== filter) await loadConversations(next);
  }
}

// Answers true when a page was appended.
async function loadGroupPage(group, before, beforeId) {
  if (state.loading) return false;
  state.loading = true;
  try {
    let path = `/conversations?group=${encodeURIComponent(group)}&limit=${PAGE_LIMIT}&tzOffset=${state.tzOffset}`;
    if (before !== undefined && before !== null) path += `&before=${encodeURIComponent(before)}&beforeId=${encodeURIComponent(beforeId)}`;
    const answer = await getJson(path);
    const items = Array.isArray(answer && answer.items) ? answer.items : [];
    if (!items.length) {
      // An empty page ends the paging of the group.
      state.cursors[group] = null;
      return false;
    }
    state.groups[group].push(...fillStatus(items));
    state.cursors[group] = (answer && answer.nextCursor) || null;
    renderGroupItems(group);
    return true;
  } catch (err) {
    console.error('Failed to load group page:', err);
    return false;
  } finally {
    state.loading = false;
  }
}

// --- rendering --------------------------------------------------------------------------

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function countText(count) {
  if (count === null || count === undefined) return '';
  return count >= 100 ? '99+' : String(count);
}

function renderConversationTree() {
  const list = listEl();
  if (!list) return;
  list.replaceChildren();
  rowsById = new Map();
  windows = new Map();
  const empty = GROUPS.every(({ key }) => state.groups[key].length === 0 && state.counts[key] === 0);
  if (empty) {
    list.appendChild(el('div', 'conversation-list-empty', '暂无会话'));
    return;
  }
  for (const { key, label, open } of GROUPS) {
    const group = el('div', 'conversation-group');
    group.dataset.group = key;
    const header = el('div', 'conversation-group-header' + (open ? '' : ' collapsed'));
    header.append(el('i', 'ri-arrow-down-s-line conversation-group-arrow'), el('span', 'conversation-group-label', label), el('span', 'conversation-group-count', countText(state.counts[key])));
    const items = el('div', 'conversation-group-items');
    if (!open) items.style.display = 'none';
    const head = windowSpacer();
    const tail = windowSpacer();
    items.append(head, tail);
    windows.set(key, { key, items, head, tail, nodes: new Map(), start: 0, end: 0 });
    // A group paged further keeps its button through a re-render, collapsed or not.
    if (state.cursors[key]) items.appendChild(createLoadMoreButton(key));
    header.addEventListener('click', () => {
      const collapsed = header.classList.toggle('collapsed');
      items.style.display = collapsed ? 'none' : '';
      // The groups below moved: their windows follow.
      paintWindow();
      if (!collapsed && state.groups[key].length === 0 && state.counts[key] !== 0 && !state.loaded[key]) {
        state.loaded[key] = true;
        loadGroupPage(key).then((ok) => {
          if (!ok) state.loaded[key] = false;
        });
      }
    });
    group.append(header, items);
    list.appendChild(group);
  }
  bindWindow(list);
  paintWindow();
}

function renderFeedbackList() {
  const list = listEl();
  if (!list) return;
  list.replaceChildren();
  rowsById = new Map();
  windows = new Map();
  if (!state.feedbackList.length) {
    list.appendChild(el('div', 'conversation-list-empty', '无匹配会话'));
    return;
  }
  // One page at most: drawn whole.
  for (const r of state.feedbackList) list.appendChild(createConversationItem(r));
}

// The rows of `group` drawn afresh from its records, and its button as its cursor says.
function renderGroupItems(group) {
  const w = windowOf(group);
  if (!w) return;
  for (const node of w.nodes.values()) dropRow(node);
  w.nodes.clear();
  for (const n of [...w.items.children]) {
    if (n.matches('.conversation-group-sentinel, .conversation-load-more')) n.remove();
  }
  if (state.cursors[group]) w.items.appendChild(createLoadMoreButton(group));
  paintWindow();
}

function windowSpacer() {
  const s = el('div', 'conversation-window-spacer');
  s.setAttribute('aria-hidden', 'true');
  return s;
}

// The window of `key` when its group is on show in the list.
function windowOf(key) {
  const w = windows.get(key);
  return w && w.items.isConnected ? w : null;
}

function dropRow(node) {
  node.remove();
  const id = node.dataset.conversationId;
  if (rowsById.get(id) === node) rowsById.delete(id);
}

function setSpacers(w, before, after) {
  const b = `${Math.max(0, before)}px`;
  const a = `${Math.max(0, after)}px`;
  if (w.head.style.height !== b) w.head.style.height = b;
  if (w.tail.style.height !== a) w.tail.style.height = a;
}

// Puts the rows of records [start, end) of the window's group in the DOM, in order, keeping the
// elements of the rows that stay drawn.
function paintRange(w, start, end) {
  const records = state.groups[w.key];
  const wanted = new Set();
  for (let i = start; i < end; i++) wanted.add(records[i].id);
  for (const [id, node] of w.nodes) {
    if (wanted.has(id)) continue;
    dropRow(node);
    w.nodes.delete(id);
  }
  let prev = w.head;
  for (let i = start; i < end; i++) {
    const r = records[i];
    let node = w.nodes.get(r.id);
    if (!node) {
      node = createConversationItem(r);
      w.nodes.set(r.id, node);
    }
    if (prev.nextSibling !== node) w.items.insertBefore(node, prev.nextSibling);
    prev = node;
  }
  w.start = start;
  w.end = end;
}

// Draws, in every open group, the rows in view and the margin around them. The spacers are
// first sized for the records as they are now, so that one layout gives every group's place.
function paintWindow() {
  const list = listEl();
  if (!list || state.feedbackFilter) return;
  const shown = [];
  for (const w of windows.values()) if (w.items.isConnected && w.items.style.display !== 'none') shown.push(w);
  if (!shown.length) return;
  for (const w of shown) {
    const n = state.groups[w.key].length;
    const start = Math.min(w.start, n);
    setSpacers(w, start * pitch, (n - start - w.nodes.size) * pitch);
  }
  const box = list.getBoundingClientRect();
  const scrollTop = list.scrollTop;
  const viewTop = scrollTop - OVERSCAN_PX;
  const viewBottom = scrollTop + (list.clientHeight || window.innerHeight) + OVERSCAN_PX;
  const tops = shown.map((w) => w.head.getBoundingClientRect().top - box.top + scrollTop);
  shown.forEach((w, k) => {
    const n = state.groups[w.key].length;
    const first = Math.min(n, Math.max(0, Math.floor((viewTop - tops[k]) / pitch)));
    const last = Math.min(n, Math.max(first, Math.ceil((viewBottom - tops[k]) / pitch)));
    setSpacers(w, first * pitch, (n - last) * pitch);
    paintRange(w, first, last);
  });
  measurePitch(shown);
}

// A new row height (another layout, the phone's rows) corrects the spacers and the window.
function measurePitch(shown) {
  for (const w of shown) {
    for (const node of w.nodes.values()) {
      const h = node.getBoundingClientRect().height;
      if (!h) return;
      if (Math.abs(h - pitch) < 0.5) return;
      pitch = h;
      paintWindow();
      return;
    }
  }
}

function scheduleWindow() {
  if (windowFrame !== null) return;
  windowFrame = onNextFrame(() => {
    windowFrame = null;
    // A hidden list (the friends tab) has no view to follow; it is drawn when shown again.
    const list = listEl();
    if (list && list.clientHeight) paintWindow();
  });
}

function bindWindow(list) {
  if (boundLists.has(list)) return;
  boundLists.add(list);
  list.addEventListener('scroll', scheduleWindow, { passive: true });
  // A list shown again (after the friends tab) or resized draws the rows it now has room for.
  if (typeof ResizeObserver === 'function') new ResizeObserver(scheduleWindow).observe(list);
}

// After a change of the records: the window drawn at once, or at the end of a batch.
function redraw() {
  if (batching) paintDue = true;
  else paintWindow();
}

// The row of `id` scrolled into view and drawn, when its group is open; else null.
function revealRow(id) {
  const list = listEl();
  const hit = groupHolding(id);
  const w = hit ? windowOf(hit.key) : null;
  if (!list || !w || w.items.style.display === 'none') return null;
  if (!w.nodes.has(id)) {
    const box = list.getBoundingClientRect();
    const rowTop = w.head.getBoundingClientRect().top - box.top + list.scrollTop + hit.i * pitch;
    list.scrollTop = Math.max(0, rowTop - Math.max(0, (list.clientHeight - pitch) / 2));
    paintWindow();
  }
  const row = w.nodes.get(id) || null;
  if (row && row.scrollIntoView) row.scrollIntoView({ block: 'nearest' });
  return row;
}

function createLoadMoreButton(group) {
  const btn = el('button', 'conversation-load-more', '加载更多');
  btn.type = 'button';
  btn.addEventListener('click', async (e) => {
    e.stopPropagation();
    if (state.loading) return;
    const cursor = state.cursors[group];
    if (!cursor) return;
    btn.textContent = '加载中...';
    btn.disabled = true;
    const ok = await loadGroupPage(group, cursor.t, cursor.id);
    if (ok) return;
    if (!state.cursors[group]) {
      // The last page was empty: nothing more to load.
      btn.remove();
      return;
    }
    if (btn.isConnected) {
      btn.textContent = '加载失败，点击重试';
      btn.disabled = false;
    }
  });
  return btn;
}

function truncate(text, max) {
  const s = String(text);
  return s.length > max ? s.slice(0, max) + '...' : s;
}

function statusOf(record) {
  return record.status || (env.statusMap.get(record.id) || {}).type || 'idle';
}

function statusDot(dotClass) {
  return el('span', `conversation-status-dot session-status-dot ${dotClass}`);
}

function appNames(apps) {
  return apps.map((a) => APP_NAMES[a] || String(a)).join('、');
}

function createConversationItem(record) {
  const item = el('div', 'conversation-item');
  item.dataset.conversationId = record.id;
  if (record.id === env.getCurrentId()) item.classList.add('active');
  const avatarWrap = el('div', 'conversation-avatar-wrapper');
  avatarWrap.appendChild(renderConversationAvatar(record));
  if (record.hasUnread === true) avatarWrap.appendChild(el('span', 'conversation-unread-dot'));
  const content = el('div', 'conversation-item-content');
  const titleRow = el('div', 'conversation-item-title-row');
  titleRow.appendChild(el('span', 'conversation-item-title', truncate(titleOf(record), TITLE_MAX)));
  const dot = STATUS_DOT_MAP[statusOf(record)];
  if (dot) titleRow.appendChild(statusDot(dot));
  const subtitle = el('div', 'conversation-item-subtitle');
  if (Array.isArray(record.activeApps) && record.activeApps.length) subtitle.appendChild(el('span', 'conversation-app-names', appNames(record.activeApps)));
  const auth = env.auth;
  const isSuper = auth && auth.isSuperAdmin && auth.isSuperAdmin();
  const isAdmin = auth && auth.isAdmin && auth.isAdmin();
  if ((isSuper || isAdmin) && record.ownerUsername) {
    const owner = isSuper ? `${record.tenantName || ''}·@${record.ownerUsername}` : `@${record.ownerUsername}`;
    subtitle.appendChild(el('span', 'conversation-owner-tag', owner));
  }
  content.append(titleRow, subtitle);
  item.append(avatarWrap, content);
  item.addEventListener('click', () => env.onSelect && env.onSelect(record.id));
  rowsById.set(record.id, item);
  return item;
}

// Java-style string hash over UTF-16 code units, wrapped to 32 bits.
function userColor(userId) {
  let hash = 0;
  const s = String(userId || '');
  for (let i = 0; i < s.length; i++) hash = ((hash << 5) - hash + s.charCodeAt(i)) | 0;
  return AVATAR_PALETTE[Math.abs(hash) % AVATAR_PALETTE.length];
}

function initialOf(name) {
  const first = Array.from(String(name || ''))[0];
  return (first || '?').toUpperCase();
}

function peersOf(record) {
  const me = env.myId ? env.myId() : '';
  return (Array.isArray(record._participants) ? record._participants : []).filter((p) => p && p.userId !== me && p.kind === 'human');
}

// The shown title: the record's, else for a direct chat the peer's name (the chat's header
// says the same), else "新会话". A direct chat with Bob must not read as a new conversation.
// Control characters (a NUL among them) have no glyph: the list would draw them as boxes.
const CONTROL_CHARS = /[\u0000-\u0008\u000b-\u001f\u007f]/g;

function shownTitle(title) {
  return typeof title === 'string' ? title.replace(CONTROL_CHARS, '') : '';
}

function titleOf(record) {
  const title = shownTitle(record.title);
  if (title) return title;
  if (record.kind === 'direct') {
    const [peer] = peersOf(record);
    if (peer && typeof peer.displayName === 'string' && peer.displayName.trim()) return peer.displayName;
  }
  return '新会话';
}

function renderConversationAvatar(record) {
  const agent = () => {
    const a = el('div', 'conversation-avatar orvel-default');
    a.appendChild(el('span', '', PRODUCT_INITIAL));
    return a;
  };
  if (record.kind === 'ai') return agent();
  const peers = peersOf(record);
  if (!peers.length) return agent();
  if (peers.length === 1) {
    const a = el('div', 'conversation-avatar single-peer');
    a.style.background = userColor(peers[0].userId);
    a.appendChild(el('span', 'avatar-initial', initialOf(peers[0].displayName)));
    return a;
  }
  const small = peers.length <= 4;
  const a = el('div', `conversation-avatar ${small ? 'grid-2x2' : 'grid-3x3'}`);
  for (const p of peers.slice(0, small ? 4 : 9)) {
    const cell = el('div', 'avatar-cell', initialOf(p.displayName));
    cell.style.background = userColor(p.userId);
    a.appendChild(cell);
  }
  return a;
}

function itemEl(id) {
  const list = listEl();
  const known = rowsById.get(id);
  if (list && known && known.dataset.conversationId === id && list.contains(known)) return known;
  rowsById.delete(id);
  return null;
}

// The element of a group: its header (with the count) and its items.
function groupEl(key) {
  const list = listEl();
  if (!list) return null;
  for (const g of list.children) if (g.classList.contains('conversation-group') && g.dataset.group === key) return g;
  return null;
}

function showCount(key) {
  const count = groupEl(key)?.querySelector('.conversation-group-count');
  if (count) count.textContent = countText(state.counts[key]);
}

// --- live changes -----------------------------------------------------------------------

function groupHolding(id) {
  for (const { key } of GROUPS) {
    const i = state.groups[key].findIndex((c) => c.id === id);
    if (i >= 0) return { key, i };
  }
  return null;
}

function moveToTop(record) {
  state.groups.today.unshift(record);
  state.counts.today = (state.counts.today || 0) + 1;
}

// Shows `record` at the top of today after moveToTop: its row moves there when it is drawn
// (or a row is drawn for it) and the counts of today and of the group it left follow. The
// other rows, the groups' open or collapsed state and their buttons stay as they are; a long
// list is not rebuilt for one conversation. Without the tree on show (the feedback view, the
// empty list) the tree is rendered whole.
function showAtTop(record, fromKey) {
  const today = state.feedbackFilter ? null : windowOf('today');
  if (!today) {
    renderConversationTree();
    return;
  }
  const from = fromKey ? windowOf(fromKey) : null;
  const row = from ? from.nodes.get(record.id) : null;
  if (row) {
    from.nodes.delete(record.id);
    const avatar = row.querySelector('.conversation-avatar-wrapper');
    if (record.hasUnread === true && avatar && !avatar.querySelector('.conversation-unread-dot')) {
      avatar.appendChild(el('span', 'conversation-unread-dot'));
    }
    row.classList.toggle('active', record.id === env.getCurrentId());
    // The same element is today's first row while today's window draws it.
    if (today.items.style.display === 'none') {
      dropRow(row);
    } else {
      today.nodes.set(record.id, row);
      if (today.head.nextSibling !== row) today.items.insertBefore(row, today.head.nextSibling);
    }
  }
  showCount('today');
  if (fromKey && fromKey !== 'today') showCount(fromKey);
  redraw();
}

// Activity is applied once per frame (a timer when the page draws no frames): a flood of
// messages moves each conversation once, to where its newest message puts it.
const pendingActivity = new Map();
let activityScheduled = null;

function handleConversationActivity(message) {
  const msg = message || {};
  const id = msg.sessionID || msg.conversationID;
  if (!id || msg.parentID || id === env.getCurrentId()) return;
  // Kept in the order of the newest activity.
  pendingActivity.delete(id);
  pendingActivity.set(id, msg);
  if (activityScheduled === null) activityScheduled = onNextFrame(applyActivity);
}

function applyActivity() {
  activityScheduled = null;
  const moves = [...pendingActivity.values()];
  pendingActivity.clear();
  // The moves found in the list are made at once; the window is drawn once after them.
  batching = true;
  try {
    for (const msg of moves) moveForActivity(msg);
  } finally {
    batching = false;
  }
  if (paintDue) {
    paintDue = false;
    paintWindow();
  }
}

async function moveForActivity(msg) {
  const id = msg.sessionID || msg.conversationID;
  if (id === env.getCurrentId()) return;
  const hit = groupHolding(id);
  if (hit) {
    const record = state.groups[hit.key][hit.i];
    record.hasUnread = true;
    record.time = { ...(record.time || {}), updated: Date.now() };
    state.groups[hit.key].splice(hit.i, 1);
    if (state.counts[hit.key] > 0) state.counts[hit.key] -= 1;
    moveToTop(record);
    showAtTop(record, hit.key);
    return;
  }
  try {
    const res = await env.fetchWithAuth(`${env.apiUrl()}/conversations/${encodeURIComponent(id)}`);
    if (!res.ok) return;
    const record = await res.json();
    if (!record || !record.id || record.parentID || groupHolding(record.id)) return;
    // It may have been opened meanwhile (a blank conversation's first message comes this way).
    record.hasUnread = record.id !== env.getCurrentId();
    if (!record.status) record.status = 'idle';
    moveToTop(record);
    showAtTop(record, null);
  } catch (err) {
    console.warn('[ConvList] fetch for activity failed:', err);
  }
}

async function prependNewConversation(sessionID) {
  try {
    const res = await env.fetchWithAuth(`${env.apiUrl()}/conversations/${encodeURIComponent(sessionID)}`);
    if (!res.ok) return;
    const record = await res.json();
    if (!record || !record.id || groupHolding(record.id)) return;
    record.hasUnread = false;
    if (!record.status) record.status = 'idle';
    moveToTop(record);
    showAtTop(record, null);
  } catch (err) {
    console.warn('[ConvList] prepend failed:', err);
    loadConversations();
  }
}

// A conversation the member just created or fetched goes to the top of today, unless the list
// holds it already; the counts stay as the server gave them.
function addConversationToTop(record) {
  if (!record || !record.id || groupHolding(record.id)) return false;
  const r = { ...record };
  if (!Array.isArray(r._participants) && Array.isArray(r.participants)) {
    r._participants = r.participants.map((p) => ({ userId: p.userID || p.userId, kind: p.kind || 'human', displayName: p.displayName }));
  }
  if (!r.status) r.status = 'idle';
  state.groups.today.unshift(r);
  // The window drawn again, not a new list: a long list would be rebuilt for nothing.
  if (windowOf('today')) redraw();
  else if (!state.feedbackFilter) renderConversationTree();
  return true;
}

// After a deletion: out of its group, that group's count one lower (never below 0).
function removeConversation(id) {
  const hit = groupHolding(id);
  if (hit) {
    state.groups[hit.key].splice(hit.i, 1);
    if (state.counts[hit.key] > 0) state.counts[hit.key] -= 1;
  }
  state.feedbackList = state.feedbackList.filter((c) => c.id !== id);
  if (state.feedbackFilter) {
    renderFeedbackList();
    return;
  }
  const empty = GROUPS.every(({ key }) => state.groups[key].length === 0 && state.counts[key] === 0);
  const w = hit ? windowOf(hit.key) : null;
  if (empty || !w) {
    renderConversationTree();
    return;
  }
  // The row goes, the rows after it move up and its group's count follows; the rest of a long
  // list stays as it is.
  const row = w.nodes.get(id);
  if (row) {
    dropRow(row);
    w.nodes.delete(id);
  }
  showCount(hit.key);
  redraw();
}

// The first conversation of the list, groups in order.
function firstConversationId() {
  const first = knownConversations()[0];
  return first ? first.id : null;
}

function clearSessionUnread(id) {
  for (const { key } of GROUPS) for (const c of state.groups[key]) if (c.id === id) c.hasUnread = false;
  itemEl(id)?.querySelector('.conversation-unread-dot')?.remove();
}

function updateConversationStatusDot(id, status) {
  // The record keeps the status, for a row drawn later.
  for (const c of knownConversations()) if (c.id === id) c.status = (status && status.type) || 'idle';
  const item = itemEl(id);
  if (!item) return;
  const dotClass = STATUS_DOT_MAP[status && status.type];
  const existing = item.querySelectorAll('.conversation-status-dot');
  if (!dotClass) {
    for (const d of existing) d.remove();
    return;
  }
  let dot = existing[0];
  for (const extra of [...existing].slice(1)) extra.remove();
  if (!dot) {
    dot = statusDot(dotClass);
    item.querySelector('.conversation-item-title-row')?.appendChild(dot);
  }
  dot.className = `conversation-status-dot session-status-dot ${dotClass}`;
}

function updateTitle(id, title) {
  let record = null;
  for (const c of knownConversations()) {
    if (c.id !== id) continue;
    c.title = title;
    record = c;
  }
  const t = itemEl(id)?.querySelector('.conversation-item-title');
  if (t) t.textContent = truncate(record ? titleOf(record) : shownTitle(title) || '新会话', TITLE_MAX);
}

function updateActiveApps(id, apps) {
  for (const c of knownConversations()) if (c.id === id) c.activeApps = apps;
  const item = itemEl(id);
  const subtitle = item && item.querySelector('.conversation-item-subtitle');
  if (!subtitle) return;
  let names = subtitle.querySelector('.conversation-app-names');
  if (!apps.length) {
    names?.remove();
    return;
  }
  if (!names) {
    names = el('span', 'conversation-app-names');
    subtitle.insertBefore(names, subtitle.firstChild);
  }
  names.textContent = appNames(apps);
}

function setActiveItem(id) {
  const list = listEl();
  if (!list) return;
  // Only the rows marked now and the row of `id` change: touching every row of a long list
  // cost more than the switch itself.
  for (const n of list.querySelectorAll('.conversation-item.active')) {
    if (n.dataset.conversationId !== id) n.classList.remove('active');
  }
  // A conversation the list holds but has not drawn is scrolled to.
  const row = id ? itemEl(id) || revealRow(id) : null;
  if (row) row.classList.add('active');
}

// The super-administrator's feedback filter bar.
function updateFeedbackTabs(isSuperAdmin) {
  const existing = document.getElementById('sa-feedback-tabs');
  if (!isSuperAdmin) {
    existing?.remove();
    return;
  }
  const list = listEl();
  if (existing || !list) return;
  const bar = el('div', 'sa-feedback-tabs');
  bar.id = 'sa-feedback-tabs';
  const tabs = [
    { filter: null, text: 'All' },
    { filter: 'like', icon: 'ri-thumb-up-line' },
    { filter: 'dislike', icon: 'ri-thumb-down-line' },
  ];
  for (const t of tabs) {
    const b = el('button', 'sa-feedback-tab' + (t.filter ? ` ${t.filter}` : ''), t.text);
    b.type = 'button';
    if (t.icon) b.appendChild(el('i', t.icon));
    if (t.filter === state.feedbackFilter) b.classList.add('active');
    b.addEventListener('click', () => {
      state.feedbackFilter = t.filter;
      for (const other of bar.children) other.classList.toggle('active', other === b);
      resetListState();
      loadConversations(t.filter);
    });
    bar.appendChild(b);
  }
  list.parentNode.insertBefore(bar, list);
}

function initConversationDivider() {
  const divider = document.getElementById('conversation-divider');
  const sidebar = document.getElementById('conversation-sidebar');
  if (!divider || !sidebar || divider.dataset.bound) return;
  divider.dataset.bound = '1';
  divider.addEventListener('pointerdown', (e) => {
    if (window.innerWidth <= 768) return;
    divider.setPointerCapture(e.pointerId);
    divider.classList.add('dragging');
    const startX = e.clientX;
    const startW = sidebar.getBoundingClientRect().width;
    const move = (ev) => {
      sidebar.style.width = Math.min(480, Math.max(180, startW + ev.clientX - startX)) + 'px';
    };
    const up = () => {
      divider.classList.remove('dragging');
      divider.removeEventListener('pointermove', move);
      divider.removeEventListener('pointerup', up);
    };
    divider.addEventListener('pointermove', move);
    divider.addEventListener('pointerup', up);
  });
}

export {
  STATUS_DOT_MAP,
  AVATAR_PALETTE,
  initConversationList,
  resetListState,
  resetFeedbackFilter,
  knownConversations,
  findConversation,
  loadConversations,
  loadGroupPage,
  renderConversationTree,
  renderGroupItems,
  prependNewConversation,
  addConversationToTop,
  removeConversation,
  firstConversationId,
  handleConversationActivity,
  clearSessionUnread,
  updateConversationStatusDot,
  updateTitle,
  updateActiveApps,
  setActiveItem,
  updateFeedbackTabs,
  initConversationDivider,
  userColor,
  initialOf,
};
