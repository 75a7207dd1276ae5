// The settings window: an icon rail of tabs beside their panels, each tab's data read every
// time it is shown and written by its own save button. This module holds the window and its
// tab machinery and the general, provider, workspace and appearance tabs; the mail and channel
// tabs and the agents tab live in their own modules, and it also registers the mail window.
//
// A tab whose data failed to load keeps its save button disabled: a save would otherwise write
// the form's defaults over the stored settings.

import { getApiUrl, getAuth, releaseAtSignInEnd } from './os-core.js';
import { AppState } from './app-state.js';
import { Desktop } from './desktop.js';
import { isDesktopHost } from './platform.js';
import { pickFolder, applySyncFolder } from './file-explorer.js';
import { loadMailTab, loadChannelTab, initMailSettings } from './setup-mail.js';
import { loadAgents, initAgents, setAgentTools } from './setup-agents.js';
import { initMailWindow, loadMailList } from './mail.js';
import { h, fill, showStatus, send, jsonOf } from './admin-dom.js';
import { $, errorOf, getJson, formatBytes } from './setup-dom.js';
import { roleLabel } from './account-window.js';

const APP_ID = 'win-setup';
const SA_ONLY_TABS = ['provider'];
const ADMIN_ONLY_TABS = ['agents', 'wecom'];
const STATUS_CLEAR_MS = 2000;
const SYNC_FOLDER_KEY = 'orvel-sync-folder';
const WORKSPACE_REFRESH_MS = 200;
const KEY_PREFIX = 'sk-';

const CHANGE_FOLDER_CONFIRM =
  '更换本地同步文件夹后，原文件夹中的文件将不再同步，服务端已同步的文件副本将被删除（原文件夹中的本地文件保留），且历史对话中涉及这些文件的部分可能受影响。确认更换？';

let initialised = false;
let generalLoaded = false;
// The wallpaper grids belong to the window shell; it hands its two calls over once it is loaded.
let wallpaperHooks = null;

const isSuperAdmin = () => {
  try {
    return getAuth().isSuperAdmin();
  } catch {
    return false;
  }
};
const isAdmin = () => {
  try {
    return getAuth().isAdmin() || getAuth().isSuperAdmin();
  } catch {
    return false;
  }
};

function tabAllowed(key) {
  if (SA_ONLY_TABS.includes(key)) return isSuperAdmin();
  if (ADMIN_ONLY_TABS.includes(key)) return isAdmin();
  return true;
}

const railButtons = () => [...document.querySelectorAll('#setup-secondary-nav .ui-tabs__btn[data-tab]')];
const panels = () => [...document.querySelectorAll('#setup-tab-contents > .ui-tabs__panel[data-tab]')];

function markActive(key) {
  for (const b of railButtons()) b.classList.toggle('is-active', b.dataset.tab === key);
  for (const p of panels()) p.classList.toggle('is-active', p.dataset.tab === key);
}

function applyRoleRules() {
  for (const b of railButtons()) b.style.display = tabAllowed(b.dataset.tab) ? '' : 'none';
}

function savedTab() {
  if (!AppState.isReady()) return null;
  return AppState.for(APP_ID).ui.get('activeTab');
}

// The saved tab, made active without loading anything. A tab the member's role may not see
// (saved under an earlier role) falls back to the general tab.
function restoreSetupTab() {
  const key = savedTab();
  if (!key || !railButtons().some((b) => b.dataset.tab === key)) return;
  markActive(tabAllowed(key) ? key : 'general');
}

function activeTab() {
  const b = railButtons().find((x) => x.classList.contains('is-active'));
  return b ? b.dataset.tab : 'general';
}

function loadTabData(key) {
  const loaders = {
    provider: loadProvider,
    mail: loadMailTab,
    wecom: loadChannelTab,
    agents: loadAgents,
    workspace: loadWorkspacePanel,
    appearance: refreshAppearance,
  };
  const load = loaders[key];
  if (!load) return;
  Promise.resolve()
    .then(load)
    .catch((err) => console.error(`[Setup] loading the ${key} tab failed:`, err));
}

function selectTab(key) {
  if (!tabAllowed(key)) key = 'general';
  markActive(key);
  if (AppState.isReady()) AppState.for(APP_ID).ui.set('activeTab', key);
  loadTabData(key);
}

async function loadSetup() {
  applyRoleRules();
  await loadGeneral();
  restoreSetupTab();
  loadTabData(activeTab());
}

