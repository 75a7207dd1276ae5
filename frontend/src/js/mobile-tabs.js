// The phone shell: on a page 768 px wide or narrower the desktop mode runs underneath a
// two-screen layout, a desktop screen (status bar, icon grid, tab bar) and the chat screen,
// side by side in a strip that slides. Apps open without touching the desktop layout or its
// storage, along one of two tracks:
//   one  a single-pane app has its pane moved (never copied: its listeners and data stay) into
//        a bottom sheet, and back when the sheet closes;
//   two  a plug-in app or a window with several views is shown whole where it stands, so its
//        frame is never moved or reloaded and its own view switching keeps working.

import { BUILTIN_APPS } from './builtin-apps.js';
import { Desktop } from './desktop.js';
import { auth } from './auth.js';

const PHONE_QUERY = '(max-width: 768px)';
const SHEET_CLOSE_MS = 380;
const SHEET_SWIPE_CLOSE_PX = 90;
const SCREEN_SWIPE_PX = 50;
const SWIPE_SLOPE = 0.8;
const CHAT_CHOICE_MS = 120;
const PLUGIN_GLYPH = 'ri-apps-2-line';
const SHEET_GLYPH = 'ri-grid-line';

const byId = (id) => document.getElementById(id);
const isPhone = () => window.matchMedia(PHONE_QUERY).matches;

// key -> {title, iconClass, winId, icon, multiView} or {title, iconImg, winId, isPlugin}
const apps = new Map(BUILTIN_APPS.map((a) => [a.key, { title: a.label, iconClass: a.iconClass, winId: a.winId, icon: a.icon, multiView: Boolean(a.multiView) }]));

let bound = false;
let sheetTimer = 0;
let chatTimer = 0;
let handleAbort = null;

function glyph(className) {
  const i = document.createElement('i');
  i.className = className;
  return i;
}

function sidebar() {
  return byId('conversation-sidebar');
}

function goToChat() {
  const side = sidebar();
  // The transformed strip is the containing block of fixed elements: the sidebar must sit in
  // its right half, over the chat screen.
  if (side) side.style.left = '100vw';
  byId('app')?.classList.add('mobile-show-chat');
}

function goToDesktop() {
  const side = sidebar();
  if (side) {
    side.style.left = '';
    side.classList.remove('open');
  }
  byId('app')?.classList.remove('mobile-show-chat');
}

function updateMobileAdminVisibility() {
  if (!isPhone()) return;
  const item = document.querySelector('#mobile-icon-grid .mobile-icon-item[data-app="admin"]');
  if (item) item.style.display = auth.isAdmin() || auth.isSuperAdmin() ? '' : 'none';
}

// ---- the sheet (track one) ----

function sheet() {
  return byId('mobile-app-panel');
}

function content() {
  return byId('app-panel-content');
}

function isSheetOpen() {
  return Boolean(sheet()?.classList.contains('open'));
}

// Puts the pane in the sheet back at the end of its window's body.
function returnPane() {
  const area = content();
  if (!area) return;
  const srcWin = area.dataset.srcWin;
  const body = srcWin ? byId(srcWin)?.querySelector('.win-body') : null;
  for (const pane of [...area.children]) {
    if (body) body.append(pane);
    else pane.remove();
  }
  delete area.dataset.srcWin;
}

function hideSheet(immediately) {
  const el = sheet();
  if (!el) return;
  el.classList.remove('open');
  el.style.transform = '';
  el.style.transition = '';
  clearTimeout(sheetTimer);
  if (immediately) {
    el.style.display = '';
    return;
  }
  sheetTimer = setTimeout(() => {
    el.style.display = '';
  }, SHEET_CLOSE_MS);
}

function activeWindow() {
  return document.querySelector('.desktop-window.mobile-active');
}

function closeApp() {
  const active = activeWindow();
  if (active) {
    active.classList.remove('mobile-active');
    return;
  }
  returnPane();
  hideSheet(false);
}

function installHandleSwipe() {
  const handle = byId('app-panel-handle');
  const el = sheet();
  if (!handle || !el) return;
  handleAbort?.abort();
  handleAbort = new AbortController();
  const opts = { signal: handleAbort.signal, passive: true };
  let startY = null;
  let dy = 0;
  handle.addEventListener(
    'touchstart',
    (e) => {
      startY = e.touches[0].clientY;
      dy = 0;
      el.style.transition = 'none';
    },
    opts,
  );
  handle.addEventListener(
    'touchmove',
    (e) => {
      if (startY === null) return;
      dy = e.touches[0].clientY - startY;
      if (dy > 0) el.style.transform = `translateY(${dy}px)`;
    },
    opts,
  );
  const end = () => {
    if (startY === null) return;
    startY = null;
    el.style.transition = '';
    el.style.transform = '';
    if (dy > SHEET_SWIPE_CLOSE_PX) closeApp();
  };
  handle.addEventListener('touchend', end, opts);
  handle.addEventListener('touchcancel', end, opts);
}

