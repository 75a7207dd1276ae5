// The new-conversation dialog behind the sidebar's "+" button: talk to the agent, or search
// members and pick one (a direct chat) or several (a group). A member of another tenant who is
// not a friend yet gets a link request instead of a place in the selection. Only the newest
// search renders; every text from the backend is written as text.

import { createModal } from './ui-kit/modal.js';
import { fetchLinkRows, friendIdSet } from './friend-links.js';
import { el } from './ui-kit/dom.js';
import { initialOf } from './conversation-list.js';

const SEARCH_DELAY_MS = 200;
const FOCUS_DELAY_MS = 100;
const SEARCH_LIMIT = 10;
const BANNER_MS = 3000;

// Page-wide: a search of a closed dialog can never pass for one of a later dialog.
let searchSeq = 0;
let open = null;

function closeNewConversationDialog() {
  if (!open) return;
  const d = open;
  open = null;
  clearTimeout(d.timer);
  d.modal.dispose();
}

// env: {fetchWithAuth, apiUrl, myId(), createSession(), startDirectChat(id), createGroup(ids),
// showBanner(opts)}
function showNewConversationDialog(env) {
  const panel = document.getElementById('chat-panel');
  if (!panel) {
    env.createSession();
    return;
  }
  closeNewConversationDialog();

  const root = el('div', 'new-conv-dialog');
  const orvelBtn = el('button', 'new-conv-orvel-btn');
  orvelBtn.type = 'button';
  orvelBtn.append(el('i', 'ri-robot-2-line'), el('span', '', '和 Orvel 对话'));
  const divider = el('div', 'new-conv-divider');
  divider.appendChild(el('span', '', '或选择联系人'));
  const search = el('input', 'new-conv-search');
  search.type = 'text';
  search.placeholder = '搜索用户 ID 或姓名...';
  const results = el('div', 'new-conv-results');
  const bar = el('div', 'new-conv-action-bar');
  const chips = el('div', 'new-conv-selected-chips');
  const createBtn = el('button', 'ui-btn ui-btn--primary ui-btn--sm btn-create-conv');
  createBtn.type = 'button';
  createBtn.id = 'btn-create-conv';
  createBtn.style.display = 'none';
  bar.append(chips, createBtn);
  root.append(orvelBtn, divider, search, results, bar);

  const d = { timer: 0, selected: new Map(), done: false, modal: null };
  d.modal = createModal({
    title: '新建会话',
    body: root,
    size: 'sm',
    container: panel,
    onClose: () => {
      if (open === d) open = null;
      clearTimeout(d.timer);
    },
  });
  open = d;
  setTimeout(() => {
    if (open === d) search.focus();
  }, FOCUS_DELAY_MS);

  const live = () => open === d;

  const renderSelection = () => {
    chips.replaceChildren();
    for (const m of d.selected.values()) {
      const chip = el('span', 'new-conv-chip', initialOf(m.displayName));
      chip.title = m.displayName;
      chips.appendChild(chip);
    }
    const n = d.selected.size;
    createBtn.style.display = n ? '' : 'none';
    createBtn.textContent = n === 1 ? '发起聊天' : `创建群聊 (${n})`;
  };

  const status = (className, text) => results.replaceChildren(el('div', className, text));

  const sendLinkRequest = async (userID) => {
    try {
      const res = await env.fetchWithAuth(`${env.apiUrl}/im/links`, { method: 'POST', body: JSON.stringify({ toUserID: userID }) });
      const answer = await res.json().catch(() => null);
      if (!live()) return;
      const title = answer && answer.ok ? '好友请求已发送' : (answer && answer.error) || '请求失败';
      env.showBanner({ type: 'info', title, duration: BANNER_MS });
    } catch (err) {
      console.warn('[NewConv] link request failed:', err);
    }
  };

  const row = (m, friends) => {
    const external = m.isExternal === 1;
    const name = typeof m.displayName === 'string' ? m.displayName : '';
    const item = el('div', 'new-conv-user-item');
    item.dataset.userId = String(m.userID ?? '');
    item.dataset.isExternal = external ? '1' : '0';
    const info = el('div', 'new-conv-user-info');
    const nameEl = el('div', 'new-conv-user-name', name);
    const friend = external && friends.has(m.userID);
    if (external) nameEl.appendChild(friend ? el('span', 'new-conv-status added', '✓') : el('span', 'new-conv-status add', '添加'));
    let idLine = `@${m.userID ?? ''}`;
    if (external && m.tenantName) idLine += ` · ${m.tenantName}`;
    info.append(nameEl, el('div', 'new-conv-user-id', idLine));
    item.append(el('div', 'new-conv-user-avatar', initialOf(name)), info);
    if (d.selected.has(m.userID)) item.classList.add('selected');
    item.addEventListener('click', () => {
      if (external && !friend) {
        sendLinkRequest(m.userID);
        return;
      }
      if (d.selected.has(m.userID)) d.selected.delete(m.userID);
      else d.selected.set(m.userID, { userID: m.userID, displayName: name.trim() });
      item.classList.toggle('selected', d.selected.has(m.userID));
      renderSelection();
    });
    return item;
  };

  const runSearch = async (query, seq) => {
    status('new-conv-searching', '搜索中...');
    const me = env.myId();
    try {
      const [members, rows] = await Promise.all([
        env.fetchWithAuth(`${env.apiUrl}/im/members/search?q=${encodeURIComponent(query)}&scope=all&limit=${SEARCH_LIMIT}`).then((res) => {
          if (!res.ok) throw new Error(`HTTP ${res.status}`);
          return res.json();
        }),
        fetchLinkRows(env.fetchWithAuth, env.apiUrl),
      ]);
      if (seq !== searchSeq || !live()) return;
      const list = Array.isArray(members) ? members.filter((m) => m && typeof m === 'object') : [];
      if (!list.length) {
        status('new-conv-empty', '未找到匹配的用户');
        return;
      }
      const friends = friendIdSet(rows, me);
      results.replaceChildren(...list.map((m) => row(m, friends)));
    } catch (err) {
      if (seq !== searchSeq || !live()) return;
      console.warn('[NewConv] search failed:', err);
      status('new-conv-empty', '搜索失败，请重试');
    }
  };

  search.addEventListener('input', () => {
    clearTimeout(d.timer);
    const query = search.value.trim();
    if (!query) {
      // An answer of a search typed before the field was emptied must not fill it again.
      searchSeq += 1;
      results.replaceChildren();
      return;
    }
    const seq = ++searchSeq;
    d.timer = setTimeout(() => runSearch(query, seq), SEARCH_DELAY_MS);
  });

  orvelBtn.addEventListener('click', () => {
    closeNewConversationDialog();
    env.createSession();
  });

  // One creation per dialog: the dialog closes at the first click.
  createBtn.addEventListener('click', () => {
    if (d.done || !d.selected.size) return;
    d.done = true;
    const ids = [...d.selected.keys()];
    closeNewConversationDialog();
    if (ids.length === 1) env.startDirectChat(ids[0]);
    else env.createGroup(ids);
  });
}

export { showNewConversationDialog, closeNewConversationDialog };