// --- general ------------------------------------------------------------------------------------

function setIterations(n) {
  $('setup-max-iterations').value = String(n);
  $('setup-max-iterations-value').textContent = String(n);
}

async function loadGeneral() {
  const save = $('setup-save');
  const status = $('setup-status');
  save.disabled = true;
  try {
    const { ok, body } = await getJson(`${getApiUrl()}/setup`);
    if (!ok) throw new Error(errorOf(body, '加载失败'));
    if (Number.isInteger(body.maxIterations)) setIterations(body.maxIterations);
    $('setup-instructions').value = Array.isArray(body.instructions) ? body.instructions.join('\n') : '';
    setAgentTools(Array.isArray(body.tools) ? body.tools : null);
    generalLoaded = true;
    save.disabled = false;
    if (status.dataset.loadError) showStatus(status, '', null, 0);
    delete status.dataset.loadError;
  } catch (err) {
    console.error('[Setup] loading the general settings failed:', err);
    generalLoaded = false;
    showStatus(status, '加载失败，暂不能保存: ' + (err.message || err), 'error', 0);
    status.dataset.loadError = '1';
  }
}

// Trimmed, split at line breaks, blank lines dropped; each kept line keeps its own spaces.
function instructionLines(text) {
  const trimmed = text.trim();
  if (!trimmed) return [];
  return trimmed.split(/\r?\n/).filter((line) => line.trim() !== '');
}

async function saveGeneral() {
  if (!generalLoaded) return;
  const save = $('setup-save');
  const status = $('setup-status');
  save.disabled = true;
  const release = releaseAtSignInEnd(() => {
    save.disabled = false;
  });
  showStatus(status, '', null, 0);
  delete status.dataset.loadError;
  try {
    const body = { maxIterations: Number($('setup-max-iterations').value), instructions: instructionLines($('setup-instructions').value) };
    const res = await send(`${getApiUrl()}/setup`, 'PATCH', body);
    if (!res.ok) showStatus(status, errorOf(await jsonOf(res), '保存失败'), 'error', STATUS_CLEAR_MS);
    else showStatus(status, '已保存', 'success', STATUS_CLEAR_MS);
  } catch (err) {
    showStatus(status, (err && err.message) || '保存失败', 'error', STATUS_CLEAR_MS);
  } finally {
    release();
  }
}

// --- provider -----------------------------------------------------------------------------------

const keyPlaceholder = (configured) => (configured ? `Configured (${KEY_PREFIX}...)` : `${KEY_PREFIX}...`);
let providerLoaded = false;

async function loadProvider() {
  const save = $('provider-save');
  if (!providerLoaded) save.disabled = true;
  const { ok, body } = await getJson(`${getApiUrl()}/setup/provider`).catch((err) => ({ ok: false, body: { error: err.message } }));
  if (!ok) {
    console.error('[Setup] loading the provider failed:', errorOf(body, 'error'));
    return;
  }
  const p = Array.isArray(body.providers) ? body.providers[0] : null;
  if (!p) return;
  $('provider-select').value = p.id;
  const key = $('provider-api-key');
  key.value = '';
  key.placeholder = keyPlaceholder(p.hasApiKey === true);
  $('provider-base-url').value = p.baseURL || '';
  const models = $('provider-default-model');
  fill(models, ...(Array.isArray(p.models) ? p.models : []).map((m) => h('option', { value: m, text: m })));
  if (body.models && body.models.default) models.value = body.models.default;
  providerLoaded = true;
  save.disabled = false;
}

async function saveProvider() {
  const save = $('provider-save');
  const status = $('provider-status');
  save.disabled = true;
  const release = releaseAtSignInEnd(() => {
    save.disabled = false;
  });
  showStatus(status, '', null, 0);
  const key = $('provider-api-key');
  const typed = key.value;
  try {
    const body = { providerId: $('provider-select').value };
    if (typed) body.apiKey = typed;
    const base = $('provider-base-url').value.trim();
    if (base) body.baseURL = base;
    const model = $('provider-default-model').value;
    if (model) body.defaultModel = model;
    const res = await send(`${getApiUrl()}/setup/provider`, 'PUT', body);
    if (!res.ok) {
      showStatus(status, errorOf(await jsonOf(res), '保存失败'), 'error', STATUS_CLEAR_MS);
    } else {
      showStatus(status, '已保存', 'success', STATUS_CLEAR_MS);
      if (typed) {
        key.value = '';
        key.placeholder = keyPlaceholder(true);
      }
    }
  } catch (err) {
    showStatus(status, (err && err.message) || '保存失败', 'error', STATUS_CLEAR_MS);
  } finally {
    release();
  }
}