function openInSheet(key, app, win) {
  const pane = byId(`fp-pane-${key}`) || win.querySelector('.fp-pane');
  const area = content();
  const el = sheet();
  if (!pane || !area || !el) return;
  // Another app's pane goes home first: emptying the area would destroy it.
  if (area.dataset.srcWin !== app.winId || !area.contains(pane)) returnPane();
  area.append(pane);
  area.dataset.srcWin = app.winId;
  Desktop.notifyOpen(app.winId);
  const icon = byId('app-panel-icon');
  if (icon) {
    icon.className = 'app-panel-icon';
    if (app.iconClass) icon.classList.add(app.iconClass);
    icon.replaceChildren(glyph(app.icon || SHEET_GLYPH));
  }
  const title = byId('app-panel-title');
  if (title) title.textContent = app.title;
  clearTimeout(sheetTimer);
  el.style.display = 'flex';
  requestAnimationFrame(() => el.classList.add('open'));
  installHandleSwipe();
}

// ---- whole windows (track two) ----

function ensureBackButton(win) {
  if (win.querySelector(':scope > .mobile-plugin-close')) return;
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'mobile-plugin-close';
  btn.append(glyph('ri-arrow-left-line'), document.createTextNode('返回'));
  btn.addEventListener('click', () => {
    win.classList.remove('mobile-active');
    goToDesktop();
  });
  win.append(btn);
}

function openWhole(app, win) {
  for (const w of document.querySelectorAll('.desktop-window.mobile-active')) w.classList.remove('mobile-active');
  win.classList.add('mobile-active');
  ensureBackButton(win);
  Desktop.notifyOpen(app.winId);
}

function openApp(key) {
  const app = apps.get(key);
  if (!app) return;
  const win = byId(app.winId);
  if (!win) return;
  // A window of several views (the account window's password view among them) is shown
  // whole: a single pane in the sheet would cut the others off.
  const views = win.querySelectorAll(':scope > .win-body > .win-view').length;
  if (app.isPlugin || app.multiView || views > 1) {
    if (isSheetOpen()) {
      returnPane();
      hideSheet(true);
    }
    openWhole(app, win);
  } else {
    activeWindow()?.classList.remove('mobile-active');
    openInSheet(key, app, win);
  }
}

// ---- plug-in icons ----

function addPluginIcon(entry) {
  if (!entry || typeof entry.name !== 'string' || !entry.name) return;
  const key = `plugin-${entry.name}`;
  const label = String(entry.label || entry.name);
  apps.set(key, { title: label, iconImg: entry.iconImg || '', winId: entry.winId || `win-plugin-${entry.name}`, isPlugin: true });
  const grid = byId('mobile-icon-grid');
  if (!grid) return;
  const exists = [...grid.querySelectorAll('.mobile-icon-item')].some((i) => i.dataset.app === key);
  if (exists) return;
  const item = document.createElement('div');
  item.className = 'mobile-icon-item';
  item.dataset.app = key;
  const box = document.createElement('div');
  box.className = 'mobile-icon-img';
  if (entry.iconImg) {
    const img = document.createElement('img');
    img.alt = label;
    img.draggable = false;
    img.addEventListener('error', () => img.replaceWith(glyph(PLUGIN_GLYPH)), { once: true });
    img.src = entry.iconImg;
    box.append(img);
  } else {
    box.append(glyph(PLUGIN_GLYPH));
  }
  const text = document.createElement('span');
  text.className = 'mobile-icon-label';
  text.textContent = label;
  item.append(box, text);
  item.addEventListener('click', () => openApp(key));
  grid.append(item);
}

function clearPluginIcons() {
  for (const item of document.querySelectorAll('#mobile-icon-grid .mobile-icon-item')) {
    if (item.dataset.app?.startsWith('plugin-')) item.remove();
  }
  for (const key of [...apps.keys()]) if (key.startsWith('plugin-')) apps.delete(key);
}

function replayPlugins() {
  import('./app-windows.js')
    .then((m) => {
      for (const entry of m.getRegisteredMobilePanels?.() || []) addPluginIcon(entry);
    })
    .catch((err) => console.warn('[Mobile] plug-in icons unavailable:', err));
}

