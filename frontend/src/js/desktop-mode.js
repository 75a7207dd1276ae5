// The desktop display mode: the left zone (#desktop-panel) becomes a desktop with a menubar,
// a canvas of floating windows and icons, and a dock; a divider shares the width with the chat
// column and can collapse the zone. Windows are moved, resized, stacked and maximised where
// they stand: no window element is ever re-parented, so plug-in frames keep their state.
//
// Everything that comes back from local storage is checked field by field before it touches a
// window: a layout written on a larger screen, by an older build or by hand must never push a
// window out of reach or over the page's banners and modals.

const DESKTOP_MIN = 260;
const FADE_START = 180;
const COLLAPSE_WIDTH = 100;
const CHAT_MIN = 280;
const DEFAULT_RATIO = 0.68;
const DIVIDER_WIDTH = 5;
const WIN_MIN_W = 220;
const WIN_MIN_H = 160;
const FIRST_Z = 200;
// Windows stack below the phone sheet (900), the kit's modals (1000) and the banner stack
// (2100): the canvas forms no stacking context of its own, so a larger value would cover them.
const Z_LIMIT = 800;
const CLOCK_MS = 15000;
const HIDE_MS = 140;
const OPEN_MS = 180;
const ZONE_ANIMATION_MS = 220;
const PHONE_MAX_WIDTH = 768;
// Stored geometry beyond this is junk, whatever screen wrote it.
const MAX_STORED_PX = 20000;

const ICON_W = 84;
const ICON_H = 100;
const ICON_PAD = 20;
const MIN_ROWS = 4;
const ICON_DRAG_PX = 6;
const ICON_LONG_PRESS_MS = 200;

const RATIO_KEY = 'orvel_desktop_ratio';
const COLLAPSED_KEY = 'orvel_desktop_collapsed';
const WIN_MODE_KEY = 'orvel_desktop_win_mode';
const windowsKey = (id) => `orvel_desktop_windows_${id}`;
const iconsKey = (id) => `orvel_desktop_icons_${id}`;

const GEOMETRY = ['left', 'top', 'width', 'height'];
const PX_VALUE = /^(\d{1,5}(?:\.\d{1,4})?)px$/;
const PCT_VALUE = /^(\d{1,3}(?:\.\d{1,4})?)%$/;
const FALLBACK_GLYPH = 'ri-apps-line';

const byId = (id) => document.getElementById(id);
const isPhoneWidth = () => window.innerWidth <= PHONE_MAX_WIDTH;
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
const allWindows = () => [...document.querySelectorAll('.desktop-canvas > .desktop-window')];

function glyph(className) {
  const i = document.createElement('i');
  i.className = className;
  return i;
}

// An image icon that falls back to a glyph when the image does not load. The URL is set as an
// attribute value, never as markup.
function iconContent(img, fallbackClass) {
  if (!img) return glyph(fallbackClass);
  const el = document.createElement('img');
  el.alt = '';
  el.draggable = false;
  el.addEventListener(
    'error',
    () => {
      // The box holds a glyph now, which needs its gradient behind it to be seen.
      el.parentElement?.classList.remove('has-img');
      el.replaceWith(glyph(fallbackClass));
    },
    { once: true },
  );
  el.src = img;
  return el;
}

// A stored geometry value: empty, bounded pixels or a percentage up to 100; anything else
// (calc(), negative or huge numbers, other types) is refused.
function validGeometry(value) {
  if (value === '') return true;
  if (typeof value !== 'string') return false;
  const px = PX_VALUE.exec(value);
  if (px) return Number(px[1]) <= MAX_STORED_PX;
  const pct = PCT_VALUE.exec(value);
  return Boolean(pct) && Number(pct[1]) <= 100;
}

function validZ(value) {
  if (value === '' || value === undefined || value === null) return '';
  const n = typeof value === 'number' ? value : /^\d{1,6}$/.test(String(value)) ? Number(value) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= Z_LIMIT ? String(n) : '';
}

function checkedGeometry(raw, fallback) {
  const out = {};
  for (const key of GEOMETRY) out[key] = raw && validGeometry(raw[key]) ? raw[key] : fallback[key];
  return out;
}

// A pixel or percentage length as pixels of `total`; `fallback` for anything else.
function lengthPx(value, total, fallback) {
  const px = PX_VALUE.exec(value || '');
  if (px) return Number(px[1]);
  const pct = PCT_VALUE.exec(value || '');
  if (pct) return (Number(pct[1]) / 100) * total;
  return fallback;
}

function readJson(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function readRatio() {
  const value = parseFloat(localStorage.getItem(RATIO_KEY));
  return Number.isFinite(value) && value > 0 && value < 1 ? value : DEFAULT_RATIO;
}

// The chat column beside the zone holds the conversation list as well as the chat itself:
// both must keep their room, or the default ratio on a 1280 px window pushes the send button
// out of the window (and on a 900 px one, the whole chat).
function chatColumnMin() {
  const sidebar = byId('conversation-sidebar');
  return CHAT_MIN + (sidebar ? sidebar.offsetWidth : 0);
}

// `chatMin` may be given by a caller that already measured it: the divider drag measures it
// once at the press, since reading it again after the release's style writes would force a
// layout of the whole page. Both values are set on the zone, the one element that uses them,
// and the style sheet registers them as not inherited: set on the root element, every element
// of the page had its style recalculated whenever the divider was released.
function applyRatio(ratio, chatMin = chatColumnMin()) {
  const zone = byId('desktop-panel')?.style;
  if (!zone) return;
  zone.setProperty('--desktop-ratio', String(ratio));
  zone.setProperty('--desktop-chat-min', `${chatMin}px`);
}

function pxToRatio(px, chatMin = chatColumnMin()) {
  const total = window.innerWidth - DIVIDER_WIDTH;
  if (total <= 0) return DEFAULT_RATIO;
  return clamp(px / total, DESKTOP_MIN / total, Math.max(DESKTOP_MIN, total - chatMin) / total);
}

// The zone's width for a ratio, as the style sheet draws it (never past the chat column's room).
function ratioToPx(ratio) {
  const total = window.innerWidth - DIVIDER_WIDTH;
  return Math.round(Math.min(ratio * total, Math.max(DESKTOP_MIN, total - chatColumnMin())));
}

function relocateBanners() {
  import('./notification.js')
    .then((m) => m.relocateNotifyContainer?.())
    .catch((err) => console.warn('[Shell] banner relocation failed:', err));
}

function clockText() {
  return new Date().toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });
}

