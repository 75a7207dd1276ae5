// The signed-in page, loaded by the page boot (main.js) at the first sign-in or stored
// sign-in, once per page: boots the chat and the built-in apps at each sign-in (the apps once
// per page) and cleans up at logout. It gathers the built-in apps and the plug-in app modules
// and hands them down to the conversation controller through registration hooks. The login
// page needs none of this, so none of it is loaded, parsed or held before a sign-in.

import { auth, API_URL } from './auth.js';
import { fetchWithAuth, onSignInEnd } from './os-core.js';
import { showLoginOverlay } from './login-overlay.js';
import { createPanelElements, destroyPanelElements, getPanelConfig } from './app-windows.js';
import { registerPanelIframe, clearAllPanelIframes, initPanelBridge, appIdOfSource } from './app-bridge.js';
import { updateAuthUI, initAccountWindow } from './account-window.js';
import { AppState } from './app-state.js';
import { initStatusIndicator, resetStatusIndicator } from './status-indicator.js';
import { Render } from './render.js';
import { initChatView } from './im/index.js';
import {
  initChat,
  setChatView,
  resetChatState,
  closeBridgeSSE,
  registerPluginPanelLoader,
  registerPluginSseEvents,
  updateNavVisibility,
  getSseClient,
  getFetchWithAuth,
  getApiUrl,
  chatInstance,
  registerFrameLookup,
} from './chat.js';
import { initScheduleSSE, resetSchedule } from './schedule.js';
import { initHandover, resetHandover } from './handover.js';
import { initNotifyConfigUI, ConnectionAlert } from './notification.js';
import { initFileExplorer, resetFileExplorer } from './file-explorer.js';
import { Desktop } from './desktop.js';
import { unwrapPayload } from './sse-client.js';
import { initAppStore } from './appstore.js';
import { initUserMgmt } from './admin.js';
import { initWallpaper, refreshWallpaperGrids, uploadWallpaper } from './wallpaper.js';
import { initSetup, restoreSetupTab, registerWallpaperHooks } from './setup.js';
import { resetMail } from './mail.js';
import { closeOpenApps } from './mobile-tabs.js';

let appsInitialised = false;
let badgeSubscribed = false;

// Once per page: a plug-in's badge count from the session stream, onto its window.
function subscribeDesktopBadge() {
  if (badgeSubscribed) return;
  badgeSubscribed = true;
  const sse = getSseClient();
  sse.addEventType('desktop.badge');
  sse.on('desktop.badge', (payload) => {
    const event = unwrapPayload(payload);
    if (!event || typeof event.pluginName !== 'string' || !event.pluginName) return;
    Desktop.setBadge(`win-plugin-${event.pluginName}`, event.count);
  });
}

// The plug-in list after every sign-in and on `plugin:panels-changed`.
export async function loadPluginPanelButtons() {
  try {
    const res = await fetchWithAuth(`${API_URL}/plugin`);
    if (!res.ok) return;
    const plugins = await res.json();
    registerPluginSseEvents(plugins);
    subscribeDesktopBadge();
    const withWindows = (Array.isArray(plugins) ? plugins : []).filter((p) => p && (p.panel || p.window));
    if (withWindows.length === 0) return;
    createPanelElements(withWindows, registerPanelIframe);
  } catch (err) {
    console.error('[Main] Failed to load plugin panels:', err);
  }
}

// Once per page; a later sign-in only resets the file explorer.
function initAllApps() {
  if (appsInitialised) {
    resetFileExplorer();
    return;
  }
  // In this order, before the notification settings (the settings window's hook, initSetup,
  // goes before initUserMgmt).
  initFileExplorer();
  initScheduleSSE();
  initHandover();
  initSetup();
  registerWallpaperHooks({ refreshWallpaperGrids, uploadWallpaper });
  initUserMgmt();
  initNotifyConfigUI();
  initPanelBridge(getPanelConfig);
  initAppStore();
  appsInitialised = true;
}

// The overlays over the whole page that show what the member opened: the file preview and,
// on the phone, the app on show (the account window among them). They close the moment the
// sign-in ends, before the login shows.
function closeMemberOverlays() {
  try {
    window.FilePreview?.close?.();
  } catch (err) {
    console.warn('[Main] preview failed to close:', err);
  }
  closeOpenApps();
}

// At every sign-in: start-up validation, login or first-run setup. `syncEngine` is the folder
// sync module when the host loaded it.
export async function bootChatAndApps(syncEngine) {
  const user = auth.getUser();
  onSignInEnd(closeMemberOverlays);
  if (user) AppState.init(user.tenantID || user.id, user.id);
  // Hook (chat view and conversation controller): a new Render for the view, initChatView
  // with its dependencies, setChatView, then `await initChat()`, which registers the os-core
  // services, connects the streams and refreshes the account window.
  const views = initChatView({
    render: new Render(),
    sseClient: getSseClient(),
    fetchWithAuth: getFetchWithAuth(),
    apiUrl: getApiUrl(),
    myId: (user && user.id) || '',
    chatInstance,
    syncEngine: syncEngine ? { getDirtyFiles: syncEngine.getDirtyFiles, flushDirtyFiles: syncEngine.flushDirtyFiles } : undefined,
  });
  setChatView(views);
  // Wired before initChat: it already shows the member's profile, with its logout button,
  // while the conversations load.
  initAccountWindow();
  await initChat();
  // The member logged out while their conversations loaded: nothing more starts for them
  // (a later sign-in runs its own boot).
  if (auth.getUser() !== user) return;
  // The registry now holds this member: the sync starts for their folder only.
  if (syncEngine) syncEngine.initSyncEngine({ sessionStream: getSseClient() }).catch((err) => console.error('[Main] sync failed to start:', err));
  updateAuthUI();
  initAllApps();
  initStatusIndicator();
  if (user) {
    Desktop.restoreLayout(user.id).catch((err) => console.error('[Main] window layout failed:', err));
    initWallpaper().catch((err) => console.warn('[Main] wallpaper failed:', err));
    restoreSetupTab();
  }
}

// After an explicit or forced logout and after a failed start-up validation. Every step is
// harmless when repeated: several requests refused at once each force the logout.
export async function onLogout(syncEngine) {
  // Nothing of the member's folder may be synced once they are gone.
  if (syncEngine) syncEngine.stopSync();
  // The plug-in windows go first, then the bridge forgets every frame, so that a frame of this
  // member can never be answered with the next member's state.
  destroyPanelElements();
  clearAllPanelIframes();
  AppState.clearLocal();
  Desktop.clearLayout();
  for (const el of document.querySelectorAll('.wallpaper-layer')) el.remove();
  // Hook (conversation controller): resetChatState().
  resetChatState();
  // The reminders and handover requests on show are this member's.
  resetSchedule();
  resetHandover();
  resetMail();
  resetStatusIndicator();
  ConnectionAlert.reset();
  updateAuthUI();
  showLoginOverlay();
  // Hook (conversation controller): closeBridgeSSE(), errors ignored.
  try {
    closeBridgeSSE();
  } catch {
    // the relay stops with the page anyway
  }
}

// Hook (conversation controller): registerPluginPanelLoader(loadPluginPanelButtons).
registerPluginPanelLoader(loadPluginPanelButtons);
// A plug-in app's request to open a chat counts only from a frame the bridge registered.
registerFrameLookup(appIdOfSource);

export { updateAuthUI, updateNavVisibility };