// ---- screens ----

function bindScreenSwipe() {
  let start = null;
  document.addEventListener(
    'touchstart',
    (e) => {
      start = isSheetOpen() || e.touches.length !== 1 ? null : { x: e.touches[0].clientX, y: e.touches[0].clientY };
    },
    { passive: true },
  );
  document.addEventListener(
    'touchend',
    (e) => {
      if (!start || isSheetOpen() || !isPhone()) return;
      const t = e.changedTouches[0];
      const dx = t.clientX - start.x;
      const dy = t.clientY - start.y;
      start = null;
      if (Math.abs(dx) < SCREEN_SWIPE_PX || Math.abs(dy) > SWIPE_SLOPE * Math.abs(dx)) return;
      if (dx < -SCREEN_SWIPE_PX) goToChat();
      else if (dx > SCREEN_SWIPE_PX) goToDesktop();
    },
    { passive: true },
  );
}

// Copies the desktop dot and label whenever anything writes them.
function bindConnectionMirror() {
  const dot = document.querySelector('.desktop-conn-dot');
  const label = byId('desktop-conn-label');
  const mobileDot = byId('mobile-conn-dot');
  const mobileLabel = byId('mobile-conn-label');
  if (dot && mobileDot) {
    new MutationObserver(() => {
      mobileDot.className = dot.className.replace('desktop-conn-dot', 'mobile-conn-dot');
    }).observe(dot, { attributes: true, attributeFilter: ['class'] });
  }
  if (label && mobileLabel) {
    new MutationObserver(() => {
      mobileLabel.textContent = label.textContent;
    }).observe(label, { childList: true, characterData: true, subtree: true });
  }
}

// The sessions toggle lives in the chat view's header, which is rebuilt at every sign-in.
function placeSessionsToggle() {
  const header = document.querySelector('#chat-panel .im-chat-header');
  let btn = byId('mobile-toggle-sessions');
  if (!btn) {
    btn = document.createElement('button');
    btn.type = 'button';
    btn.id = 'mobile-toggle-sessions';
    btn.className = 'mobile-toggle-sessions';
    btn.title = '会话';
    btn.append(glyph('ri-menu-line'), document.createTextNode('会话'));
  }
  if (header && btn.parentElement !== header) header.prepend(btn);
}

// Back to the wide layout: nothing of the phone shell may stay in the way.
// Logout: the app on show (the account window among them) is the member's.
function closeOpenApps() {
  returnPane();
  hideSheet(true);
  for (const w of document.querySelectorAll('.desktop-window.mobile-active')) w.classList.remove('mobile-active');
}

function leavePhoneLayout() {
  returnPane();
  hideSheet(true);
  for (const w of document.querySelectorAll('.desktop-window.mobile-active')) w.classList.remove('mobile-active');
  goToDesktop();
}

function bindOnce() {
  bound = true;
  byId('mobile-tabbar-to-chat')?.addEventListener('click', goToChat);
  byId('mobile-tabbar-to-desktop')?.addEventListener('click', goToDesktop);
  byId('chat-panel')?.addEventListener('click', (e) => {
    if (e.target.closest?.('#mobile-toggle-sessions')) sidebar()?.classList.toggle('open');
  });
  byId('app-panel-close')?.addEventListener('click', closeApp);
  for (const item of document.querySelectorAll('#mobile-icon-grid .mobile-icon-item[data-app]')) {
    item.addEventListener('click', () => openApp(item.dataset.app));
  }
  replayPlugins();
  window.addEventListener('plugin:panel-registered', (e) => addPluginIcon(e.detail));
  window.addEventListener('plugin:panels-cleared', clearPluginIcons);
  bindScreenSwipe();
  bindConnectionMirror();
  sidebar()?.addEventListener('click', (e) => {
    if (!e.target.closest?.('.conversation-item')) return;
    sidebar()?.classList.remove('open');
    closeApp();
    clearTimeout(chatTimer);
    chatTimer = setTimeout(goToChat, CHAT_CHOICE_MS);
  });
  window.matchMedia(PHONE_QUERY).addEventListener('change', (e) => {
    if (!e.matches) leavePhoneLayout();
  });
}

function setupMobileTabBar() {
  if (!isPhone()) return;
  updateMobileAdminVisibility();
  if (!bound) bindOnce();
  placeSessionsToggle();
  goToChat();
  sidebar()?.classList.add('open');
}

export { setupMobileTabBar, goToChat, goToDesktop, updateMobileAdminVisibility, closeOpenApps };
