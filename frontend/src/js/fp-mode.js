// The function-panel display mode: a narrow icon bar (the navibar), one app window at a time
// filling the function panel, then the chat column. The panel is the same element as the
// desktop zone (#desktop-panel); the chosen window is marked `fp-docked` and fills the canvas
// where it stands. Windows are never re-parented, so plug-in frames keep their state.

import { BUILTIN_APPS } from './builtin-apps.js';
import { auth } from './auth.js';

const PANEL_MIN = 220;
const PANEL_FADE_START = 160;
const PANEL_COLLAPSE_WIDTH = 110;
const CHAT_MIN = 280;
const DEFAULT_RATIO = 0.42;
const DIVIDER_WIDTH = 5;
const NAVIBAR_MIN = 56;
const NAVIBAR_MAX = 280;
const NAVIBAR_LABEL_WIDTH = 110;
const REORDER_DRAG_PX = 6;
const REORDER_LONG_PRESS_MS = 200;
const PANEL_ANIMATION_MS = 220;
const PANEL_TRANSITION = `width ${PANEL_ANIMATION_MS}ms ease, opacity ${PANEL_ANIMATION_MS}ms ease`;
const PHONE_MAX_WIDTH = 768;
const PLUGIN_PREFIX = 'win-plugin-';
const PLUGIN_FALLBACK_GLYPH = 'ri-apps-line';

const RATIO_KEY = 'orvel_fp_ratio';
const COLLAPSED_KEY = 'orvel_fp_collapsed';
const activeKey = (id) => `orvel_fp_active_${id}`;
const orderKey = (id) => `orvel_navibar_order_${id}`;
const widthKey = (id) => `orvel_navibar_width_${id}`;

const byId = (id) => document.getElementById(id);
const isPhoneWidth = () => window.innerWidth <= PHONE_MAX_WIDTH;
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

function isAdministrator() {
  return auth.isAdmin();
}

// Stored navibar order, read leniently: anything but {order: [...]} counts as no order.
function readStoredOrder(memberId) {
  if (!memberId) return null;
  try {
    const parsed = JSON.parse(localStorage.getItem(orderKey(memberId)));
    if (!parsed || !Array.isArray(parsed.order)) return null;
    return parsed.order.filter((id) => typeof id === 'string');
  } catch {
    return null;
  }
}

// Entries whose ids are stored come first, in stored order; the rest keep their relative order.
function mergeOrder(entries, stored) {
  if (!stored) return entries;
  const byWin = new Map(entries.map((e) => [e.winId, e]));
  const first = [];
  for (const id of stored) {
    const entry = byWin.get(id);
    if (entry) {
      first.push(entry);
      byWin.delete(id);
    }
  }
  return first.concat(entries.filter((e) => byWin.has(e.winId)));
}

function isPluginEntry(config) {
  return config.id.startsWith(PLUGIN_PREFIX) && config.desktopIcon === true;
}

function pluginEntry(config) {
  return {
    winId: config.id,
    label: config.desktopLabel || config.title || config.id,
    img: config.desktopIconImg || '',
    icon: config.dockIcon || config.dockIconFallback || PLUGIN_FALLBACK_GLYPH,
  };
}

function glyph(className) {
  const i = document.createElement('i');
  i.className = className;
  return i;
}

function readRatio() {
  const value = parseFloat(localStorage.getItem(RATIO_KEY));
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_RATIO;
}

function applyRatio(ratio) {
  document.documentElement.style.setProperty('--fp-ratio', String(ratio));
}

function relocateBanners() {
  import('./notification.js')
    .then((m) => m.relocateNotifyContainer?.())
    .catch((err) => console.warn('[Shell] banner relocation failed:', err));
}