// --- workspace ----------------------------------------------------------------------------------

async function jsonOrNull(path) {
  try {
    const { ok, body } = await getJson(`${getApiUrl()}${path}`);
    return ok ? body : null;
  } catch {
    return null;
  }
}

const section = (iconClass, title, ...rows) => h('div', { class: 'ui-card setup-card ws-section' }, h('div', { class: 'setup-card-title' }, h('i', { class: iconClass }), ` ${title}`), ...rows);
const row = (label, ...value) => h('div', { class: 'setup-row' }, h('span', { class: 'setup-row-label', text: label }), h('span', { class: 'setup-row-value' }, ...value));

let workspaceSeq = 0;

// A refresh while the tab is on show (`keepShown`) leaves the figures drawn until the new ones
// arrive, so the tab does not blink and its button stays under the member's pointer.
async function loadWorkspacePanel({ keepShown = false } = {}) {
  const panel = $('workspace-info');
  const seq = ++workspaceSeq;
  if (!keepShown) fill(panel, h('div', { class: 'setup-loading', text: '加载中...' }));
  try {
    const [status, me] = await Promise.all([jsonOrNull('/sync/status'), jsonOrNull('/auth/me')]);
    if (seq !== workspaceSeq) return;
    const folder = localStorage.getItem(SYNC_FOLDER_KEY) || '';
    const user = me && me.user;
    const server = section('ri-server-line', '服务端工作区', ...(user ? [row('租户', String(user.tenantID ?? '')), row('角色', roleLabel(user.role))] : []));
    let space;
    if (status) {
      const pct = Number(status.usagePercent) || 0;
      const bar = h('div', { class: 'ws-quota-bar' }, h('div', { class: 'ws-quota-fill', style: `width:${Math.min(Math.max(pct, 0), 100)}%` }));
      space = section('ri-cloud-line', '同步空间', row('已用', `${formatBytes(status.usage)} / ${formatBytes(status.quota)} (${pct}%)`), bar);
    } else {
      space = section('ri-cloud-line', '同步空间', h('div', { class: 'setup-hint', text: '无法获取配额信息' }));
    }
    const change = h('button', { class: 'ui-btn ui-btn--secondary ui-btn--sm', id: 'ws-change-folder-btn', type: 'button' }, h('i', { class: 'ri-folder-settings-line' }), folder ? ' 更换文件夹' : ' 选择文件夹');
    change.addEventListener('click', () => changeFolder().catch((err) => console.error('[Setup] folder change failed:', err)));
    const local = section('ri-folder-sync-line', '本地同步文件夹', row('路径', folder ? h('code', { class: 'ws-folder-chip', text: folder }) : '未配置'), h('div', { class: 'setup-actions' }, change));
    local.dataset.platformOnly = 'desktop';
    const web = section('ri-folder-sync-line', '本地同步文件夹', h('div', { class: 'setup-hint', text: '本地同步文件夹仅在 Desktop 版本中可配置' }));
    web.dataset.platformOnly = 'web';
    fill(panel, server, space, local, web);
  } catch (err) {
    if (seq === workspaceSeq) fill(panel, h('div', { class: 'setup-error', text: '加载失败: ' + ((err && err.message) || err) }));
  }
}

// The space's figures follow the synced files while the tab is on show: a sync that lands
// while the member looks at it is counted at once (several files in a row, once).
let workspaceRefresh = 0;
function refreshWorkspaceSoon() {
  if (!Desktop.isWindowOpen('win-setup') || activeTab() !== 'workspace') return;
  clearTimeout(workspaceRefresh);
  workspaceRefresh = setTimeout(() => {
    if (Desktop.isWindowOpen('win-setup') && activeTab() === 'workspace') loadWorkspacePanel({ keepShown: true });
  }, WORKSPACE_REFRESH_MS);
}

async function changeFolder() {
  if (!isDesktopHost) {
    window.alert('请在 Desktop 版本中更换同步文件夹');
    return;
  }
  const current = localStorage.getItem(SYNC_FOLDER_KEY) || '';
  if (current && !window.confirm(CHANGE_FOLDER_CONFIRM)) return;
  let picked;
  try {
    picked = await pickFolder();
  } catch (err) {
    window.alert('打开文件夹选择失败: ' + ((err && err.message) || err));
    return;
  }
  if (!picked) return;
  if (picked.refused) {
    window.alert(picked.refused);
    return;
  }
  if (!(await applySyncFolder(picked.folder, { hadFolder: !!current }))) {
    window.alert('服务端清理失败，已取消更换');
    return;
  }
  await loadWorkspacePanel();
}

