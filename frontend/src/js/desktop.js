// The window shell's facade. Every app of the page lives in a window element written once into
// index.html (plug-in windows are added and removed by the app platform); how the windows are
// presented depends on the member's display mode, and each mode is a driver module loaded only
// when it is first needed. The rest of the page talks to `Desktop` only: it keeps the window
// registry, the badges and the connection dot, and forwards window operations to the driver.
//
// Driver contract (what a mode module's factory returns, given the shell context
// `{windows, notifyOpen}`):
//   mount(), unmount()                 take over / hand back the layout classes of #app;
//                                      never destroy or move a window element
//   openWindow(id), closeWindow(id), isWindowOpen(id)
//   restoreLayout(memberId), clearLayout()
//   onWindowRegistered(config)         called again with the same record at every mount
//   onWindowUnregistered(id)
//   optional: expand(), refreshVisibility(), isCollapsed()
// A new mode plugs in by adding one row to DRIVER_FACTORIES.

const PHONE_MAX_WIDTH = 768;

// Each mode's module is imported only when a member first needs it.
const DRIVER_FACTORIES = {
  fp: () => import('./fp-mode.js').then((m) => m.createFpDriver),
  desktop: () => import('./desktop-mode.js').then((m) => m.createDesktopDriver),
};

const CONNECTION_LABELS = { connected: '已连接', connecting: '连接中...' };
const DISCONNECTED_LABEL = '已断开';

// The three places a window's badge can live: [entry selector, badge class].
const BADGE_PLACES = [
  ['.dock-item', 'dock-badge'],
  ['.desktop-icon', 'icon-badge'],
  ['.navibar-item', 'navibar-badge'],
];

const windows = new Map();
const drivers = new Map();
let driver = null;
let mode = null;
let memberId = null;
let initialised = false;
// restoreLayout and switchMode both await a driver import; running them one after another keeps
// a late import from mounting over a newer layout.
let layoutQueue = Promise.resolve();

const shellContext = { windows, notifyOpen };

function modeKey(id) {
  return `orvel_display_mode_${id}`;
}

function readDisplayMode(id) {
  if (!id) return 'fp';
  return localStorage.getItem(modeKey(id)) === 'desktop' ? 'desktop' : 'fp';
}

function writeDisplayMode(id, value) {
  if (!id) return;
  localStorage.setItem(modeKey(id), value);
}

function isPhoneWidth() {
  return window.innerWidth <= PHONE_MAX_WIDTH;
}

function resolveMode(id) {
  return isPhoneWidth() ? 'desktop' : readDisplayMode(id);
}

function checkMode(name) {
  if (!Object.hasOwn(DRIVER_FACTORIES, name)) throw new Error(`[Shell] 未知显示模式: ${name}`);
}

async function loadDriver(name) {
  checkMode(name);
  if (drivers.has(name)) return drivers.get(name);
  const factory = await DRIVER_FACTORIES[name]();
  const created = factory(shellContext);
  drivers.set(name, created);
  return created;
}

function serialised(task) {
  const run = layoutQueue.then(task);
  layoutQueue = run.catch(() => {});
  return run;
}

function replayRecords(target) {
  for (const config of windows.values()) {
    try {
      target.onWindowRegistered(config);
    } catch (err) {
      console.error('[Shell] window registration failed:', config.id, err);
    }
  }
}