function createFpDriver(shell) {
  let memberId = null;
  let bound = false;
  let dockedId = null;
  // The stored active window when its element did not exist yet at restore (a plug-in window
  // whose list arrives later); it is docked when that window registers.
  let pendingActiveId = null;
  let storedOrder = null;
  const entryEls = new Map();
  const entryRecords = new Map();
  let press = null;
  let panelTimer = 0;
  let tooltip = null;
  let tooltipOwner = null;

  const app = () => byId('app');
  const panel = () => byId('desktop-panel');
  const itemsEl = () => byId('navibar-items');

  function storedNavibarWidth() {
    const stored = memberId ? parseInt(localStorage.getItem(widthKey(memberId)), 10) : NaN;
    return Number.isFinite(stored) ? clamp(stored, NAVIBAR_MIN, NAVIBAR_MAX) : NAVIBAR_MIN;
  }

  function applyNavibarWidth(width) {
    const w = clamp(Math.round(width), NAVIBAR_MIN, NAVIBAR_MAX);
    document.documentElement.style.setProperty('--navibar-w', `${w}px`);
    const navibar = byId('navibar');
    if (navibar) navibar.dataset.expanded = w >= NAVIBAR_LABEL_WIDTH ? 'true' : 'false';
  }

  function panelTotal() {
    return window.innerWidth - storedNavibarWidth() - DIVIDER_WIDTH;
  }

  function pxToRatio(px) {
    const total = panelTotal();
    if (total <= 0) return DEFAULT_RATIO;
    return clamp(px / total, PANEL_MIN / total, (total - CHAT_MIN) / total);
  }

  function ratioToPx(ratio) {
    return Math.round(ratio * panelTotal());
  }

  function clearPanelInline(el) {
    clearTimeout(panelTimer);
    el.style.width = '';
    el.style.opacity = '';
    el.style.transition = '';
    el.classList.remove('fading');
  }

  // ---- entries ----

  function computeEntries() {
    const admin = isAdministrator();
    const entries = [];
    for (const builtin of BUILTIN_APPS) {
      if (builtin.role === 'admin' && !admin) continue;
      entries.push({ winId: builtin.winId, label: builtin.label, iconClass: builtin.iconClass, icon: builtin.icon });
    }
    for (const config of shell.windows.values()) {
      if (isPluginEntry(config)) entries.push(pluginEntry(config));
    }
    return mergeOrder(entries, storedOrder);
  }

  function buildEntry(entry) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'navibar-item';
    btn.dataset.win = entry.winId;
    btn.title = entry.label;
    const icon = document.createElement('span');
    icon.className = 'navibar-icon';
    if (entry.iconClass) icon.classList.add(entry.iconClass);
    if (entry.img) {
      const img = document.createElement('img');
      img.alt = '';
      img.draggable = false;
      img.addEventListener('error', () => img.replaceWith(glyph(entry.icon)), { once: true });
      img.src = entry.img;
      icon.append(img);
    } else {
      icon.append(glyph(entry.icon));
    }
    const badge = document.createElement('span');
    badge.className = 'navibar-badge';
    const label = document.createElement('span');
    label.className = 'navibar-label';
    label.textContent = entry.label;
    btn.append(icon, badge, label);
    if (entry.winId === dockedId) btn.classList.add('is-active');
    btn.addEventListener('pointerenter', () => showTooltip(btn));
    btn.addEventListener('pointerleave', hideTooltip);
    btn.addEventListener('pointerdown', (e) => {
      hideTooltip();
      onEntryPointerDown(e, btn);
    });
    // Keyboard activation arrives as a click without a pointer press.
    btn.addEventListener('click', (e) => {
      if (e.detail === 0) openWindow(btn.dataset.win);
    });
    return btn;
  }

  // The icon-only navibar names an entry in a bubble beside it. The bubble lives in the body:
  // inside the scrolling list it would be clipped.
  function showTooltip(btn) {
    if (byId('navibar')?.dataset.expanded !== 'false' || press) return;
    if (!tooltip) {
      tooltip = document.createElement('div');
      tooltip.className = 'navibar-tooltip';
    }
    hideTooltip();
    const r = btn.getBoundingClientRect();
    tooltip.textContent = btn.title;
    tooltip.style.left = `${r.right + 8}px`;
    tooltip.style.top = `${r.top + r.height / 2}px`;
    document.body.append(tooltip);
    // While the bubble names the entry, the engine's own title tooltip would show the same
    // label a second time beside it; the title comes back when the pointer leaves.
    btn.dataset.title = btn.title;
    btn.removeAttribute('title');
    tooltipOwner = btn;
  }

  function hideTooltip() {
    tooltip?.remove();
    if (tooltipOwner) {
      tooltipOwner.title = tooltipOwner.dataset.title;
      delete tooltipOwner.dataset.title;
      tooltipOwner = null;
    }
  }

  function renderNavibar() {
    const list = itemsEl();
    if (!list) return;
    hideTooltip();
    entryEls.clear();
    entryRecords.clear();
    const fragment = document.createDocumentFragment();
    for (const entry of computeEntries()) {
      const el = buildEntry(entry);
      entryEls.set(entry.winId, el);
      fragment.append(el);
    }
    list.replaceChildren(fragment);
    for (const config of shell.windows.values()) {
      if (entryEls.has(config.id)) entryRecords.set(config.id, config);
    }
  }

  // Adds or rebuilds one plug-in entry in place, so a registration costs the same however many
  // windows the navibar already holds.
  function upsertEntry(config) {
    const list = itemsEl();
    if (!list) return;
    if (entryRecords.get(config.id) === config && entryEls.get(config.id)?.isConnected) return;
    const entries = computeEntries();
    const index = entries.findIndex((e) => e.winId === config.id);
    if (index < 0) return;
    const el = buildEntry(entries[index]);
    const old = entryEls.get(config.id);
    if (old && old.isConnected) {
      old.replaceWith(el);
    } else {
      let before = null;
      for (let i = index + 1; i < entries.length && !before; i++) {
        const next = entryEls.get(entries[i].winId);
        if (next && next.isConnected) before = next;
      }
      list.insertBefore(el, before);
    }
    entryEls.set(config.id, el);
    entryRecords.set(config.id, config);
  }

  function removeEntry(winId) {
    hideTooltip();
    entryEls.get(winId)?.remove();
    entryEls.delete(winId);
    entryRecords.delete(winId);
  }

  function highlight(winId) {
    for (const [id, el] of entryEls) el.classList.toggle('is-active', id === winId);
  }

  function saveOrder() {
    const list = itemsEl();
    if (!memberId || !list) return;
    const order = [...list.querySelectorAll('.navibar-item[data-win]')].map((el) => el.dataset.win);
    // Ids stored earlier but not shown now (a plug-in whose list has not arrived, an entry
    // hidden by role) keep their place in storage.
    const shown = new Set(order);
    for (const id of storedOrder || []) if (!shown.has(id)) order.push(id);
    storedOrder = order;
    localStorage.setItem(orderKey(memberId), JSON.stringify({ order }));
  }

  // ---- docking ----

  function isDocked(winId) {
    return winId !== null && winId === dockedId && Boolean(byId(winId)?.classList.contains('fp-docked'));
  }

  function undock(el) {
    el.classList.remove('fp-docked');
    el.classList.add('hidden');
  }

  function dock(winId) {
    const el = byId(winId);
    if (!el) return false;
    if (dockedId && dockedId !== winId) {
      const prev = byId(dockedId);
      if (prev) undock(prev);
    }
    el.classList.remove('hidden');
    el.classList.add('fp-docked');
    dockedId = winId;
    highlight(winId);
    return true;
  }

  function storedActive() {
    return memberId ? localStorage.getItem(activeKey(memberId)) : null;
  }

  function openWindow(winId) {
    if (!byId(winId)) return;
    if (isCollapsed()) expand();
    dock(winId);
    pendingActiveId = null;
    shell.notifyOpen(winId);
    if (memberId) localStorage.setItem(activeKey(memberId), winId);
  }

  function closeWindow(winId) {
    if (!isDocked(winId)) return;
    undock(byId(winId));
    dockedId = null;
    highlight(null);
    collapse();
  }

  function isWindowOpen(winId) {
    return isDocked(winId);
  }

  // ---- collapse and expand ----

  function isCollapsed() {
    return Boolean(app()?.classList.contains('fp-collapsed'));
  }

  function collapse() {
    const el = panel();
    if (el) {
      clearPanelInline(el);
      el.style.width = '0px';
    }
    app()?.classList.add('fp-collapsed');
    localStorage.setItem(COLLAPSED_KEY, '1');
    relocateBanners();
  }

  function expand() {
    const root = app();
    if (!root || !isCollapsed()) return;
    root.classList.remove('fp-collapsed');
    if (!dockedId || !byId(dockedId)) {
      const stored = storedActive();
      if (stored) dock(stored);
    }
    const ratio = readRatio();
    applyRatio(ratio);
    const el = panel();
    if (el) {
      clearPanelInline(el);
      el.style.width = '0px';
      el.style.opacity = '0';
      void el.offsetWidth;
      el.style.transition = PANEL_TRANSITION;
      el.style.width = `${ratioToPx(ratio)}px`;
      el.style.opacity = '1';
      panelTimer = setTimeout(() => clearPanelInline(el), PANEL_ANIMATION_MS);
    }
    localStorage.removeItem(COLLAPSED_KEY);
    relocateBanners();
  }

  // ---- pointer handling ----

  // A press on a navibar entry is a click unless it travels 6 px or lasts 200 ms; then it
  // reorders the entry in the list itself, a ghost copy following the pointer.
  function onEntryPointerDown(e, btn) {
    if (e.button !== 0 || press) return;
    const rect = btn.getBoundingClientRect();
    const ac = new AbortController();
    const p = {
      btn,
      ac,
      startX: e.clientX,
      startY: e.clientY,
      x: e.clientX,
      y: e.clientY,
      offsetX: e.clientX - rect.left,
      offsetY: e.clientY - rect.top,
      width: rect.width,
      height: rect.height,
      ghost: null,
      timer: 0,
    };
    press = p;
    try {
      btn.setPointerCapture(e.pointerId);
    } catch {
      // a synthetic press without an active pointer: the listeners below still work
    }
    p.timer = setTimeout(() => startReorder(p), REORDER_LONG_PRESS_MS);
    // Moving the entry inside the list drops its pointer capture, so the rest of the press is
    // followed on the document.
    const opts = { signal: ac.signal };
    const mine = (handler) => (ev) => {
      if (ev.pointerId === e.pointerId) handler(ev);
    };
    document.addEventListener('pointermove', mine((ev) => onEntryPointerMove(ev, p)), opts);
    document.addEventListener('pointerup', mine(() => endPress(p, true)), opts);
    document.addEventListener('pointercancel', mine(() => endPress(p, false)), opts);
  }

  function startReorder(p) {
    if (p.ghost || press !== p) return;
    clearTimeout(p.timer);
    const ghost = p.btn.cloneNode(true);
    ghost.className = 'navibar-item navibar-item-ghost';
    ghost.removeAttribute('data-win');
    Object.assign(ghost.style, {
      position: 'fixed',
      width: `${p.width}px`,
      height: `${p.height}px`,
      left: `${p.x - p.offsetX}px`,
      top: `${p.y - p.offsetY}px`,
      pointerEvents: 'none',
    });
    document.body.append(ghost);
    p.ghost = ghost;
    p.btn.classList.add('dragging');
  }

  function onEntryPointerMove(e, p) {
    p.x = e.clientX;
    p.y = e.clientY;
    if (!p.ghost) {
      if (Math.hypot(p.x - p.startX, p.y - p.startY) < REORDER_DRAG_PX) return;
      startReorder(p);
    }
    e.preventDefault();
    p.ghost.style.left = `${p.x - p.offsetX}px`;
    p.ghost.style.top = `${p.y - p.offsetY}px`;
    const list = p.btn.parentElement;
    if (!list) return;
    const others = [...list.children].filter((el) => el !== p.btn && el.classList.contains('navibar-item'));
    const before = others.find((el) => {
      const r = el.getBoundingClientRect();
      return r.top + r.height / 2 > p.y;
    });
    if (before) {
      if (p.btn.nextElementSibling !== before) list.insertBefore(p.btn, before);
    } else if (list.lastElementChild !== p.btn) {
      list.append(p.btn);
    }
  }

  function endPress(p, released) {
    if (press !== p) return;
    press = null;
    clearTimeout(p.timer);
    p.ac.abort();
    if (p.ghost) {
      p.ghost.remove();
      p.btn.classList.remove('dragging');
      if (p.btn.isConnected) saveOrder();
    } else if (released) {
      openWindow(p.btn.dataset.win);
    }
  }

  // Shared drag plumbing of both dividers: capture the pointer, report the horizontal travel,
  // and call `onEnd` once at release or cancel.
  function bindDivider(divider, { onStart, onMove, onEnd }) {
    divider.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || isPhoneWidth()) return;
      e.preventDefault();
      const startX = e.clientX;
      const ac = new AbortController();
      try {
        divider.setPointerCapture(e.pointerId);
      } catch {
        // see onEntryPointerDown
      }
      divider.classList.add('dragging');
      onStart();
      const end = () => {
        ac.abort();
        divider.classList.remove('dragging');
        onEnd();
      };
      const opts = { signal: ac.signal };
      divider.addEventListener('pointermove', (ev) => onMove(ev.clientX - startX), opts);
      divider.addEventListener('pointerup', end, opts);
      divider.addEventListener('pointercancel', end, opts);
    });
  }

  function bindDividers() {
    const naviDivider = byId('navibar-divider');
    if (naviDivider) {
      let start = 0;
      bindDivider(naviDivider, {
        onStart: () => {
          start = byId('navibar')?.getBoundingClientRect().width ?? NAVIBAR_MIN;
        },
        onMove: (dx) => applyNavibarWidth(start + dx),
        onEnd: () => {
          const navibar = byId('navibar');
          if (!memberId || !navibar) return;
          localStorage.setItem(widthKey(memberId), String(Math.round(navibar.getBoundingClientRect().width)));
        },
      });
    }
    const fpDivider = byId('fp-divider');
    if (fpDivider) {
      let start = 0;
      let width = 0;
      bindDivider(fpDivider, {
        onStart: () => {
          const el = panel();
          start = el ? el.getBoundingClientRect().width : 0;
          width = start;
        },
        onMove: (dx) => {
          const el = panel();
          if (!el) return;
          width = clamp(start + dx, 0, window.innerWidth - storedNavibarWidth() - DIVIDER_WIDTH - CHAT_MIN);
          if (width < PANEL_MIN) {
            el.style.width = `${width}px`;
          } else {
            el.style.width = '';
            applyRatio(pxToRatio(width));
          }
          if (width < PANEL_FADE_START) {
            el.style.opacity = String(width / PANEL_FADE_START);
            el.classList.add('fading');
          } else {
            el.style.opacity = '';
            el.classList.remove('fading');
          }
        },
        onEnd: () => {
          const el = panel();
          if (!el) return;
          if (width < PANEL_COLLAPSE_WIDTH) {
            clearTimeout(panelTimer);
            el.style.transition = PANEL_TRANSITION;
            el.style.width = '0px';
            el.style.opacity = '0';
            panelTimer = setTimeout(collapse, PANEL_ANIMATION_MS);
            return;
          }
          clearPanelInline(el);
          const ratio = pxToRatio(Math.max(width, PANEL_MIN));
          applyRatio(ratio);
          localStorage.setItem(RATIO_KEY, String(ratio));
        },
      });
    }
  }

  // ---- driver contract ----

  function mount() {
    const root = app();
    if (root) {
      root.classList.add('fp-mode');
      root.classList.remove('desktop-mode', 'desktop-collapsed');
    }
    const el = panel();
    if (el) el.style.width = '';
    renderNavibar();
    applyNavibarWidth(storedNavibarWidth());
    if (!bound) {
      bound = true;
      bindDividers();
    }
  }

  function unmount() {
    app()?.classList.remove('fp-mode');
    // Hand the panel back without this mode's inline sizes, so the next mode lays it out.
    const el = panel();
    if (el) clearPanelInline(el);
  }

  function restoreLayout(id) {
    memberId = id ?? null;
    storedOrder = readStoredOrder(memberId);
    applyNavibarWidth(storedNavibarWidth());
    renderNavibar();
    applyRatio(readRatio());
    const el = panel();
    if (el) clearPanelInline(el);
    const collapsed = localStorage.getItem(COLLAPSED_KEY) === '1';
    app()?.classList.toggle('fp-collapsed', collapsed);
    for (const win of document.querySelectorAll('.desktop-window')) undock(win);
    dockedId = null;
    highlight(null);
    pendingActiveId = null;
    const active = storedActive();
    if (!active) return;
    // The docked app loads its data as it would when opened, so it never shows stale content
    // after a sign-in or a mode switch.
    if (dock(active)) shell.notifyOpen(active);
    else pendingActiveId = active;
  }

  function clearLayout() {
    memberId = null;
    pendingActiveId = null;
    storedOrder = null;
  }

  function onWindowRegistered(config) {
    if (isPluginEntry(config)) upsertEntry(config);
    else if (entryEls.has(config.id) && config.id.startsWith(PLUGIN_PREFIX)) removeEntry(config.id);
    if (pendingActiveId === config.id && byId(config.id)) {
      pendingActiveId = null;
      if (dock(config.id)) shell.notifyOpen(config.id);
    }
  }

  function onWindowUnregistered(winId) {
    if (isDocked(winId)) {
      undock(byId(winId));
      dockedId = null;
    }
    if (winId.startsWith(PLUGIN_PREFIX)) removeEntry(winId);
  }

  function refreshVisibility() {
    renderNavibar();
  }

  return {
    mount,
    unmount,
    openWindow,
    closeWindow,
    isWindowOpen,
    restoreLayout,
    clearLayout,
    onWindowRegistered,
    onWindowUnregistered,
    expand,
    refreshVisibility,
    isCollapsed,
  };
}

export { createFpDriver };