// --- appearance ---------------------------------------------------------------------------------

function highlightMode() {
  const mode = Desktop.getMode();
  for (const b of document.querySelectorAll('#display-mode-switch [data-mode]')) {
    const current = b.dataset.mode === mode;
    b.classList.toggle('ui-btn--primary', current);
    b.classList.toggle('ui-btn--secondary', !current);
  }
  for (const c of document.querySelectorAll('#mode-preview .mode-preview-card')) c.classList.toggle('is-active', c.dataset.mode === mode);
}

async function switchTo(mode) {
  try {
    await Desktop.switchMode(mode);
  } catch (err) {
    console.error('[Setup] display mode switch failed:', err);
  }
  highlightMode();
}

function wireDisplayMode() {
  for (const el of document.querySelectorAll('#display-mode-switch [data-mode], #mode-preview .mode-preview-card')) {
    el.addEventListener('click', () => switchTo(el.dataset.mode));
  }
  window.addEventListener('desktop:mode-changed', highlightMode);
  highlightMode();
}

function showWallpaperCards() {
  const shown = !!wallpaperHooks;
  $('appearance-desktop-section').hidden = !shown;
  $('wallpaper-chat-grid').closest('.setup-card').hidden = !shown;
}

function refreshAppearance() {
  highlightMode();
  showWallpaperCards();
  if (wallpaperHooks) return wallpaperHooks.refreshWallpaperGrids();
  return undefined;
}

// The window shell's wallpapers hand over {refreshWallpaperGrids, uploadWallpaper}.
function registerWallpaperHooks(hooks) {
  wallpaperHooks = hooks && typeof hooks.refreshWallpaperGrids === 'function' && typeof hooks.uploadWallpaper === 'function' ? hooks : null;
  showWallpaperCards();
}

function wireUpload(inputId, zone) {
  const input = $(inputId);
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file || !wallpaperHooks) return;
    const status = $('appearance-status');
    showStatus(status, '上传中...', null, 0);
    try {
      await wallpaperHooks.uploadWallpaper(zone, file);
      showStatus(status, '', null, 0);
    } catch (err) {
      console.error('[Setup] wallpaper upload failed:', err);
      showStatus(status, '上传失败，请重试', 'error', 0);
    }
    input.value = '';
    Promise.resolve(wallpaperHooks && wallpaperHooks.refreshWallpaperGrids()).catch(() => {});
  });
}

// --- set-up -------------------------------------------------------------------------------------

function initSetup() {
  if (initialised || !$('fp-pane-setup')) return;
  initialised = true;
  Desktop.registerWindow({ id: 'win-setup', title: '设置', dockIcon: 'ri-settings-3-line', dockClass: 'dock-setup', onOpen: loadSetup });
  initMailWindow({ openMailSettings: () => openMailSettings() });
  Desktop.registerWindow({ id: 'win-mail', title: '邮件', dockIcon: 'ri-mail-line', dockClass: 'dock-mail', onOpen: loadMailList });
  for (const b of railButtons()) b.addEventListener('click', () => selectTab(b.dataset.tab));
  const slider = $('setup-max-iterations');
  slider.addEventListener('input', () => {
    $('setup-max-iterations-value').textContent = slider.value;
  });
  $('setup-save').disabled = true;
  $('setup-save').addEventListener('click', () => saveGeneral());
  $('provider-save').disabled = true;
  $('provider-save').addEventListener('click', () => saveProvider());
  initMailSettings();
  initAgents();
  wireDisplayMode();
  window.addEventListener('sync-file-changed', refreshWorkspaceSoon);
  wireUpload('wallpaper-desktop-file', 'desktop');
  wireUpload('wallpaper-chat-file', 'chat');
  showWallpaperCards();
}

// The mail window's empty state leads here: the settings window, then its mail tab as a click
// on the rail would open it.
function openMailSettings() {
  Desktop.openWindow('win-setup');
  setTimeout(() => selectTab('mail'), 100);
}

export { initSetup, loadSetup, restoreSetupTab, registerWallpaperHooks, instructionLines };
