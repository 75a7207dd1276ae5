// The share-target chooser a plug-in app opens to send something into a conversation: the
// open conversation, the member's other direct and group chats, and friends (choosing one
// opens a direct chat with them first). It lies over the app's own window only, so the rest
// of the page stays usable. Every text from the backend is shown as text.

import { fetchWithAuth, getApiUrl, getAuth, switchSession } from './os-core.js';
import { el, ensureStyle } from './ui-kit/dom.js';
import { peerIdOf } from './friend-links.js';

const TAG = '[share-panel]';
const STYLE_ID = 'shp-style';

const STYLE = `
.shp-overlay { position: absolute; inset: 0; z-index: 50; display: flex; align-items: center; justify-content: center; background: rgba(0, 0, 0, 0.35); }
.shp-overlay.shp-overlay--page { position: fixed; z-index: 100000; }
.shp-dialog { width: 340px; max-width: 92%; max-height: 86%; display: flex; flex-direction: column; border-radius: 12px; background: var(--bg-card, #faf7f0); color: var(--text-main, #3c3226); box-shadow: 0 16px 48px rgba(60, 50, 38, 0.18); overflow: hidden; }
.shp-header { display: flex; align-items: center; justify-content: space-between; padding: 12px 14px 6px; font-weight: 600; }
.shp-close { width: 28px; height: 28px; border-radius: 6px; font-size: 18px; color: var(--text-muted, #8c7e6a); cursor: pointer; }
.shp-search { margin: 4px 14px 8px; padding: 6px 10px; border: 1px solid var(--border-color-default, #d4c9b5); border-radius: 6px; background: var(--bg-input, #fdfcf8); }
.shp-list { flex: 1; overflow-y: auto; padding: 0 8px 10px; }
.shp-section { padding: 8px 6px 4px; font-size: 0.72rem; color: var(--text-muted, #8c7e6a); }
.shp-item { display: flex; align-items: center; gap: 10px; width: 100%; padding: 6px; border-radius: 8px; text-align: left; cursor: pointer; }
.shp-item:hover { background: var(--bg-panel, #efe9dc); }
.shp-avatar { flex: none; width: 30px; height: 30px; border-radius: 50%; display: flex; align-items: center; justify-content: center; background: var(--color-primary, #2b5ea7); color: #fff; font-size: 0.8rem; }
.shp-avatar--friend { background: var(--color-accent, #6a4c93); }
.shp-text { flex: 1; min-width: 0; }
.shp-name, .shp-meta { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.shp-meta { font-size: 0.72rem; color: var(--text-muted, #8c7e6a); }
.shp-tag { flex: none; font-size: 0.72rem; color: var(--color-primary, #2b5ea7); }
.shp-empty { padding: 18px 6px; text-align: center; font-size: 0.8rem; color: var(--text-muted, #8c7e6a); }
`;


async function getJson(path) {
  try {
    const res = await fetchWithAuth(`${getApiUrl()}${path}`);
    if (!res.ok) return null;
    return await res.json();
  } catch (err) {
    console.warn(`${TAG} ${path} failed:`, err && err.message);
    return null;
  }
}

function conversationsOf(body) {
  let list = [];
  if (Array.isArray(body)) list = body;
  else if (body && body.groups && typeof body.groups === 'object') list = Object.values(body.groups).flat();
  return list.filter((c) => c && typeof c.id === 'string' && (c.kind === 'direct' || c.kind === 'group'));
}

function conversationName(c, isCurrent) {
  if (typeof c.title === 'string' && c.title) return c.title;
  const people = Array.isArray(c._participants) ? c._participants.map((p) => p && p.displayName).filter(Boolean) : [];
  if (people.length) return people.join('、');
  return isCurrent ? '当前会话' : '会话';
}

// Friends are the accepted link rows; the peer is whichever side is not the member.
function friendsOf(rows, me) {
  if (!Array.isArray(rows)) return [];
  return rows
    .filter((r) => r && r.status === 'accepted')
    .map((r) => ({ id: peerIdOf(r, me), name: typeof r.peerName === 'string' ? r.peerName : '' }))
    .filter((f) => typeof f.id === 'string' && f.id);
}

function item({ name, meta, tag, friend = false, onChoose }) {
  const btn = el('button', 'shp-item');
  btn.type = 'button';
  const avatar = el('span', `shp-avatar${friend ? ' shp-avatar--friend' : ''}`, (name || '?').charAt(0));
  const text = el('span', 'shp-text');
  text.append(el('div', 'shp-name', name), el('div', 'shp-meta', meta));
  btn.append(avatar, text, el('span', 'shp-tag', tag));
  btn.addEventListener('click', onChoose);
  return btn;
}

