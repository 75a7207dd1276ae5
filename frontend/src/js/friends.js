// The sidebar's friends tab: new requests and recent acceptances, the member's contacts (a
// click opens a direct chat) and the blocked members, with the tab badge counting the requests
// received and not yet answered. The stream's link events arrive here through the controller.
// Every text from the backend is written as text.

import { fetchLinkRows, peerIdOf, peerNameOf } from './friend-links.js';
import { el } from './ui-kit/dom.js';
import { initialOf } from './conversation-list.js';

const RECENT_MS = 7 * 24 * 60 * 60 * 1000;
const SHORT_BANNER_MS = 3000;
const LONG_BANNER_MS = 5000;

const state = { active: false, badge: 0, seq: 0 };
// The contacts not drawn yet, while a long list is drawn as the member scrolls.
let pendingContacts = null;
let env = null;
let bound = false;

function listEl() {
  return document.getElementById('friend-list');
}

function updateFriendBadge() {
  const badge = document.getElementById('friend-badge');
  if (!badge) return;
  if (state.badge > 0) {
    badge.textContent = state.badge > 99 ? '99+' : String(state.badge);
    badge.style.display = '';
  } else {
    badge.textContent = '';
    badge.style.display = 'none';
  }
}

function selectTab(tab) {
  for (const t of document.querySelectorAll('.sidebar-tab')) t.classList.toggle('active', t === tab);
  const friends = tab.dataset.tab === 'friends';
  state.active = friends;
  const conversations = document.getElementById('conversation-list');
  const list = listEl();
  if (conversations) conversations.style.display = friends ? 'none' : '';
  if (list) list.style.display = friends ? 'block' : 'none';
  if (!friends) return;
  state.badge = 0;
  updateFriendBadge();
  loadFriendList();
}

// env: {fetchWithAuth, apiUrl, myId(), startDirectChat(id), showBanner(opts)}; the tabs are
// bound once per page, the environment is taken at every sign-in.
function initSidebarTabs(environment) {
  env = environment;
  if (bound) return;
  bound = true;
  for (const tab of document.querySelectorAll('.sidebar-tab')) tab.addEventListener('click', () => selectTab(tab));
}

function isFriendsTabActive() {
  return state.active;
}

function banner(title, duration) {
  env?.showBanner?.({ type: 'info', title, duration });
}

function section(title, rows, emptyText, more = null) {
  const wrap = el('div', 'friend-section');
  const header = el('div', 'friend-section-header');
  header.append(el('i', 'ri-arrow-down-s-line'), el('span', '', title));
  const body = el('div', 'friend-section-body');
  if (rows.length) body.append(...rows);
  else body.appendChild(el('div', 'friend-empty', emptyText));
  if (more) body.appendChild(more);
  header.addEventListener('click', () => {
    body.style.display = body.style.display === 'none' ? '' : 'none';
  });
  wrap.append(header, body);
  return wrap;
}

function item(peerId, name, sub) {
  const row = el('div', 'friend-item');
  row.dataset.peerId = String(peerId ?? '');
  const info = el('div', 'friend-info');
  info.append(el('div', 'friend-name', name), el('div', 'friend-sub', sub));
  row.append(el('div', 'friend-avatar', initialOf(name)), info);
  return row;
}

function button(className, text, kind, onClick) {
  const b = el('button', `ui-btn ui-btn--${kind} ui-btn--sm ${className}`, text);
  b.type = 'button';
  // A button never also acts as the row under it.
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    onClick();
  });
  return b;
}

function render(rows, contacts, me) {
  const now = Date.now();
  const fresh = rows.filter((r) => r.status === 'pending' || (r.status === 'accepted' && now - Number(r.updated_at) < RECENT_MS));
  const newRows = fresh.map((r) => {
    const peer = peerIdOf(r, me);
    const received = r.status === 'pending' && r.requested_by !== me;
    const sub = r.status === 'accepted' ? '✓ 已添加' : received ? '请求添加你为好友' : '等待验证';
    const row = item(peer, peerNameOf(r, me), sub);
    if (received) {
      const actions = el('div', 'friend-actions');
      actions.append(
        button('friend-accept-btn', '接受', 'primary', () => handleFriendAction(peer, 'accept')),
        button('friend-reject-btn', '拒绝', 'ghost', () => handleFriendAction(peer, 'reject')),
      );
      row.appendChild(actions);
    }
    return row;
  });
  const shownNow = contacts.slice(0, FIRST_CONTACTS).map(contactRow);
  const later = contacts.slice(FIRST_CONTACTS);
  const more = later.length ? el('div', 'friend-more') : null;
  const blocked = rows.filter((r) => r.status === 'blocked').map((r) => {
    const peer = peerIdOf(r, me);
    const row = item(peer, peerNameOf(r, me), '已屏蔽');
    row.appendChild(button('friend-unblock-btn', '解除', 'ghost', () => unblock(peer)));
    return row;
  });
  stopPending();
  listEl()?.replaceChildren(
    section('新的好友', newRows, '暂无新的好友'),
    section(`好友 (${contacts.length})`, shownNow, '暂无好友', more),
    section(`黑名单 (${blocked.length})`, blocked, '暂无'),
  );
  if (more) drawAsScrolled(more, later, shownNow[0]);
}

function contactRow(c) {
  let sub = `@${c.userID ?? ''}`;
  if (c.tenantName) sub += ` · ${c.tenantName}`;
  const row = item(c.userID, c.displayName || String(c.userID ?? ''), sub);
  row.querySelector('.friend-avatar').textContent = initialOf(c.displayName);
  row.addEventListener('click', () => env?.startDirectChat?.(c.userID));
  return row;
}

