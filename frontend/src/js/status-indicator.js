// The connection status lamp: one coloured dot for the page's connections (the session
// stream, the member's mail accounts watched by the backend, the MCP servers) instead of a
// banner for every hiccup, and a small panel listing the current problems by category. It is
// mounted at the foot of the navigation bar and in the desktop menubar's status area.

import { isDesktopHost } from './platform.js';

const RANK = { critical: 0, warning: 1, ok: 2 };
const CATEGORIES = {
  email: ['邮件', '📧'],
  mcp: ['MCP 服务', '🔌'],
  sse: ['连接', '📡'],
};

const items = new Map();
const listeners = [];

const StatusStore = {
  upsert(id, data) {
    items.set(id, { ...data, id, timestamp: Date.now() });
    notify();
  },
  remove(id) {
    items.delete(id);
    notify();
  },
  // Removes every item (a new member starts with a clean lamp).
  clear() {
    items.clear();
    notify();
  },
  getAll() {
    const rank = (s) => (s in RANK ? RANK[s] : 3);
    return [...items.values()].sort((a, b) => rank(a.status) - rank(b.status));
  },
  getHighestSeverity() {
    let worst = 'ok';
    for (const it of items.values()) {
      if (it.status === 'critical') return 'critical';
      if (it.status === 'warning') worst = 'warning';
    }
    return worst;
  },
  countBad() {
    let n = 0;
    for (const it of items.values()) if (it.status === 'critical' || it.status === 'warning') n += 1;
    return n;
  },
  onChange(listener) {
    listeners.push(listener);
  },
};

function notify() {
  for (const l of [...listeners]) {
    try {
      l();
    } catch {
      // One broken listener must not silence the lamp.
    }
  }
}

let navMount = null;
let menubarMount = null;
let panel = null;
let panelOpen = false;

function dotClass() {
  return `status-dot ${StatusStore.getHighestSeverity()}`;
}

function refreshMounts() {
  if (navMount) {
    navMount.dot.className = dotClass();
    const bad = StatusStore.countBad();
    navMount.badge.style.display = bad > 0 ? 'flex' : 'none';
    navMount.badge.textContent = bad > 9 ? '!' : bad > 0 ? String(bad) : '';
  }
  if (menubarMount) menubarMount.className = dotClass();
  if (panelOpen) renderPanel();
}

function mountNavibar() {
  const bar = document.getElementById('navibar');
  if (!bar || navMount) return;
  const box = document.createElement('div');
  box.className = 'navibar-status';
  box.title = '连接状态';
  const dot = document.createElement('span');
  const badge = document.createElement('span');
  badge.className = 'status-badge';
  badge.style.display = 'none';
  box.append(dot, badge);
  box.addEventListener('click', (e) => {
    e.stopPropagation();
    togglePanel('web');
  });
  bar.appendChild(box);
  navMount = { box, dot, badge };
}

function mountMenubar() {
  const area = document.querySelector('.desktop-menubar-status');
  if (!area || menubarMount) return;
  const dot = document.createElement('span');
  const span = area.querySelector('span');
  if (!span) {
    area.appendChild(dot);
  } else {
    // Before the first span, or before the child of the area that holds it.
    let before = span;
    while (before.parentElement !== area) before = before.parentElement;
    area.insertBefore(dot, before);
  }
  area.addEventListener('click', (e) => {
    e.stopPropagation();
    togglePanel('desktop');
  });
  menubarMount = dot;
}

function ensurePanel() {
  if (panel) return panel;
  panel = document.createElement('div');
  panel.className = 'status-panel';
  const header = document.createElement('div');
  header.className = 'status-panel-header';
  const title = document.createElement('span');
  title.textContent = '连接状态';
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'status-panel-close';
  close.textContent = '✕';
  close.addEventListener('click', (e) => {
    e.stopPropagation();
    closePanel();
  });
  header.append(title, close);
  const body = document.createElement('div');
  body.className = 'status-panel-body';
  panel.append(header, body);
  document.body.appendChild(panel);
  return panel;
}