async function openDirectChat(friendId) {
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/conversations`, {
      method: 'POST',
      body: JSON.stringify({ kind: 'direct', withUserID: friendId }),
    });
    if (!res.ok) return null;
    const record = await res.json();
    if (!record || typeof record.id !== 'string' || !record.id) return null;
    await switchSession(record.id);
    return record.id;
  } catch (err) {
    console.error(`${TAG} direct chat failed:`, err && err.message);
    return null;
  }
}

// Resolves with the chosen conversation's id, or null when the member cancels (or `signal`
// aborts: the app has stopped waiting).
function openSharePanel({ winId, currentId = null, signal } = {}) {
  ensureStyle(STYLE_ID, STYLE);
  return new Promise((resolve) => {
    if (signal && signal.aborted) {
      resolve(null);
      return;
    }
    const host = document.querySelector(`#${CSS.escape(winId || '')} .win-body`);
    const overlay = el('div', `shp-overlay${host ? '' : ' shp-overlay--page'}`);
    const dialog = el('div', 'shp-dialog');
    const header = el('div', 'shp-header');
    const close = el('button', 'shp-close', '×');
    close.type = 'button';
    close.title = '取消';
    header.append(el('span', 'shp-title', '分享到...'), close);
    const search = el('input', 'shp-search');
    search.placeholder = '搜索会话或好友...';
    const list = el('div', 'shp-list');
    dialog.append(header, search, list);
    overlay.appendChild(dialog);

    let done = false;
    const closePanel = () => {
      if (done) return false;
      done = true;
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      signal?.removeEventListener('abort', onAbort);
      return true;
    };
    const finish = (id) => {
      if (closePanel()) resolve(id);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        finish(null);
      }
    };
    const onAbort = () => finish(null);
    close.addEventListener('click', () => finish(null));
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) finish(null);
    });
    document.addEventListener('keydown', onKey, true);
    signal?.addEventListener('abort', onAbort);
    (host || document.body).appendChild(overlay);
    search.focus();

    let conversations = [];
    let friends = [];
    const render = () => {
      const q = search.value.trim().toLowerCase();
      const matches = (name) => !q || name.toLowerCase().includes(q);
      list.replaceChildren();
      const current = currentId ? conversations.find((c) => c.id === currentId) : null;
      const currentName = current ? conversationName(current, true) : '当前会话';
      let shown = 0;
      if (currentId && matches(currentName)) {
        list.append(el('div', 'shp-section', '📌 当前会话'), item({ name: currentName, meta: '点击发送到此会话', tag: '发送', onChoose: () => finish(currentId) }));
        shown += 1;
      }
      const others = conversations.filter((c) => c.id !== currentId).map((c) => ({ c, name: conversationName(c, false) })).filter(({ name }) => matches(name));
      if (others.length) {
        list.append(el('div', 'shp-section', '💬 其他会话'));
        for (const { c, name } of others) {
          const count = Array.isArray(c._participants) ? c._participants.length : Array.isArray(c.participants) ? c.participants.length : 0;
          list.append(item({ name, meta: c.kind === 'group' ? `${count} 人` : '私聊', tag: '分享', onChoose: () => finish(c.id) }));
        }
        shown += others.length;
      }
      const people = friends.filter((f) => matches(f.name));
      if (people.length) {
        list.append(el('div', 'shp-section', '👤 好友（点击创建会话并分享）'));
        for (const f of people) {
          list.append(
            item({
              name: f.name,
              meta: '好友',
              tag: '分享',
              friend: true,
              onChoose: () => {
                if (!closePanel()) return;
                openDirectChat(f.id).then((id) => resolve(signal && signal.aborted ? null : id));
              },
            }),
          );
        }
        shown += people.length;
      }
      if (!shown) list.append(el('div', 'shp-empty', '没有匹配的会话或好友'));
    };
    search.addEventListener('input', render);
    render();
    const me = getAuth()?.getUser?.()?.id;
    Promise.all([getJson('/conversations'), getJson('/im/links')]).then(([convs, links]) => {
      conversations = conversationsOf(convs);
      friends = friendsOf(links, me);
      if (!done) render();
    });
  });
}

export { openSharePanel };