function createDesktopDriver(shell) {
  let mounted = false;
  let initialised = false;
  let collapsed = false;
  let winMode = 'standard';
  let memberId = null;
  let zCounter = FIRST_Z;
  // Windows hidden by show desktop, by id; they count as open in a save.
  const shownByDesktop = new Set();
  // The stored layout of the current member, kept for windows registered after the restore.
  let storedLayout = {};
  const restoredIds = new Set();
  let zoneTimer = 0;
  let zoneAnimating = false;
  // While the divider is held the zone passes through sizes the member is not choosing; the
  // windows are kept inside the size it is released at.
  let dividerHeld = false;
  let observer = null;

  // Per window element.
  const chromeBound = new WeakSet();
  const pageGeometry = new WeakMap();
  const maxState = new WeakMap(); // {max, modeMax, saved}
  const hideTimers = new Map(); // el -> timer of a pending close or minimise
  const openTimers = new Map();

  const app = () => byId('app');
  const panel = () => byId('desktop-panel');
  const canvas = () => byId('desktop-canvas');

  function stateOf(el) {
    let s = maxState.get(el);
    if (!s) {
      s = { max: false, modeMax: false, saved: null };
      maxState.set(el, s);
    }
    return s;
  }

  function inlineGeometry(el) {
    return { left: el.style.left, top: el.style.top, width: el.style.width, height: el.style.height };
  }

  function rememberPageGeometry(el) {
    if (!pageGeometry.has(el)) pageGeometry.set(el, inlineGeometry(el));
  }

  function setGeometry(el, g) {
    for (const key of GEOMETRY) el.style[key] = g[key] ?? '';
  }

  // The canvas's size as windows should be fitted to it: the expanded size while the zone is
  // collapsed or opening, null while it has no real size yet.
  function canvasSize() {
    const c = canvas();
    if (!c) return null;
    const h = c.clientHeight;
    let w = c.clientWidth;
    if (collapsed || zoneAnimating) w = ratioToPx(readRatio());
    return w > 0 && h > 0 ? { w, h } : null;
  }

  function isMaximised(el) {
    const s = maxState.get(el);
    return Boolean(s && (s.max || s.modeMax));
  }

  function isShown(el) {
    return Boolean(el) && !el.classList.contains('hidden') && !hideTimers.has(el);
  }

  // Sizes the window to fit the canvas (never below the window minimum), then keeps its
  // top-left corner where the whole window is inside.
  function fitWindow(el, size) {
    if (!size || isMaximised(el)) return;
    const w = Math.max(WIN_MIN_W, Math.min(lengthPx(el.style.width, size.w, el.offsetWidth || size.w), size.w));
    const h = Math.max(WIN_MIN_H, Math.min(lengthPx(el.style.height, size.h, el.offsetHeight || size.h), size.h));
    const left = clamp(lengthPx(el.style.left, size.w, 0), 0, Math.max(0, size.w - w));
    const top = clamp(lengthPx(el.style.top, size.h, 0), 0, Math.max(0, size.h - h));
    setGeometry(el, { left: `${Math.round(left)}px`, top: `${Math.round(top)}px`, width: `${Math.round(w)}px`, height: `${Math.round(h)}px` });
  }

  // While a window (`held`: moved or resized) or the divider is held the zone drops its
  // costliest drawing (the blur behind the menubar, the dock and the other windows' title
  // bars, the windows' shadows): see the style sheet's `dragging` rules.
  function setDragPaint(on, held = null) {
    panel()?.classList.toggle('dragging', on);
    held?.classList.toggle('held', on);
  }

  function setFramesInteractive(el, on) {
    for (const frame of el.querySelectorAll('iframe')) frame.style.pointerEvents = on ? '' : 'none';
  }

  // ---- stacking ----

  function zOf(el) {
    const n = parseInt(el.style.zIndex, 10);
    return Number.isFinite(n) ? n : 0;
  }

  // Past the limit every window is renumbered from the first value, in stacking order, so the
  // counter never climbs over the page's layers however long the page lives.
  function renumber() {
    const stacked = allWindows()
      .filter((w) => w.style.zIndex !== '')
      .sort((a, b) => zOf(a) - zOf(b));
    zCounter = FIRST_Z - 1;
    for (const w of stacked) w.style.zIndex = String(++zCounter);
  }

  function focusWindow(el) {
    if (zCounter + 1 > Z_LIMIT) renumber();
    for (const w of allWindows()) if (w !== el) w.classList.remove('focused');
    el.classList.add('focused');
    zCounter += 1;
    el.style.zIndex = String(zCounter);
  }

  // ---- persistence ----

  function saveLayout() {
    if (!mounted || isPhoneWidth() || !memberId) return;
    const out = {};
    // Windows not in the page now (a plug-in whose list has not arrived) keep their entries.
    for (const [id, entry] of Object.entries(storedLayout)) if (!byId(id)) out[id] = entry;
    for (const el of allWindows()) {
      if (!el.id) continue;
      const s = maxState.get(el);
      out[el.id] = {
        ...inlineGeometry(el),
        open: isShown(el) || shownByDesktop.has(el.id),
        zIndex: el.style.zIndex,
        savedStyle: s && s.modeMax && s.saved ? { ...s.saved } : null,
      };
    }
    storedLayout = out;
    try {
      localStorage.setItem(windowsKey(memberId), JSON.stringify(out));
    } catch (err) {
      console.warn('[Shell] window layout not saved:', err);
    }
  }

  function cancelHide(el) {
    clearTimeout(hideTimers.get(el));
    hideTimers.delete(el);
  }

  function finishHide(el) {
    cancelHide(el);
    el.classList.add('hidden');
    el.style.opacity = '';
    el.style.transform = '';
    el.style.transition = '';
  }

  function cancelOpenAnimation(el) {
    clearTimeout(openTimers.get(el));
    openTimers.delete(el);
    el.style.opacity = '';
    el.style.transform = '';
    el.style.transition = '';
  }

  // ---- dock ----

  function dockButton(winId) {
    return [...document.querySelectorAll('#dock-dynamic .dock-item')].find((b) => b.dataset.win === winId) || null;
  }

  function updateDockSeparator() {
    const sep = byId('dock-dynamic-sep');
    if (!sep) return;
    const any = [...document.querySelectorAll('#dock-dynamic .dock-item')].some((b) => b.style.display !== 'none');
    sep.style.display = any ? '' : 'none';
  }

  function showDockButton(winId, active) {
    const btn = dockButton(winId);
    if (!btn) return;
    btn.style.display = '';
    btn.classList.toggle('active', active);
    updateDockSeparator();
  }

  function hideDockButton(winId) {
    const btn = dockButton(winId);
    if (!btn) return;
    btn.classList.remove('active');
    btn.style.display = 'none';
    updateDockSeparator();
  }

  function ensureDockButton(config) {
    const area = byId('dock-dynamic');
    if (!area || dockButton(config.id)) return;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'dock-item';
    for (const cls of String(config.dockClass || 'dock-setup').split(/\s+/)) if (cls) btn.classList.add(cls);
    btn.dataset.win = config.id;
    btn.style.display = 'none';
    const icon = document.createElement('div');
    icon.className = 'dock-icon';
    const fallback = config.dockIcon || config.dockIconFallback || FALLBACK_GLYPH;
    icon.append(config.dockIconImg ? iconContent(config.dockIconImg, fallback) : glyph(config.dockIcon || FALLBACK_GLYPH));
    if (config.dockIconImg) icon.classList.add('has-img');
    const badge = document.createElement('span');
    badge.className = 'dock-badge';
    const dot = document.createElement('div');
    dot.className = 'dock-dot';
    const tip = document.createElement('div');
    tip.className = 'dock-tooltip';
    tip.textContent = config.title || config.id;
    btn.append(icon, badge, dot, tip);
    btn.addEventListener('click', () => {
      const el = byId(config.id);
      if (isShown(el)) focusWindow(el);
      else openWindow(config.id);
    });
    area.append(btn);
    if (isShown(byId(config.id))) showDockButton(config.id, true);
  }

  function setShowDesktopGlyph() {
    const btn = byId('dock-showdesktop');
    if (!btn) return;
    const on = shownByDesktop.size > 0;
    btn.classList.toggle('active', on);
    const i = btn.querySelector('i');
    if (i) i.className = on ? 'ri-layout-grid-fill' : 'ri-layout-grid-line';
  }

  // Shows again what show desktop hid, exactly those windows, without animation or callback.
  function undoShowDesktop() {
    if (shownByDesktop.size === 0) return;
    for (const id of shownByDesktop) byId(id)?.classList.remove('hidden');
    shownByDesktop.clear();
    setShowDesktopGlyph();
  }

  function toggleShowDesktop() {
    if (shownByDesktop.size > 0) {
      undoShowDesktop();
      return;
    }
    for (const el of allWindows()) {
      if (!isShown(el) || !el.id) continue;
      el.classList.add('hidden');
      shownByDesktop.add(el.id);
    }
    setShowDesktopGlyph();
  }

  // ---- windows ----

  function applyModeMaximise(el) {
    const s = stateOf(el);
    if (s.max || s.modeMax) return;
    s.saved = inlineGeometry(el);
    setGeometry(el, { left: '0px', top: '0px', width: '100%', height: '100%' });
    el.style.borderRadius = '0';
    s.max = true;
    s.modeMax = true;
  }

  function restoreFromMaximise(el) {
    const s = stateOf(el);
    if (s.saved) setGeometry(el, s.saved);
    el.style.borderRadius = '';
    s.max = false;
    s.modeMax = false;
    s.saved = null;
  }

  function toggleMaximise(el) {
    const s = stateOf(el);
    if (s.max || s.modeMax) {
      restoreFromMaximise(el);
    } else {
      s.saved = inlineGeometry(el);
      setGeometry(el, { left: '0px', top: '0px', width: '100%', height: '100%' });
      el.style.borderRadius = '0';
      s.max = true;
    }
    focusWindow(el);
    saveLayout();
  }

  function openWindow(winId) {
    const el = byId(winId);
    if (!el) return;
    if (collapsed) expand();
    if (isShown(el)) {
      focusWindow(el);
      return;
    }
    const wasClosing = hideTimers.has(el);
    cancelHide(el);
    shownByDesktop.delete(winId);
    setShowDesktopGlyph();
    if (winMode === 'maximized') applyModeMaximise(el);
    else fitWindow(el, canvasSize());
    el.classList.remove('hidden');
    cancelOpenAnimation(el);
    if (!wasClosing) {
      el.style.opacity = '0';
      el.style.transform = 'scale(0.94)';
    }
    el.style.transition = `opacity ${OPEN_MS}ms ease, transform ${OPEN_MS}ms ease`;
    requestAnimationFrame(() => {
      if (!openTimers.has(el)) return;
      el.style.opacity = '1';
      el.style.transform = 'scale(1)';
    });
    // A timer rather than transitionend: a window painted nowhere (a background tab) never
    // ends its transition.
    openTimers.set(
      el,
      setTimeout(() => {
        cancelOpenAnimation(el);
        saveLayout();
      }, OPEN_MS + 20),
    );
    focusWindow(el);
    showDockButton(winId, true);
    shell.notifyOpen(winId);
    saveLayout();
  }

  function hideAnimated(el, transform, keepDock) {
    cancelOpenAnimation(el);
    el.style.transition = `opacity ${HIDE_MS}ms ease, transform ${HIDE_MS}ms ease`;
    el.style.opacity = '0';
    el.style.transform = transform;
    cancelHide(el);
    hideTimers.set(
      el,
      setTimeout(() => {
        finishHide(el);
        saveLayout();
      }, HIDE_MS),
    );
    if (!keepDock) hideDockButton(el.id);
  }

  function closeWindow(winId) {
    const el = byId(winId);
    if (!isShown(el)) return;
    hideAnimated(el, 'scale(0.93)', false);
  }

  function minimiseWindow(el) {
    if (!isShown(el)) return;
    hideAnimated(el, 'scale(0.85) translateY(20px)', true);
  }

  function isWindowOpen(winId) {
    return isShown(byId(winId));
  }

  // Pointer plumbing shared by every drag of this module: follows one pointer until it is
  // released, cancelled or its capture is lost, and ends exactly once. Moves are applied at
  // most once per animation frame, with the latest position: a pointer can report several
  // moves per frame, and only the last one is ever seen. A move still waiting for its frame
  // is applied before the drag ends, so the release leaves the element exactly where the
  // pointer was let go and the layout saved is that one.
  function followPointer(target, e, { onMove, onEnd }) {
    let pending = null;
    let frame = 0;
    const applyPending = () => {
      frame = 0;
      const ev = pending;
      pending = null;
      if (ev) onMove(ev);
    };
    const flush = () => {
      if (frame) cancelAnimationFrame(frame);
      applyPending();
    };
    const queueMove = (ev) => {
      pending = { clientX: ev.clientX, clientY: ev.clientY };
      if (!frame) frame = requestAnimationFrame(applyPending);
    };
    return followPointerNow(target, e, {
      onMove: queueMove,
      onEnd: (ev, released) => {
        flush();
        onEnd(ev, released);
      },
    });
  }

  function followPointerNow(target, e, { onMove, onEnd }) {
    const ac = new AbortController();
    const pointerId = e.pointerId;
    try {
      target.setPointerCapture(pointerId);
    } catch {
      // no active pointer (a synthetic press): the listeners below still follow it
    }
    let ended = false;
    const end = (ev, released) => {
      if (ended) return;
      ended = true;
      ac.abort();
      try {
        if (target.hasPointerCapture?.(pointerId)) target.releasePointerCapture(pointerId);
      } catch {
        // already released
      }
      onEnd(ev, released);
    };
    const opts = { signal: ac.signal };
    const mine = (fn) => (ev) => {
      if (ev.pointerId === pointerId) fn(ev);
    };
    target.addEventListener('pointermove', mine(onMove), opts);
    target.addEventListener('pointerup', mine((ev) => end(ev, true)), opts);
    target.addEventListener('pointercancel', mine((ev) => end(ev, false)), opts);
    target.addEventListener('lostpointercapture', mine((ev) => end(ev, false)), opts);
    return { cancel: () => end(null, false) };
  }

  function bindTitlebarDrag(el, bar) {
    bar.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('.win-controls')) return;
      const c = canvas();
      if (!c) return;
      e.preventDefault();
      // The window's size and the canvas do not change while the title bar is held, so the
      // geometry is read once here: read per move, after the last move's style writes, each
      // read forced a layout of the page. It is read before the press changes any style, so
      // the reads use the layout already made.
      const rect = el.getBoundingClientRect();
      const cr = c.getBoundingClientRect();
      const originX = e.clientX - rect.left + cr.left + c.clientLeft;
      const originY = e.clientY - rect.top + cr.top + c.clientTop;
      const maxLeft = Math.max(0, c.clientWidth - el.offsetWidth);
      const maxTop = Math.max(0, c.clientHeight - el.offsetHeight);
      focusWindow(el);
      setFramesInteractive(el, false);
      setDragPaint(true, el);
      followPointer(bar, e, {
        onMove: (ev) => {
          el.style.left = `${Math.round(clamp(ev.clientX - originX, 0, maxLeft))}px`;
          el.style.top = `${Math.round(clamp(ev.clientY - originY, 0, maxTop))}px`;
        },
        onEnd: () => {
          setFramesInteractive(el, true);
          setDragPaint(false, el);
          saveLayout();
        },
      });
    });
  }

  function bindResize(el, handle) {
    const dir = handle.dataset.dir;
    handle.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || isMaximised(el)) return;
      const c = canvas();
      if (!c) return;
      e.preventDefault();
      e.stopPropagation();
      // Read before the press changes any style (see the title-bar drag).
      const start = { x: e.clientX, y: e.clientY, left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
      const maxLeft = Math.max(0, c.clientWidth - WIN_MIN_W);
      const maxTop = Math.max(0, c.clientHeight - WIN_MIN_H);
      focusWindow(el);
      setFramesInteractive(el, false);
      setDragPaint(true, el);
      followPointer(handle, e, {
        onMove: (ev) => {
          const dx = ev.clientX - start.x;
          const dy = ev.clientY - start.y;
          let { left, top, width, height } = start;
          if (dir.includes('e')) width = Math.max(WIN_MIN_W, start.width + dx);
          if (dir.includes('s')) height = Math.max(WIN_MIN_H, start.height + dy);
          if (dir.includes('w')) {
            width = Math.max(WIN_MIN_W, start.width - dx);
            left = start.left + start.width - width;
          }
          if (dir.includes('n')) {
            height = Math.max(WIN_MIN_H, start.height - dy);
            top = start.top + start.height - height;
          }
          left = clamp(left, 0, maxLeft);
          top = clamp(top, 0, maxTop);
          setGeometry(el, { left: `${Math.round(left)}px`, top: `${Math.round(top)}px`, width: `${Math.round(width)}px`, height: `${Math.round(height)}px` });
        },
        onEnd: () => {
          setFramesInteractive(el, true);
          setDragPaint(false, el);
          saveLayout();
        },
      });
    });
  }

  // Each window element's chrome is bound once, however often its record is replayed.
  function bindChrome(el) {
    if (!el || chromeBound.has(el)) return;
    chromeBound.add(el);
    rememberPageGeometry(el);
    const bar = el.querySelector(':scope > .win-titlebar');
    if (bar) bindTitlebarDrag(el, bar);
    el.querySelector('.win-btn-close')?.addEventListener('click', () => closeWindow(el.id));
    el.querySelector('.win-btn-min')?.addEventListener('click', () => minimiseWindow(el));
    el.querySelector('.win-btn-max')?.addEventListener('click', () => toggleMaximise(el));
    el.addEventListener('pointerdown', () => {
      if (isShown(el)) focusWindow(el);
    });
    for (const dir of ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw']) {
      const handle = document.createElement('div');
      handle.className = `win-resize-handle win-resize-${dir}`;
      handle.dataset.dir = dir;
      el.append(handle);
      bindResize(el, handle);
    }
  }

  // ---- layout restore ----

  function applyStoredEntry(el, raw) {
    if (!raw || typeof raw !== 'object') return false;
    rememberPageGeometry(el);
    const page = pageGeometry.get(el);
    const g = checkedGeometry(raw, page);
    const s = stateOf(el);
    const saved = raw.savedStyle && typeof raw.savedStyle === 'object' ? checkedGeometry(raw.savedStyle, page) : null;
    if (saved) {
      setGeometry(el, g);
      el.style.borderRadius = '0';
      s.saved = saved;
      s.max = true;
      s.modeMax = true;
    } else {
      s.max = false;
      s.modeMax = false;
      s.saved = null;
      el.style.borderRadius = '';
      if (GEOMETRY.some((k) => g[k])) {
        setGeometry(el, g);
        fitWindow(el, canvasSize());
      }
    }
    const z = validZ(raw.zIndex);
    if (z && z !== '0') {
      el.style.zIndex = z;
      if (Number(z) > zCounter) zCounter = Number(z);
    }
    if (raw.open === true) {
      el.classList.remove('hidden');
      showDockButton(el.id, true);
      shell.notifyOpen(el.id);
    }
    return true;
  }

  function restoreWindows() {
    shownByDesktop.clear();
    setShowDesktopGlyph();
    restoredIds.clear();
    for (const el of allWindows()) {
      cancelHide(el);
      cancelOpenAnimation(el);
      el.classList.add('hidden');
      el.classList.remove('focused');
      if (el.id) hideDockButton(el.id);
    }
    storedLayout = {};
    if (isPhoneWidth() || !memberId) return;
    const stored = readJson(windowsKey(memberId));
    if (!stored) return;
    storedLayout = stored;
    for (const el of allWindows()) {
      if (!el.id || !Object.hasOwn(stored, el.id)) continue;
      restoredIds.add(el.id);
      applyStoredEntry(el, stored[el.id]);
    }
    focusTopmost();
  }

  // The window holding the highest stacking value alone gets `focused`.
  function focusTopmost() {
    let top = null;
    for (const el of allWindows()) {
      if (!isShown(el)) continue;
      if (!top || zOf(el) > zOf(top)) top = el;
    }
    for (const el of allWindows()) el.classList.toggle('focused', el === top);
  }

  // A window that joined the page after the restore (a plug-in whose list arrived later) takes
  // its stored place and open state now.
  function restoreLate(el) {
    if (!el.id || restoredIds.has(el.id) || isPhoneWidth() || !memberId) return;
    if (!Object.hasOwn(storedLayout, el.id)) return;
    restoredIds.add(el.id);
    const wasOpen = storedLayout[el.id] && storedLayout[el.id].open === true;
    applyStoredEntry(el, storedLayout[el.id]);
    if (wasOpen) focusTopmost();
  }

  // Keeps open windows inside a canvas that changed size, without saving: the member did not
  // move them, and a larger canvas later gives them room again from where they were stored.
  function keepWindowsInside() {
    if (collapsed || zoneAnimating || dividerHeld) return;
    const size = canvasSize();
    if (!size) return;
    for (const el of allWindows()) if (isShown(el)) fitWindow(el, size);
  }

  // ---- window mode ----

  function setWinMode(next) {
    winMode = next === 'maximized' ? 'maximized' : 'standard';
    localStorage.setItem(WIN_MODE_KEY, winMode);
    if (winMode === 'standard') {
      for (const el of allWindows()) {
        const s = maxState.get(el);
        if (s && s.modeMax) restoreFromMaximise(el);
      }
      saveLayout();
    }
    renderSubmenuChecks();
  }

  // ---- menubar ----

  let viewMenu = null;
  let viewSubmenu = null;

  function closeMenus() {
    viewMenu?.classList.add('hidden');
    viewSubmenu?.classList.add('hidden');
    byId('menubar-view')?.classList.remove('active');
  }

  function renderSubmenuChecks() {
    if (!viewSubmenu) return;
    for (const entry of viewSubmenu.querySelectorAll('.menubar-entry')) {
      const check = entry.querySelector('.menubar-check');
      if (check) check.textContent = entry.dataset.mode === winMode ? '✓' : '';
    }
  }

  function menuEntry(text, extra) {
    const entry = document.createElement('div');
    entry.className = 'menubar-entry';
    const check = document.createElement('span');
    check.className = 'menubar-check';
    const label = document.createElement('span');
    label.className = 'menubar-label';
    label.textContent = text;
    entry.append(check, label);
    if (extra) {
      const arrow = document.createElement('span');
      arrow.className = 'menubar-arrow';
      arrow.textContent = extra;
      entry.append(arrow);
    }
    return entry;
  }

  function buildViewMenu() {
    const item = byId('menubar-view');
    if (!item) return;
    viewMenu = document.createElement('div');
    viewMenu.id = 'desktop-view-menu';
    viewMenu.className = 'menubar-popup hidden';
    const parent = menuEntry('应用窗口模式', '›');
    parent.id = 'menu-win-mode';
    viewMenu.append(parent);
    viewSubmenu = document.createElement('div');
    viewSubmenu.id = 'desktop-view-submenu';
    viewSubmenu.className = 'menubar-popup menubar-submenu hidden';
    for (const [mode, text] of [
      ['standard', '标准'],
      ['maximized', '最大'],
    ]) {
      const entry = menuEntry(text);
      entry.dataset.mode = mode;
      entry.addEventListener('click', (e) => {
        e.stopPropagation();
        setWinMode(mode);
        closeMenus();
      });
      viewSubmenu.append(entry);
    }
    document.body.append(viewMenu, viewSubmenu);
    renderSubmenuChecks();

    item.addEventListener('click', (e) => {
      e.stopPropagation();
      if (!viewMenu.classList.contains('hidden')) {
        closeMenus();
        return;
      }
      const r = item.getBoundingClientRect();
      viewMenu.style.left = `${r.left}px`;
      viewMenu.style.top = `${r.bottom + 2}px`;
      viewMenu.classList.remove('hidden');
      item.classList.add('active');
    });
    viewMenu.addEventListener('click', (e) => e.stopPropagation());
    viewSubmenu.addEventListener('click', (e) => e.stopPropagation());
    const into = (target, other) => (e) => e.relatedTarget && (other.contains(e.relatedTarget) || target.contains(e.relatedTarget));
    parent.addEventListener('pointerenter', () => {
      const r = parent.getBoundingClientRect();
      viewSubmenu.style.left = `${r.right - 2}px`;
      viewSubmenu.style.top = `${r.top}px`;
      viewSubmenu.classList.remove('hidden');
    });
    const intoSubmenu = into(parent, viewSubmenu);
    parent.addEventListener('pointerleave', (e) => {
      if (!intoSubmenu(e)) viewSubmenu.classList.add('hidden');
    });
    viewSubmenu.addEventListener('pointerleave', (e) => {
      if (!(e.relatedTarget && (parent.contains(e.relatedTarget) || viewSubmenu.contains(e.relatedTarget)))) viewSubmenu.classList.add('hidden');
    });
    document.addEventListener('click', closeMenus);
  }

  // One clock for the life of the page, however often the mode is mounted.
  function startClock() {
    const el = byId('desktop-menubar-time');
    if (!el) return;
    el.textContent = clockText();
    setInterval(() => {
      el.textContent = clockText();
    }, CLOCK_MS);
  }

  // ---- divider, collapse and expand ----

  function clearZoneInline(el) {
    clearTimeout(zoneTimer);
    zoneAnimating = false;
    el.style.width = '';
    el.style.opacity = '';
    el.style.transition = '';
    el.classList.remove('fading');
  }

  function collapse() {
    const el = panel();
    if (el) clearZoneInline(el);
    collapsed = true;
    app()?.classList.add('desktop-collapsed');
    localStorage.setItem(COLLAPSED_KEY, '1');
    relocateBanners();
  }

  function expand() {
    const root = app();
    if (!root || !collapsed) return;
    collapsed = false;
    root.classList.remove('desktop-collapsed');
    const ratio = readRatio();
    applyRatio(ratio);
    const el = panel();
    if (el) {
      clearZoneInline(el);
      zoneAnimating = true;
      el.style.width = '0px';
      el.style.opacity = '0';
      void el.offsetWidth;
      el.style.transition = `width ${ZONE_ANIMATION_MS}ms ease, opacity ${ZONE_ANIMATION_MS}ms ease`;
      el.style.width = `${ratioToPx(ratio)}px`;
      el.style.opacity = '1';
      zoneTimer = setTimeout(() => {
        clearZoneInline(el);
        keepWindowsInside();
      }, ZONE_ANIMATION_MS);
    }
    localStorage.removeItem(COLLAPSED_KEY);
    relocateBanners();
  }

  function bindDivider() {
    const divider = byId('desktop-divider');
    if (!divider) return;
    divider.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || isPhoneWidth()) return;
      const el = panel();
      if (!el) return;
      e.preventDefault();
      clearZoneInline(el);
      const startX = e.clientX;
      const startW = el.getBoundingClientRect().width;
      // The chat column's room is measured once: the sidebar keeps its width while the divider
      // is held, and measuring it per move, or again at the release, would force a layout
      // after the writes before it.
      const chatMin = chatColumnMin();
      const maxW = Math.max(DESKTOP_MIN, window.innerWidth - DIVIDER_WIDTH - chatMin);
      divider.classList.add('dragging');
      setDragPaint(true);
      dividerHeld = true;
      let w = startW;
      followPointer(divider, e, {
        onMove: (ev) => {
          w = clamp(startW + ev.clientX - startX, 0, maxW);
          // The zone takes the width inline while held; the ratio on the root element, which
          // every element of the page inherits, is set once on release, since changing it per
          // step recalculated the style of the whole page each time. Between the minimum and
          // the chat column's room the style sheet draws the same width from the ratio.
          el.style.width = `${w}px`;
          if (w < FADE_START) {
            el.style.opacity = String(w / FADE_START);
            el.classList.add('fading');
          } else {
            el.style.opacity = '';
            el.classList.remove('fading');
          }
        },
        onEnd: () => {
          divider.classList.remove('dragging');
          setDragPaint(false);
          dividerHeld = false;
          if (w < COLLAPSE_WIDTH) {
            zoneAnimating = true;
            el.style.transition = `width ${ZONE_ANIMATION_MS}ms ease, opacity ${ZONE_ANIMATION_MS}ms ease`;
            el.style.width = '0px';
            el.style.opacity = '0';
            zoneTimer = setTimeout(collapse, ZONE_ANIMATION_MS);
            return;
          }
          clearZoneInline(el);
          const ratio = pxToRatio(Math.max(w, DESKTOP_MIN), chatMin);
          applyRatio(ratio, chatMin);
          localStorage.setItem(RATIO_KEY, String(ratio));
          keepWindowsInside();
        },
      });
    });
  }

  // ---- icon grid ----

  const grid = {
    order: [],
    ready: false,
    pending: false,
    rows: MIN_ROWS,
    storedOrder: null,
    drag: null,
    boundIcons: new WeakSet(),
  };

  const iconLayer = () => byId('desktop-icons');
  const pageIcons = () => [...document.querySelectorAll('#desktop-icons > .desktop-icon[data-win]')];
  const iconOf = (winId) => pageIcons().find((i) => i.dataset.win === winId) || null;

  function computeRows() {
    const c = canvas();
    const h = c ? c.clientHeight : 0;
    grid.rows = Math.max(MIN_ROWS, Math.floor((h - ICON_PAD) / ICON_H));
  }

  function slotPosition(i) {
    return { left: ICON_PAD + Math.floor(i / grid.rows) * ICON_W, top: ICON_PAD + (i % grid.rows) * ICON_H };
  }

  function layoutIcons(order, animate) {
    const icons = new Map(pageIcons().map((i) => [i.dataset.win, i]));
    order.forEach((id, i) => {
      const icon = icons.get(id);
      if (!icon) return;
      const { left, top } = slotPosition(i);
      if (!animate) icon.style.transition = 'none';
      icon.style.left = `${left}px`;
      icon.style.top = `${top}px`;
      icon.classList.add('laid-out');
    });
    if (!animate) {
      void iconLayer()?.offsetWidth;
      for (const icon of icons.values()) if (!icon.classList.contains('dragging')) icon.style.transition = '';
    }
  }

  // Ids stored first, in stored order, then every other icon of the page in its order now.
  function arrangeOrder(current) {
    const present = new Set(pageIcons().map((i) => i.dataset.win));
    const ids = current.filter((id) => present.has(id));
    for (const icon of pageIcons()) if (!ids.includes(icon.dataset.win)) ids.push(icon.dataset.win);
    if (!grid.storedOrder) return ids;
    const first = grid.storedOrder.filter((id) => ids.includes(id));
    return first.concat(ids.filter((id) => !first.includes(id)));
  }

  function saveIconOrder() {
    if (!memberId) return;
    // Ids of icons not in the page now keep their place after the stored id before them.
    const order = [...grid.order];
    const stored = grid.storedOrder || [];
    stored.forEach((id, i) => {
      if (order.includes(id)) return;
      const before = stored.slice(0, i).reverse().find((prev) => order.includes(prev));
      order.splice(before ? order.indexOf(before) + 1 : 0, 0, id);
    });
    grid.storedOrder = order;
    try {
      localStorage.setItem(iconsKey(memberId), JSON.stringify({ order }));
    } catch (err) {
      console.warn('[Shell] icon order not saved:', err);
    }
  }

  function initGrid() {
    computeRows();
    grid.ready = true;
    grid.order = arrangeOrder(grid.order);
    layoutIcons(grid.order, false);
    for (const icon of pageIcons()) bindIcon(icon);
    if (grid.pending) {
      grid.pending = false;
      layoutIcons(grid.order, false);
    }
  }

  function onCanvasResize() {
    const c = canvas();
    if (!c || c.clientHeight <= 0) return;
    if (!grid.ready) {
      initGrid();
    } else {
      const rows = grid.rows;
      computeRows();
      // The icons' slots depend on the number of rows alone: a canvas that changed only its
      // width (the divider held or released, the window resized) keeps them where they are,
      // and laying every icon out again would cost a forced layout for the same positions.
      if (!grid.drag && rows !== grid.rows) layoutIcons(grid.order, false);
    }
    keepWindowsInside();
  }

  function startObserver() {
    const c = canvas();
    if (observer || !c) return;
    observer = new ResizeObserver(() => onCanvasResize());
    observer.observe(c);
  }

  function stopObserver() {
    observer?.disconnect();
    observer = null;
  }

  function restoreIconOrder() {
    const stored = memberId ? readJson(iconsKey(memberId)) : null;
    grid.storedOrder = stored && Array.isArray(stored.order) ? stored.order.filter((id) => typeof id === 'string') : null;
    grid.order = arrangeOrder([]);
    if (grid.ready) layoutIcons(grid.order, false);
    else grid.pending = true;
  }

  function addPluginIcon(config) {
    const layer = iconLayer();
    if (!layer || iconOf(config.id)) return;
    const icon = document.createElement('div');
    icon.className = 'desktop-icon';
    icon.dataset.win = config.id;
    const box = document.createElement('div');
    box.className = 'icon-img';
    for (const cls of String(config.desktopIconClass || '').split(/\s+/)) if (cls) box.classList.add(cls);
    if (config.desktopIconImg) box.classList.add('has-img');
    box.append(config.desktopIconImg ? iconContent(config.desktopIconImg, config.dockIcon || config.dockIconFallback || FALLBACK_GLYPH) : glyph(config.dockIcon || FALLBACK_GLYPH));
    const badge = document.createElement('span');
    badge.className = 'icon-badge';
    const label = document.createElement('span');
    label.className = 'icon-label';
    label.textContent = config.desktopLabel || config.title || config.id;
    icon.append(box, badge, label);
    layer.append(icon);
    grid.order = arrangeOrder([...grid.order, config.id]);
    if (grid.ready) {
      layoutIcons(grid.order, true);
      bindIcon(icon);
    }
  }

  function removeIcon(winId) {
    if (grid.drag && grid.drag.icon.dataset.win === winId) endIconDrag(grid.drag, false);
    iconOf(winId)?.remove();
    grid.order = grid.order.filter((id) => id !== winId);
    if (grid.ready) layoutIcons(grid.order, true);
  }

  function nearestSlot(x, y) {
    const c = canvas().getBoundingClientRect();
    const col = Math.max(0, Math.round((x - c.left - ICON_PAD) / ICON_W));
    const row = clamp(Math.round((y - c.top - ICON_PAD) / ICON_H), 0, grid.rows - 1);
    return Math.min(col * grid.rows + row, grid.order.length - 1);
  }

  function placeIndicator(d, slot) {
    const { left, top } = slotPosition(slot);
    d.indicator.style.left = `${left + 2}px`;
    d.indicator.style.top = `${top + 2}px`;
  }

  function startIconDrag(d) {
    if (d.started) return;
    d.started = true;
    clearTimeout(d.timer);
    const rect = d.icon.getBoundingClientRect();
    const ghost = d.icon.cloneNode(true);
    ghost.className = 'desktop-icon desktop-icon-ghost laid-out';
    ghost.removeAttribute('data-win');
    ghost.removeAttribute('tabindex');
    Object.assign(ghost.style, { left: `${d.x - d.offX}px`, top: `${d.y - d.offY}px`, width: `${rect.width}px`, transition: 'none' });
    document.body.append(ghost);
    d.ghost = ghost;
    const indicator = document.createElement('div');
    indicator.className = 'desktop-slot-indicator';
    iconLayer().append(indicator);
    d.indicator = indicator;
    d.slot = grid.order.indexOf(d.icon.dataset.win);
    d.preview = [...grid.order];
    placeIndicator(d, d.slot);
    d.icon.classList.add('dragging');
  }

  function moveIconDrag(d) {
    d.ghost.style.left = `${d.x - d.offX}px`;
    d.ghost.style.top = `${d.y - d.offY}px`;
    const target = nearestSlot(d.x, d.y);
    if (target === d.slot) return;
    d.slot = target;
    const id = d.icon.dataset.win;
    d.preview = grid.order.filter((w) => w !== id);
    d.preview.splice(target, 0, id);
    layoutIcons(d.preview, true);
    placeIndicator(d, target);
  }

  // Ends a drag; `drop` keeps the preview when the pointer is inside the canvas. A cancel
  // (Escape, a lost pointer, the icon removed) restores the order as it was.
  function endIconDrag(d, drop) {
    if (grid.drag !== d) return;
    grid.drag = null;
    clearTimeout(d.timer);
    d.follow?.cancel();
    document.removeEventListener('keydown', d.onKey, true);
    if (!d.started) return;
    const c = canvas()?.getBoundingClientRect();
    const inside = c && d.x >= c.left && d.x <= c.right && d.y >= c.top && d.y <= c.bottom;
    if (drop && inside) {
      grid.order = d.preview;
      saveIconOrder();
    }
    d.ghost.remove();
    d.indicator.remove();
    d.icon.classList.remove('dragging');
    layoutIcons(grid.order, true);
  }

  function bindIcon(icon) {
    if (grid.boundIcons.has(icon)) return;
    grid.boundIcons.add(icon);
    icon.tabIndex = 0;
    icon.setAttribute('role', 'button');
    icon.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      if (!grid.drag) openWindow(icon.dataset.win);
    });
    icon.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || grid.drag || !canvas() || !grid.order.includes(icon.dataset.win)) return;
      const rect = icon.getBoundingClientRect();
      const d = { icon, x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY, offX: e.clientX - rect.left, offY: e.clientY - rect.top, started: false };
      grid.drag = d;
      d.onKey = (ev) => {
        if (ev.key === 'Escape') {
          ev.preventDefault();
          endIconDrag(d, false);
        }
      };
      document.addEventListener('keydown', d.onKey, true);
      d.timer = setTimeout(() => startIconDrag(d), ICON_LONG_PRESS_MS);
      // Icons follow every move at once: their drag only moves a preview, and a long press
      // reads the latest position whenever its timer fires.
      d.follow = followPointerNow(icon, e, {
        onMove: (ev) => {
          d.x = ev.clientX;
          d.y = ev.clientY;
          if (!d.started) {
            if (Math.hypot(d.x - d.sx, d.y - d.sy) < ICON_DRAG_PX) return;
            startIconDrag(d);
          }
          ev.preventDefault();
          moveIconDrag(d);
        },
        onEnd: (ev, released) => {
          if (grid.drag !== d) return;
          if (!d.started) {
            grid.drag = null;
            clearTimeout(d.timer);
            document.removeEventListener('keydown', d.onKey, true);
            if (released) openWindow(icon.dataset.win);
            return;
          }
          d.follow = null;
          endIconDrag(d, released);
        },
      });
    });
  }

  // ---- driver contract ----

  function firstMount() {
    initialised = true;
    const stored = localStorage.getItem(WIN_MODE_KEY);
    winMode = stored === 'maximized' ? 'maximized' : 'standard';
    bindDivider();
    startClock();
    buildViewMenu();
    for (const el of allWindows()) bindChrome(el);
    byId('dock-showdesktop')?.addEventListener('click', toggleShowDesktop);
    // Any click on a window's dock button first brings back what show desktop hid.
    document.querySelector('.desktop-dock .dock-bar')?.addEventListener(
      'click',
      (e) => {
        if (e.target.closest?.('.dock-item[data-win]')) undoShowDesktop();
      },
      true,
    );
  }

  function mount() {
    mounted = true;
    const root = app();
    if (root) {
      root.classList.add('desktop-mode');
      root.classList.remove('fp-mode', 'fp-collapsed');
    }
    for (const w of allWindows()) w.classList.remove('fp-docked');
    if (!initialised) firstMount();
    applyRatio(readRatio());
    const el = panel();
    if (el) clearZoneInline(el);
    collapsed = localStorage.getItem(COLLAPSED_KEY) === '1';
    root?.classList.toggle('desktop-collapsed', collapsed);
    startObserver();
  }

  function unmount() {
    stopObserver();
    if (grid.drag) endIconDrag(grid.drag, false);
    // A close or minimise still fading out ends now, so no timer of this mode touches a window
    // the next mode shows.
    for (const el of [...hideTimers.keys()]) {
      finishHide(el);
    }
    for (const el of [...openTimers.keys()]) cancelOpenAnimation(el);
    saveLayout();
    undoShowDesktop();
    mounted = false;
    closeMenus();
    const el = panel();
    if (el) clearZoneInline(el);
    app()?.classList.remove('desktop-collapsed');
  }

  function restoreLayout(id) {
    memberId = id ?? null;
    restoreWindows();
    restoreIconOrder();
  }

  function clearLayout() {
    memberId = null;
    storedLayout = {};
    restoredIds.clear();
    grid.order = [];
    grid.storedOrder = null;
    grid.pending = false;
  }

  function onWindowRegistered(config) {
    ensureDockButton(config);
    if (config.desktopIcon === true) addPluginIcon(config);
    const el = byId(config.id);
    if (el) {
      bindChrome(el);
      if (mounted) restoreLate(el);
    }
  }

  function onWindowUnregistered(winId) {
    dockButton(winId)?.remove();
    updateDockSeparator();
    removeIcon(winId);
    shownByDesktop.delete(winId);
    setShowDesktopGlyph();
    closeWindow(winId);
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
  };
}

export { createDesktopDriver };