// A member may have a thousand contacts, and drawing them all at once holds the page long
// after the first screen is ready. The first rows are drawn with the list; a spacer as tall
// as the others would be stands below them, and whenever it comes near the view the next
// rows take its place, a few milliseconds' worth per frame. The blocked section stays below,
// where it would be with every row drawn.
const FIRST_CONTACTS = 40;
const ROW_PX = 48;
const NEAR_PX = 600;
const DRAW_MS = 8;
const CHUNK_ROWS = 40;

function stopPending() {
  if (pendingContacts) pendingContacts.observer.disconnect();
  pendingContacts = null;
}

function drawAsScrolled(spacer, contacts, sample) {
  const measured = sample ? sample.getBoundingClientRect().height : 0;
  const rowPx = measured || ROW_PX;
  let next = 0;
  const size = () => {
    spacer.style.height = `${(contacts.length - next) * rowPx}px`;
  };
  size();
  const pending = { observer: null };
  const drawMore = () => {
    if (pendingContacts !== pending) return;
    // The rows go in blocks of CHUNK_ROWS that the engine skips while out of view: a thousand
    // rows tracked one by one cost more per frame than the rows themselves, and a block of
    // hundreds in view is laid out whole.
    const rows = document.createDocumentFragment();
    const t0 = performance.now();
    do {
      const chunk = el('div', 'friend-chunk');
      const end = Math.min(contacts.length, next + CHUNK_ROWS);
      chunk.style.containIntrinsicSize = `auto ${(end - next) * rowPx}px`;
      while (next < end) chunk.appendChild(contactRow(contacts[next++]));
      rows.appendChild(chunk);
    } while (next < contacts.length && performance.now() - t0 < DRAW_MS);
    spacer.before(rows);
    if (next >= contacts.length) {
      stopPending();
      spacer.remove();
      return;
    }
    size();
    // Observed afresh, the spacer is reported again if it is still near the view.
    pending.observer.unobserve(spacer);
    pending.observer.observe(spacer);
  };
  pending.observer = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) drawMore();
  }, { root: listEl(), rootMargin: `${NEAR_PX}px 0px` });
  pendingContacts = pending;
  pending.observer.observe(spacer);
}

async function loadFriendList() {
  if (!env) return;
  const seq = ++state.seq;
  const me = env.myId();
  try {
    const [rows, contacts] = await Promise.all([
      fetchLinkRows(env.fetchWithAuth, env.apiUrl),
      env.fetchWithAuth(`${env.apiUrl}/im/contacts?scope=all`).then((res) => {
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        return res.json();
      }),
    ]);
    // A load overtaken by a later one, or by a logout, renders nothing.
    if (seq !== state.seq) return;
    state.badge = rows.filter((r) => r.status === 'pending' && r.requested_by !== me).length;
    updateFriendBadge();
    render(rows, Array.isArray(contacts) ? contacts.filter((c) => c && typeof c === 'object') : [], me);
  } catch (err) {
    if (seq !== state.seq) return;
    console.warn('[Friends] load failed:', err);
    stopPending();
    listEl()?.replaceChildren(el('div', 'friend-empty', '加载失败'));
  }
}

async function linkRequest(peerID, init, doneText) {
  try {
    const res = await env.fetchWithAuth(`${env.apiUrl}/im/links/${encodeURIComponent(peerID)}`, init);
    if (!res.ok) return;
    banner(doneText, SHORT_BANNER_MS);
    await loadFriendList();
  } catch (err) {
    console.warn('[Friends] action failed:', err);
  }
}

function handleFriendAction(peerID, action) {
  if (!env) return Promise.resolve();
  if (action === 'accept') return linkRequest(peerID, { method: 'PATCH', body: JSON.stringify({ status: 'accepted' }) }, '已接受好友请求');
  if (action === 'reject') return linkRequest(peerID, { method: 'DELETE' }, '已拒绝好友请求');
  return Promise.resolve();
}

function unblock(peerID) {
  return linkRequest(peerID, { method: 'DELETE' }, '已解除屏蔽');
}

function reloadWhenOpen() {
  if (state.active) loadFriendList();
}

function onFriendLinkRequested(p) {
  if (!env || !p || p.toUserID !== env.myId()) return;
  state.badge += 1;
  updateFriendBadge();
  banner(`${p.fromUserName || '有人'} 请求添加你为好友`, LONG_BANNER_MS);
  reloadWhenOpen();
}

function onFriendLinkUpdated(p) {
  if (!env) return;
  if (p && p.status === 'accepted' && p.toUserID === env.myId()) banner(`${p.fromUserName || '对方'} 已接受你的好友请求`, LONG_BANNER_MS);
  reloadWhenOpen();
}

// The notice needs a record that names the link's members; a malformed event raises none.
function onFriendLinkRemoved(p) {
  if (!env) return;
  if (!p || typeof p !== 'object' || !Array.isArray(p.userIDs) || !p.userIDs.some((id) => typeof id === 'string' && id)) return;
  banner('好友关系已解除', SHORT_BANNER_MS);
  reloadWhenOpen();
}

// Logout: nothing of this member stays, and a load still under way renders nothing. The tab
// stays as it was, so that the next member's sign-in loads their own list into it.
function resetFriends() {
  state.seq += 1;
  stopPending();
  state.badge = 0;
  updateFriendBadge();
  listEl()?.replaceChildren();
}

export {
  initSidebarTabs,
  isFriendsTabActive,
  loadFriendList,
  updateFriendBadge,
  handleFriendAction,
  onFriendLinkRequested,
  onFriendLinkUpdated,
  onFriendLinkRemoved,
  resetFriends,
};