function dispatch(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// Makes `next` the mounted driver, unmounting the one before, and lays out the member's windows.
function mountDriver(next, nextMode) {
  // The shell is drawn from here on, in the member's own layout.
  document.documentElement.classList.remove('layout-pending');
  if (driver) driver.unmount();
  driver = next;
  mode = nextMode;
  next.mount();
  replayRecords(next);
  next.restoreLayout(memberId);
  dispatch('desktop:mode-changed', { mode: nextMode });
}

function restoreLayout(id) {
  return serialised(async () => {
    memberId = id ?? null;
    const nextMode = resolveMode(memberId);
    const next = await loadDriver(nextMode);
    mountDriver(next, nextMode);
  });
}

function switchMode(next) {
  return serialised(async () => {
    checkMode(next);
    if (isPhoneWidth()) {
      writeDisplayMode(memberId, next);
      return;
    }
    if (next === mode) return;
    writeDisplayMode(memberId, next);
    // Loaded before the current driver lets go, so a failing import leaves the page as it was.
    const target = await loadDriver(next);
    mountDriver(target, next);
  });
}

function clearLayout() {
  // Until the next member's layout is restored the shell is not drawn: the layout left from
  // this member (or the page's default) would flash before it.
  document.documentElement.classList.add('layout-pending');
  // A mode loaded earlier and not shown now still holds this member's layout: it goes too.
  for (const loaded of drivers.values()) loaded.clearLayout();
  memberId = null;
}

function init() {
  if (initialised) return;
  initialised = true;
  const expandBtn = document.getElementById('desktop-expand-btn');
  if (expandBtn) {
    expandBtn.addEventListener('click', () => {
      if (driver && typeof driver.expand === 'function') driver.expand();
    });
  }
}

function registerWindow(config) {
  if (!config || typeof config.id !== 'string' || !config.id) return;
  // Map.set on a known key keeps its place: a re-registered window keeps its order.
  windows.set(config.id, config);
  if (driver) driver.onWindowRegistered(config);
}

function unregisterWindow(winId) {
  windows.delete(winId);
  if (driver) driver.onWindowUnregistered(winId);
}

function openWindow(winId) {
  if (driver) driver.openWindow(winId);
}

function closeWindow(winId) {
  if (driver) driver.closeWindow(winId);
}

function isWindowOpen(winId) {
  return driver ? Boolean(driver.isWindowOpen(winId)) : false;
}

function refreshVisibility() {
  if (driver && typeof driver.refreshVisibility === 'function') driver.refreshVisibility();
}

// Runs the window's open hook, then tells listeners (the app center resets on it). Drivers call
// this whenever they show a window; it touches no layout and no storage.
function notifyOpen(winId) {
  const config = windows.get(winId);
  if (config && typeof config.onOpen === 'function') {
    try {
      const result = config.onOpen();
      if (result && typeof result.catch === 'function') {
        result.catch((err) => console.error('[Shell] onOpen failed:', winId, err));
      }
    } catch (err) {
      console.error('[Shell] onOpen failed:', winId, err);
    }
  }
  dispatch('desktop:window-open', { winId });
}

function setConnectionStatus(status) {
  const state = Object.hasOwn(CONNECTION_LABELS, status) ? status : 'disconnected';
  const text = CONNECTION_LABELS[state] || DISCONNECTED_LABEL;
  const dot = document.querySelector('.desktop-conn-dot');
  if (dot) dot.className = `desktop-conn-dot ${state}`;
  // The label beside the dot is the element the page names `desktop-conn-label`.
  const label = document.getElementById('desktop-conn-label');
  if (label) label.textContent = text;
  const mobileDot = document.getElementById('mobile-conn-dot');
  if (mobileDot) mobileDot.className = `mobile-conn-dot ${state}`;
  const mobileLabel = document.getElementById('mobile-conn-label');
  if (mobileLabel) mobileLabel.textContent = text;
}

function badgeText(value) {
  if (!value) return null;
  return Number(value) > 99 ? '99+' : String(value);
}

function setBadge(winId, value) {
  if (typeof winId !== 'string' || !winId) return;
  const text = badgeText(value);
  // Window ids carry plug-in names from the server: escape them before they reach a selector.
  const key = CSS.escape(winId);
  for (const [entry, badgeClass] of BADGE_PLACES) {
    const badge = document.querySelector(`${entry}[data-win="${key}"] .${badgeClass}`);
    if (!badge) continue;
    if (text === null) {
      badge.style.display = 'none';
    } else {
      badge.textContent = text;
      badge.style.display = 'flex';
    }
  }
}

function setHandoverBadge(count) {
  setBadge('win-handover', count);
}

function clearBadge(winId) {
  setBadge(winId, 0);
}

function getMode() {
  return mode;
}

// The view stack of windows whose body holds several `.win-view` elements. The history is kept
// per window element, weakly, so a removed plug-in window takes its history with it.
const viewHistory = new WeakMap();

function findView(winEl, viewName) {
  return winEl.querySelector(`.win-body .win-view[data-view="${CSS.escape(String(viewName))}"]`);
}

function activeView(winEl) {
  return winEl.querySelector('.win-body .win-view.active');
}

const SLIDE_CLASSES = ['win-view-slide-in', 'win-view-slide-back'];
const SLIDE_FALLBACK_MS = 400;

function activate(winEl, view) {
  for (const el of winEl.querySelectorAll('.win-body .win-view.active')) el.classList.remove('active', ...SLIDE_CLASSES);
  view.classList.add('active');
}

function playSlide(view, add) {
  view.classList.remove(...SLIDE_CLASSES);
  // Reading the layout restarts the animation when the same class is added again.
  void view.offsetWidth;
  view.classList.add(add);
  // A view in a hidden window never animates: the timer clears the class all the same.
  const timer = setTimeout(() => done(), SLIDE_FALLBACK_MS);
  const done = () => {
    clearTimeout(timer);
    view.classList.remove(add);
    view.removeEventListener('animationend', done);
    view.removeEventListener('animationcancel', done);
  };
  view.addEventListener('animationend', done);
  view.addEventListener('animationcancel', done);
}

function winResetView(winEl, viewName) {
  if (!winEl) return;
  viewHistory.set(winEl, []);
  const view = findView(winEl, viewName);
  if (view && !view.classList.contains('active')) activate(winEl, view);
}

function winPushView(winEl, viewName) {
  if (!winEl) return;
  const view = findView(winEl, viewName);
  if (!view || view.classList.contains('active')) return;
  const current = activeView(winEl);
  if (!viewHistory.has(winEl)) viewHistory.set(winEl, []);
  if (current) viewHistory.get(winEl).push(current.dataset.view);
  activate(winEl, view);
  playSlide(view, 'win-view-slide-in');
}

function winPopView(winEl) {
  if (!winEl) return;
  const history = viewHistory.get(winEl);
  if (!history || history.length === 0) return;
  const name = history.pop();
  const view = findView(winEl, name);
  if (!view) return;
  activate(winEl, view);
  playSlide(view, 'win-view-slide-back');
}

const Desktop = {
  init,
  restoreLayout,
  switchMode,
  getMode,
  refreshVisibility,
  clearLayout,
  registerWindow,
  unregisterWindow,
  openWindow,
  closeWindow,
  isWindowOpen,
  notifyOpen,
  setConnectionStatus,
  setBadge,
  setHandoverBadge,
  clearBadge,
};

export { Desktop, readDisplayMode, writeDisplayMode, winResetView, winPushView, winPopView };
