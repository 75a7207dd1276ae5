// The page boot, top layer of the front end: migrates local data, loads the desktop-only
// modules inside the host, decides between the login overlay and the stored sign-in, and
// hands each sign-in and logout to the signed-in page (session-app.js), which it loads only
// then. Only these two modules gather the built-in apps and the plug-in app modules.
//
// Later subsystems wire themselves in at the marked hook points as they land.

import { isDesktopHost } from './platform.js';
import { runClientMigrations } from './migration/client-migration.js';
import { auth } from './auth.js';
import { setupLoginOverlay, showLoginOverlay, hideLoginOverlay } from './login-overlay.js';

const LOADING_FADE_MS = 320;

let appStarted = false;
// The folder sync module, once loaded inside the host.
let syncEngine = null;

// Inside the host only: the folder sync, the host file helpers, downloads, the updater banner
// and the local MCP relay. A browser page never requests them. One module that fails to load
// is logged and does not stop the page.
async function loadDesktopModules() {
  const results = await Promise.allSettled([
    import('./sync-engine.js'),
    import('./host-fs.js'),
    import('./host-download.js'),
    import('./updater.js'),
    import('./mcp-bridge.js'),
  ]);
  for (const r of results) if (r.status === 'rejected') console.error('[Main] desktop module failed to load:', r.reason);
  if (results[0].status === 'fulfilled') syncEngine = results[0].value;
}

function hasStoredToken() {
  return !!(localStorage.getItem('orvel_access_token') || localStorage.getItem('orvel_refresh_token'));
}

function dismissLoadingScreen() {
  const el = document.getElementById('app-loading-screen');
  if (!el || el.classList.contains('fade-out')) return;
  el.classList.add('fade-out');
  setTimeout(() => el.remove(), LOADING_FADE_MS);
}

function reportBootFailure(err) {
  const message = err && err.message;
  console.error('[Main] boot failed:', message || err);
  window.alert('初始化失败: ' + (message || '未知错误'));
}

// The signed-in page (session-app.js: the chat, the windows and the built-in apps), loaded at
// the first sign-in, stored sign-in or logout: the login page shows without it. A failed load
// is tried again at the next need.
let sessionApp = null;
function loadSessionApp() {
  if (!sessionApp) {
    sessionApp = import('./session-app.js').catch((err) => {
      sessionApp = null;
      throw err;
    });
  }
  return sessionApp;
}

async function bootChatAndApps() {
  const app = await loadSessionApp();
  await app.bootChatAndApps(syncEngine);
}

async function onLogout() {
  let app;
  try {
    app = await loadSessionApp();
  } catch (err) {
    // Nothing of a member can be on show without it: the login is what is left to show.
    console.error('[Main] signed-in page failed to load:', err);
    showLoginOverlay();
    return;
  }
  await app.onLogout(syncEngine);
}

async function initApp() {
  if (appStarted) return;
  appStarted = true;
  setupLoginOverlay();
  auth.onLoginSuccess = () => {
    hideLoginOverlay();
    bootChatAndApps().catch(reportBootFailure);
  };
  auth.onLogout = onLogout;
  window.addEventListener('plugin:panels-changed', () => {
    loadSessionApp()
      .then((app) => app.loadPluginPanelButtons())
      .catch(() => {});
  });

  if (!hasStoredToken()) {
    dismissLoadingScreen();
    showLoginOverlay();
    return;
  }
  // A stored sign-in needs the signed-in page: it loads while the sign-in is checked.
  loadSessionApp().catch(() => {});
  const valid = await auth.init();
  if (!valid) {
    // Nothing of a member is on show yet: the login goes up at once, not once the signed-in
    // page has loaded for the clean-up, which would leave the bare page on show meanwhile.
    showLoginOverlay();
    dismissLoadingScreen();
    await auth.onLogout();
    return;
  }
  try {
    await bootChatAndApps();
    if (auth.isAdmin()) {
      const app = await loadSessionApp();
      app.updateAuthUI();
      // Hook (conversation controller): updateNavVisibility().
      app.updateNavVisibility();
    }
  } catch (err) {
    // Same as after a login: say so instead of leaving the loading screen up.
    reportBootFailure(err);
  }
  hideLoginOverlay();
  dismissLoadingScreen();
}

runClientMigrations();
if (isDesktopHost) await loadDesktopModules();

window.addEventListener('error', (e) => {
  console.error('[Orvel] 全局错误:', e.error || e.message);
});
window.addEventListener('unhandledrejection', (e) => {
  console.error('[Orvel] 未处理的 Promise 拒绝:', e.reason);
  e.preventDefault();
});

// Waiting for the desktop modules can let DOMContentLoaded pass before the listener exists.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initApp, { once: true });
else initApp();