function renderPanel() {
  const body = panel.querySelector('.status-panel-body');
  body.replaceChildren();
  const all = StatusStore.getAll();
  if (all.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'status-panel-empty';
    empty.textContent = '所有连接正常运行 ✨';
    body.appendChild(empty);
    return;
  }
  const groups = new Map();
  for (const it of all) {
    if (!groups.has(it.category)) groups.set(it.category, []);
    groups.get(it.category).push(it);
  }
  let first = true;
  for (const [category, list] of groups) {
    if (!first) {
      const divider = document.createElement('div');
      divider.className = 'status-panel-divider';
      body.appendChild(divider);
    }
    first = false;
    const [label, mark] = CATEGORIES[category] || [String(category), '📌'];
    const head = document.createElement('div');
    head.className = 'status-group-title';
    head.textContent = `${mark}  ${label}`;
    body.appendChild(head);
    for (const it of list) {
      const row = document.createElement('div');
      row.className = 'status-item';
      const dot = document.createElement('span');
      dot.className = `status-item-dot ${it.status}`;
      const name = document.createElement('span');
      name.className = 'status-item-name';
      name.textContent = it.name ?? '';
      const msg = document.createElement('span');
      msg.className = 'status-item-msg';
      msg.textContent = it.message ?? '';
      row.append(dot, name, msg);
      body.appendChild(row);
    }
  }
}

function openPanel(position) {
  const p = ensurePanel();
  p.classList.remove('status-panel--desktop', 'status-panel--web');
  p.classList.add(`status-panel--${position}`, 'open');
  panelOpen = true;
  renderPanel();
}

function closePanel() {
  if (!panel) return;
  panel.classList.remove('open');
  panelOpen = false;
}

function togglePanel(position) {
  if (panelOpen) closePanel();
  else openPanel(position);
}

let documentListener = false;

// At every sign-in. Each place gets its lamp once, however often this runs.
function initStatusIndicator() {
  mountNavibar();
  mountMenubar();
  if (!documentListener) {
    documentListener = true;
    StatusStore.onChange(refreshMounts);
    document.addEventListener('click', (e) => {
      if (panelOpen && !panel.contains(e.target)) closePanel();
    });
  }
  StatusStore.upsert('sse', { category: 'sse', name: 'SSE 连接', status: 'ok', message: '已连接' });
}

// At logout: the next member must not see the previous member's problems.
function resetStatusIndicator() {
  closePanel();
  StatusStore.clear();
}

function setSseStatus(connected, message) {
  StatusStore.upsert('sse', {
    category: 'sse',
    name: 'SSE 连接',
    status: connected ? 'ok' : 'critical',
    message: message || (connected ? '已连接' : '连接已断开'),
  });
}

// Mail connection alerts go into the lamp; returns true when it took the alert.
function handleSystemAlertForStatus(alert) {
  if (!alert || typeof alert.id !== 'string' || !alert.id.startsWith('imap:')) return false;
  if (alert.resolved) {
    StatusStore.remove(alert.id);
    return true;
  }
  const parts = alert.id.split(':');
  const name = parts.length >= 3 ? parts.slice(2).join(':') : alert.id;
  StatusStore.upsert(alert.id, { category: 'email', name, status: 'critical', message: alert.message || '连接断开' });
  return true;
}

function handleMcpStatus(status) {
  if (!status || typeof status !== 'object' || !status.name) return;
  // Only the desktop host can start local servers.
  if (!isDesktopHost && status.transport === 'stdio') return;
  const state = status.status || 'unknown';
  const id = `mcp:${status.name}`;
  if (state === 'connected' || state === 'ok') {
    StatusStore.remove(id);
    return;
  }
  StatusStore.upsert(id, {
    category: 'mcp',
    name: status.displayName || status.name,
    status: state === 'failed' || state === 'unconfigured' ? 'critical' : 'warning',
    message: status.error || status.message || state,
  });
}

export { initStatusIndicator, resetStatusIndicator, setSseStatus, handleSystemAlertForStatus, handleMcpStatus, StatusStore };
