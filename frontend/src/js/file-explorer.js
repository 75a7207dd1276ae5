// The workspace window's file explorer: three tabs (the member's own files, the tenant's shared
// files, the synced folder), a toolbar with breadcrumb, search, sort and view controls, icon
// and list views, full-text search, and the file operations (selection, menus, rename, new
// folder, upload, move, delete). Files open in the file preview.
//
// Everything the server sends (names, paths, search lines, error texts) goes into the page as
// text. Listing and search answers are tagged, so an answer that arrives after a newer request
// is dropped, and every operation acts on the folder the member sees. A path from the server
// that could point outside its folder is refused, and a name that could not be a file name is
// skipped.

import { fetchWithAuth, getApiUrl, getAuth, onSSEEvent, copyToClipboard, onSignInEnd } from './os-core.js';
import { createModal, openActionSheet } from './ui-kit/index.js';
import { isDesktopHost } from './platform.js';

const TAG = '[FileExplorer]';
const SEARCH_DEBOUNCE_MS = 300;
const HIGHLIGHT_DELAY_MS = 200;
const HIGHLIGHT_MS = 3000;
const STATUS_HIDE_MS = 6000;
const LONG_PRESS_MS = 400;
const PHONE_MAX = 768;
const SYNC_FOLDER_KEY = 'orvel-sync-folder';
const DRAG_TYPE = 'application/x-orvel-workspace-paths';
const BATCH_NAMES_SHOWN = 10;

const SORT_KEYS = [
  { key: 'name', label: '名称', icon: 'ri-sort-alpha-asc' },
  { key: 'kind', label: '类型', icon: 'ri-layout-grid-line' },
  { key: 'ext', label: '扩展名', icon: 'ri-file-code-line' },
  { key: 'size', label: '大小', icon: 'ri-scales-line' },
  { key: 'modified', label: '修改时间', icon: 'ri-time-line' },
];

const EXT_ICONS = {};
for (const [exts, icon, color] of [
  ['js ts jsx tsx', 'ri-javascript-line', 'js'],
  ['py', 'ri-code-s-slash-line', 'py'],
  ['rb c cpp h cs kt', 'ri-code-s-slash-line', 'code'],
  ['go', 'ri-code-s-slash-line', 'go'],
  ['rs', 'ri-code-s-slash-line', 'rs'],
  ['java', 'ri-code-s-slash-line', 'java'],
  ['swift', 'ri-code-s-slash-line', 'swift'],
  ['html', 'ri-html5-line', 'html'],
  ['svelte', 'ri-code-box-line', 'html'],
  ['css scss', 'ri-css3-line', 'css'],
  ['vue', 'ri-code-box-line', 'vue'],
  ['json', 'ri-braces-line', 'json'],
  ['yaml yml toml ini', 'ri-file-settings-line', 'yaml'],
  ['xml', 'ri-file-code-line', 'xml'],
  ['env lock', 'ri-lock-line', 'lock'],
  ['md', 'ri-markdown-line', 'md'],
  ['txt', 'ri-file-text-line', 'txt'],
  ['pdf', 'ri-file-pdf-2-line', 'pdf'],
  ['doc docx', 'ri-file-word-line', 'word'],
  ['xls xlsx csv', 'ri-file-excel-line', 'excel'],
  ['ppt pptx', 'ri-file-ppt-line', 'ppt'],
  ['png jpg jpeg gif svg webp ico', 'ri-image-line', 'image'],
  ['mp3 wav', 'ri-music-line', 'media'],
  ['mp4 mov', 'ri-video-line', 'media'],
  ['zip tar gz rar 7z', 'ri-file-zip-line', 'zip'],
  ['sh bash zsh', 'ri-terminal-line', 'shell'],
  ['sql db sqlite', 'ri-database-2-line', 'db'],
  ['log', 'ri-file-list-line', 'log'],
]) {
  for (const ext of exts.split(' ')) EXT_ICONS[ext] = { icon, color: `file-color-${color}` };
}

const container = document.getElementById('file-explorer');

let currentPath = '.';
let currentTab = 'mine';
let viewMode = 'list';
let lastData = null;
let searchActive = false;
let sortKey = 'name';
let sortAsc = true;
let selectedPaths = new Set();
let lastClickedPath = null;
let selectingMode = false;

// What is on screen: the tab and folder of the listing shown. Operations act on these, never
// on a folder that is still loading.
let shown = { tab: 'mine', path: '.' };
let requestSeq = 0;
let searchTimer = null;
let initialised = false;
let ctxMenu = null;
let fab = null;
let statusTimer = null;
let carriedStatus = null;
let uploadStatus = null;

// --- small helpers --------------------------------------------------------------------------

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'className') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

const icon = (cls) => el('i', { className: cls });

function kitButton({ variant = 'ghost', cls = '', title, iconClass, label }) {
  const b = el('button', { type: 'button', className: `ui-btn ui-btn--${variant} ui-btn--sm ${cls}`.trim(), title });
  if (iconClass) b.append(icon(iconClass));
  if (label) b.append(label);
  return b;
}

const isPhoneWidth = () => window.innerWidth <= PHONE_MAX;
const isPhoneTouch = () => 'ontouchstart' in window && isPhoneWidth();
const getApiPrefix = (tab = currentTab) => (tab === 'shared' ? '/workspace/shared' : '/workspace');
const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '.');
const lastSegment = (p) => p.split('/').pop();
const joinPath = (dir, name) => (dir === '.' || dir === '' ? name : `${dir}/${name}`);

// A path the server hands back is used only when it is relative and every segment names a
// folder or file: no ".", "..", empty segments, leading "/" or backslashes.
function isSafeRelPath(p, { allowRoot = false } = {}) {
  if (typeof p !== 'string') return false;
  if (p === '.') return allowRoot;
  if (p === '' || p.includes('\\') || p.includes('\u0000')) return false;
  return p.split('/').every((seg) => seg !== '' && seg !== '.' && seg !== '..');
}

function isSafeName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\\u0000]/.test(name);
}

// Control characters and direction overrides could make one name look like another (a
// right-to-left override turns "txt.exe" around); they are shown as visible marks instead,
// written in plain letters: the fonts the page has draw no control pictures, only boxes.
function visibleName(name) {
  return String(name).replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);
}

function sortExt(name) {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}

function sortEntries(entries) {
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const value = {
    name: (e) => [e.name.toLowerCase()],
    kind: (e) => [sortExt(e.name) || '\uffff', e.name.toLowerCase()],
    ext: (e) => [sortExt(e.name), e.name.toLowerCase()],
    size: (e) => [typeof e.size === 'number' ? e.size : -1],
    modified: (e) => [typeof e.modified === 'string' ? e.modified : ''],
  }[sortKey];
  const compare = (a, b) => {
    const va = value(a);
    const vb = value(b);
    for (let i = 0; i < va.length; i++) {
      const c = cmp(va[i], vb[i]);
      if (c) return sortAsc ? c : -c;
    }
    return 0;
  };
  const isDir = (e) => e.type === 'directory';
  // Array.prototype.sort is stable: entries that compare equal keep the server's order.
  return [...entries.filter(isDir).sort(compare), ...entries.filter((e) => !isDir(e)).sort(compare)];
}

function formatSize(size) {
  if (typeof size !== 'number' || !Number.isFinite(size)) return '-';
  if (size < 1024) return `${size}B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)}K`;
  return `${(size / (1024 * 1024)).toFixed(1)}M`;
}

function formatDate(text) {
  if (!text) return '-';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '-';
  return `${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function formatSizeHuman(bytes) {
  if (!bytes) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function getFileIcon(name, type) {
  if (type === 'directory') return { icon: 'ri-folder-3-fill', color: 'file-color-dir' };
  const i = name.lastIndexOf('.');
  if (i >= 0) {
    const hit = EXT_ICONS[name.slice(i + 1).toLowerCase()];
    if (hit) return hit;
  }
  return { icon: 'ri-file-3-line', color: '' };
}

async function errorText(res) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return body.error;
  } catch {
    // not JSON
  }
  return res.statusText || String(res.status);
}

function tokenOf() {
  try {
    return getAuth().getToken() || '';
  } catch {
    return '';
  }
}

function serveUrl(p, { download = false, tab = shown.tab } = {}) {
  const dl = download ? '&download=1' : '';
  return `${getApiUrl()}${getApiPrefix(tab)}/serve?path=${encodeURIComponent(p)}${dl}&token=${encodeURIComponent(tokenOf())}`;
}

// --- status line ----------------------------------------------------------------------------

// The explorer's status line: the synced view's message slot when it is shown, else a line at
// the bottom of the explorer that operations report their failures and progress in.
function statusSlot() {
  if (!container) return null;
  let slot = container.querySelector('.synced-bottom-msg');
  if (slot) return slot;
  slot = container.querySelector('.file-op-status');
  if (!slot) {
    slot = el('div', { className: 'file-op-status ui-status', role: 'status' });
    container.appendChild(slot);
  }
  return slot;
}

function updateSyncStatus(text, type) {
  clearTimeout(statusTimer);
  statusTimer = null;
  const until = type === 'loading' ? null : Date.now() + STATUS_HIDE_MS;
  carriedStatus = { text, type, until };
  const slot = statusSlot();
  if (!slot) return;
  showStatusIn(slot, carriedStatus);
}

function showStatusIn(slot, st) {
  const base = slot.classList.contains('file-op-status') ? 'file-op-status ui-status' : 'synced-bottom-msg';
  slot.className = `${base} is-${st.type}`;
  slot.textContent = st.text;
  if (st.type !== 'loading') slot.dataset.state = st.type;
  else delete slot.dataset.state;
  if (st.until === null) return;
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => {
    statusTimer = null;
    carriedStatus = null;
    slot.textContent = '';
    slot.className = base;
    delete slot.dataset.state;
  }, Math.max(0, st.until - Date.now()));
}

// A message given just before a rebuild is carried into the new status line.
function restoreStatus() {
  if (!carriedStatus) return;
  if (carriedStatus.until !== null && carriedStatus.until <= Date.now()) {
    carriedStatus = null;
    return;
  }
  const slot = statusSlot();
  if (slot) showStatusIn(slot, carriedStatus);
}

function reportFailure(what, err) {
  const text = err && err.message ? err.message : String(err);
  console.error(`${TAG} ${what} failed:`, text);
  updateSyncStatus(`${what}失败: ${text}`, 'error');
}

// --- loading ---------------------------------------------------------------------------------

// The search box is part of what a listing draws, and a listing is drawn again whenever the
// folder changes or reloads. A member typing in it keeps the focus and the caret across
// those redraws, also across the loading block that has no search box.
let searchFocus = null;

function replaceContent(...nodes) {
  const active = document.activeElement;
  if (active && active.classList && active.classList.contains('file-search-input') && container.contains(active)) {
    searchFocus = { start: active.selectionStart, end: active.selectionEnd };
  }
  container.replaceChildren(...nodes);
  if (!searchFocus) return;
  const input = container.querySelector('.file-search-input');
  if (!input) return;
  // The member has put the focus somewhere else meanwhile: it stays there.
  const now = document.activeElement;
  if (now && now !== document.body && !container.contains(now)) {
    searchFocus = null;
    return;
  }
  const { start, end } = searchFocus;
  searchFocus = null;
  input.focus();
  input.setSelectionRange(start, end);
}

function showBlock(cls, text) {
  if (!container) return;
  listing = null;
  replaceContent(el('div', { className: cls, text }));
}

function beginRequest() {
  requestSeq += 1;
  return requestSeq;
}

async function loadDirectory(dirPath) {
  if (currentTab === 'synced' && (dirPath === '.' || dirPath === '' || dirPath === undefined)) return loadSyncedTab();
  const tab = currentTab;
  currentPath = dirPath || '.';
  const seq = beginRequest();
  showBlock('file-loading', '加载中...');
  try {
    const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/files?path=${encodeURIComponent(currentPath)}`);
    if (seq !== requestSeq) return;
    if (!res.ok) {
      let text = '加载失败';
      try {
        const body = await res.json();
        if (body && typeof body.error === 'string' && body.error) text = body.error;
      } catch {
        text = res.statusText || text;
      }
      if (seq === requestSeq) showBlock('file-empty', text);
      return;
    }
    const data = await res.json();
    if (seq !== requestSeq) return;
    acceptListing(data, tab);
  } catch (err) {
    if (seq === requestSeq) showBlock('file-empty', 'Error: ' + (err && err.message ? err.message : String(err)));
  }
}

// Keeps a listing for rendering after checking what it claims: the folder path must be safe
// and entries with impossible names are left out.
function acceptListing(data, tab, { synced = false, status = null } = {}) {
  const folder = data && data.path;
  if (!isSafeRelPath(folder, { allowRoot: true }) || !Array.isArray(data.entries)) {
    console.warn(`${TAG} listing refused: unusable folder path`);
    showBlock('file-empty', '加载失败');
    return false;
  }
  const entries = data.entries.filter((e) => e && isSafeName(e.name));
  lastData = { path: folder, entries, synced, status };
  currentPath = folder;
  shown = { tab, path: folder };
  const present = new Set(entries.map((e) => joinPath(folder, e.name)));
  selectedPaths = new Set([...selectedPaths].filter((p) => present.has(p)));
  renderListing();
  return true;
}

// The folder shown, again; in the synced tab its top is the synced view.
function reloadShown() {
  if (currentTab === 'synced' && (currentPath === '.' || currentPath === 'synced')) return loadSyncedTab();
  return loadDirectory(currentPath);
}

// Search results stay while the member reads them; the folder reloads when they leave.
function handleWorkspaceChanged() {
  if (searchActive) return;
  reloadShown();
}

// --- rendering ---------------------------------------------------------------------------------

function roleRootLabel() {
  try {
    const user = getAuth().getUser();
    return user && user.role === 'user' ? '~' : '工作区';
  } catch {
    return '工作区';
  }
}

function buildToolbar(folder) {
  const bar = el('div', { className: 'file-toolbar' });
  const inSyncedTab = currentTab === 'synced';
  const rootTarget = () => (inSyncedTab ? loadSyncedTab() : loadDirectory('.'));
  if (folder !== '.') {
    const back = kitButton({ cls: 'file-back-btn', title: '返回上一层', iconClass: 'ri-arrow-left-s-line' });
    back.addEventListener('click', () => {
      const up = parentOf(folder);
      if (up === '.' || (inSyncedTab && up === 'synced')) rootTarget();
      else loadDirectory(up);
    });
    bar.append(back);
  }
  const crumb = el('div', { className: 'file-breadcrumb' });
  const rootSeg = el('span', { className: 'file-breadcrumb-segment', dataset: { path: '.' }, text: roleRootLabel() });
  rootSeg.addEventListener('click', rootTarget);
  crumb.append(rootSeg);
  if (folder !== '.') {
    const parts = folder.split('/');
    parts.forEach((part, i) => {
      const target = parts.slice(0, i + 1).join('/');
      const seg = el('span', { className: 'file-breadcrumb-segment', dataset: { path: target }, text: visibleName(part) });
      seg.addEventListener('click', () => (inSyncedTab && target === 'synced' ? loadSyncedTab() : loadDirectory(target)));
      crumb.append(el('span', { className: 'file-breadcrumb-separator', text: '/' }), seg);
    });
  }
  bar.append(crumb, buildSearchBox());

  const selectBtn = kitButton({ cls: 'file-select-btn', title: '选择', iconClass: 'ri-checkbox-multiple-line', label: '选择' });
  if (selectingMode) selectBtn.classList.add('active');
  selectBtn.addEventListener('click', () => setSelectingMode(!selectingMode));
  bar.append(selectBtn);

  bar.append(buildSortControl(), buildViewControl());

  if (isDesktopHost && folder === 'synced') {
    const change = kitButton({ cls: 'synced-change-folder-btn', title: '更换同步文件夹', iconClass: 'ri-folder-settings-line' });
    change.addEventListener('click', () => changeSyncFolder());
    bar.append(change);
  }
  syncSelectionBar(bar);
  return bar;
}

// The toolbar's end while entries are selected: the count and, in the phone's selecting mode
// (which has neither a right click nor a Delete key), the batch delete as a button.
function syncSelectionBar(bar) {
  let badge = bar.querySelector('.file-selection-count');
  let remove = bar.querySelector('.file-selection-delete');
  if (selectedPaths.size === 0) {
    badge?.remove();
    remove?.remove();
    return;
  }
  if (!badge) {
    badge = el('span', { className: 'file-selection-count' });
    bar.append(badge);
  }
  badge.textContent = `已选 ${selectedPaths.size} 项`;
  if (!selectingMode) {
    remove?.remove();
    return;
  }
  if (!remove) {
    remove = kitButton({ variant: 'danger', cls: 'file-selection-delete', title: '删除所选', iconClass: 'ri-delete-bin-line' });
    remove.addEventListener('click', () => batchDelete());
    bar.append(remove);
  }
  remove.querySelector('.file-selection-delete-label')?.remove();
  remove.append(el('span', { className: 'file-selection-delete-label', text: `删除 ${selectedPaths.size} 项` }));
}

let searchInputValue = '';

function buildSearchBox() {
  const wrap = el('div', { className: 'file-search-wrap' });
  const input = el('input', { className: 'file-search-input', type: 'text', placeholder: '搜索文件...', autocomplete: 'off' });
  input.value = searchInputValue;
  const clearBtn = el('button', { type: 'button', className: 'file-search-clear', hidden: !searchInputValue.trim() }, icon('ri-close-line'));
  input.addEventListener('input', () => {
    searchInputValue = input.value;
    const text = input.value.trim();
    clearBtn.hidden = !text;
    clearTimeout(searchTimer);
    searchTimer = null;
    if (!text) {
      leaveSearch();
      return;
    }
    searchTimer = setTimeout(() => {
      searchTimer = null;
      runSearch(text);
    }, SEARCH_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      clearSearchBox();
      leaveSearch();
    }
  });
  clearBtn.addEventListener('click', () => {
    clearSearchBox();
    leaveSearch();
  });
  wrap.append(icon('ri-search-line file-search-icon'), input, clearBtn);
  return wrap;
}

function clearSearchBox() {
  searchInputValue = '';
  clearTimeout(searchTimer);
  searchTimer = null;
  if (!container) return;
  const input = container.querySelector('.file-search-input');
  if (input) input.value = '';
  const clearBtn = container.querySelector('.file-search-clear');
  if (clearBtn) clearBtn.hidden = true;
}

function dropdown(wrapCls, btn, menuCls, items) {
  const wrap = el('div', { className: wrapCls });
  const menu = el('div', { className: menuCls });
  for (const item of items) menu.append(item);
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    const open = !menu.classList.contains('open');
    closeMenus();
    menu.classList.toggle('open', open);
  });
  wrap.append(btn, menu);
  return wrap;
}

function closeMenus() {
  if (!container) return;
  for (const m of container.querySelectorAll('.file-sort-menu.open, .file-view-menu.open')) m.classList.remove('open');
}

function buildSortControl() {
  const current = SORT_KEYS.find((k) => k.key === sortKey) || SORT_KEYS[0];
  const btn = el('button', { type: 'button', className: 'file-sort-btn', title: 'Sort by' }, icon(current.icon), el('span', { text: current.label }), icon(`${sortAsc ? 'ri-arrow-up-line' : 'ri-arrow-down-line'} file-sort-dir`));
  const items = SORT_KEYS.map((k) => {
    const item = el('div', { className: `file-sort-item${k.key === sortKey ? ' active' : ''}`, dataset: { sort: k.key } }, icon(k.icon), el('span', { text: k.label }));
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      if (k.key === sortKey) sortAsc = !sortAsc;
      else {
        sortKey = k.key;
        sortAsc = true;
      }
      renderListing();
    });
    return item;
  });
  return dropdown('file-sort-wrap', btn, 'file-sort-menu', items);
}

function buildViewControl() {
  const label = viewMode === 'icon' ? ['ri-grid-fill', '图标'] : ['ri-list-check', '列表'];
  const btn = el('button', { type: 'button', className: 'file-view-dropdown-btn', title: '显示方式' }, icon(label[0]), el('span', { text: label[1] }));
  const items = [
    ['icon', '图标', 'ri-grid-fill'],
    ['list', '列表', 'ri-list-check'],
  ].map(([mode, text, ic]) => {
    const item = el('div', { className: `file-view-item${mode === viewMode ? ' active' : ''}`, dataset: { view: mode } }, icon(ic), el('span', { text }));
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      if (mode !== viewMode) {
        viewMode = mode;
        renderListing();
      } else closeMenus();
    });
    return item;
  });
  return dropdown('file-view-wrap', btn, 'file-view-menu', items);
}

function entryElement(entry, folder, index) {
  const p = joinPath(folder, entry.name);
  const { icon: ic, color } = getFileIcon(entry.name, entry.type);
  const isDir = entry.type === 'directory';
  const shownName = visibleName(entry.name);
  let node;
  if (viewMode === 'icon') {
    node = el('div', { className: `file-icon-item${isDir ? ' is-dir' : ''}`, title: shownName, role: 'listitem' }, icon(`${ic} file-icon-img ${color}`.trim()), el('div', { className: 'file-icon-label', text: shownName }));
  } else {
    const name = el('td', { className: `file-name${isDir ? ' is-dir' : ''}` }, icon(`${ic} file-list-icon ${color}`.trim()), el('span', { className: 'file-name-text', text: isDir ? `${shownName}/` : shownName }));
    node = el('tr', { className: 'file-row' }, name, el('td', { className: 'file-size', text: isDir ? '-' : formatSize(entry.size) }), el('td', { className: 'file-modified', text: formatDate(entry.modified) }));
  }
  // Set as properties: the DOM keeps them as given, whatever characters the name holds.
  node.dataset.path = p;
  node.dataset.type = entry.type;
  node.draggable = true;
  if (viewMode === 'icon') {
    node.setAttribute('aria-posinset', String(index + 1));
    node.setAttribute('aria-setsize', String(listing ? listing.paths.length : index + 1));
  } else node.setAttribute('aria-rowindex', String(index + 2));
  if (selectedPaths.has(p)) node.classList.add('selected');
  if (highlightPath === p) node.classList.add('file-item-highlight');
  bindEntry(node, entry, p);
  return node;
}

// --- the windowed listing ------------------------------------------------------------------------
//
// A folder can hold thousands of entries, and the engine's style and layout work for that many
// rows holds the page for seconds whatever the script does. So only the rows in view (and a
// screen's worth around them) are in the DOM; spacers stand in for the rest at the height they
// would take. Everything that works on entries (selection, Shift ranges, select all, the keys,
// rename, search matches) works on `listing`, the sorted model of the folder shown, and brings
// a row into the DOM only when it has to show it.

const OVERSCAN_PX = 800;
// Row pitches and the icon view's columns measured on an earlier listing, so that a new one
// starts at the right heights.
const pitchOf = { list: 29, icon: 108 };
let iconColumns = 1;
let listing = null;
let windowFrame = 0;
let highlightPath = null;

function buildListing(folder, entries, mode, target, anchor, tail) {
  const paths = entries.map((e) => joinPath(folder, e.name));
  const index = new Map();
  paths.forEach((p, i) => index.set(p, i));
  return { folder, entries, paths, index, mode, target, anchor, tail, nodes: new Map(), start: 0, end: 0, cols: mode === 'icon' ? iconColumns : 1 };
}

function gridColumns(grid) {
  const tracks = getComputedStyle(grid).gridTemplateColumns.split(' ').filter((t) => t && t !== 'none');
  return Math.max(1, tracks.length);
}

// Where the first row would sit, in the explorer's scroll coordinates.
function listTop(L) {
  const box = container.getBoundingClientRect();
  const top = L.mode === 'icon' ? L.target.getBoundingClientRect().top + parseFloat(getComputedStyle(L.target).paddingTop) - (L.before || 0) : L.anchor.getBoundingClientRect().top;
  return top - box.top + container.scrollTop;
}

function measurePitch(L) {
  for (const node of L.nodes.values()) {
    if (node.querySelector('.file-rename-input')) continue;
    const h = node.getBoundingClientRect().height;
    if (!h) return;
    const gap = L.mode === 'icon' ? parseFloat(getComputedStyle(L.target).rowGap) || 0 : 0;
    pitchOf[L.mode] = h + gap;
    return;
  }
}

function setSpacers(L, before, after) {
  L.before = before;
  if (L.mode === 'icon') {
    L.target.style.setProperty('--file-window-before', `${before}px`);
    L.target.style.setProperty('--file-window-after', `${after}px`);
  } else {
    L.anchor.style.height = `${before}px`;
    L.tail.style.height = `${after}px`;
  }
}

// Puts the rows of [start, end) in the DOM, in order, keeping the nodes that stay (a rename
// under way keeps its input), and sizes the spacers for the rest.
function paintRange(L, start, end) {
  for (const [p, node] of L.nodes) {
    const i = L.index.get(p);
    if (i >= start && i < end) continue;
    // A rename whose row scrolls away ends as if the member had clicked elsewhere.
    if (node.contains(document.activeElement)) document.activeElement.blur();
    node.remove();
    L.nodes.delete(p);
  }
  let prev = L.anchor;
  for (let i = start; i < end; i++) {
    const p = L.paths[i];
    let node = L.nodes.get(p);
    if (!node) {
      node = entryElement(L.entries[i], L.folder, i);
      L.nodes.set(p, node);
    }
    if (prev.nextSibling !== node) L.target.insertBefore(node, prev.nextSibling);
    prev = node;
  }
  L.start = start;
  L.end = end;
}

function paintWindow() {
  const L = listing;
  if (!L || !container || !L.target.isConnected) return;
  const n = L.paths.length;
  const cols = L.mode === 'icon' ? gridColumns(L.target) : 1;
  const pitch = pitchOf[L.mode];
  const rows = Math.ceil(n / cols);
  const top = container.scrollTop - listTop(L);
  const height = container.clientHeight || window.innerHeight;
  const firstRow = Math.min(rows, Math.max(0, Math.floor((top - OVERSCAN_PX) / pitch)));
  const lastRow = Math.min(rows, Math.max(firstRow, Math.ceil((top + height + OVERSCAN_PX) / pitch)));
  const start = firstRow * cols;
  const end = Math.min(n, lastRow * cols);
  L.cols = cols;
  if (L.mode === 'icon') iconColumns = cols;
  setSpacers(L, firstRow * pitch, (rows - lastRow) * pitch);
  if (start !== L.start || end !== L.end) paintRange(L, start, end);
}

function scheduleWindow() {
  if (windowFrame || !listing) return;
  windowFrame = requestAnimationFrame(() => {
    windowFrame = 0;
    paintWindow();
  });
}

// The row of `p` scrolled into view and in the DOM, or null when the folder shown has no such
// entry.
function revealEntry(p, block = 'nearest') {
  const L = listing;
  if (!L || !L.target.isConnected) return null;
  const i = L.index.get(p);
  if (i === undefined) return null;
  let node = L.nodes.get(p);
  if (!node) {
    const pitch = pitchOf[L.mode];
    const rowTop = listTop(L) + Math.floor(i / L.cols) * pitch;
    container.scrollTop = Math.max(0, rowTop - Math.max(0, (container.clientHeight - pitch) / 2));
    paintWindow();
    node = L.nodes.get(p);
  }
  if (node) node.scrollIntoView({ block });
  return node || null;
}

function entryOf(p) {
  const i = listing ? listing.index.get(p) : undefined;
  return i === undefined ? null : listing.entries[i];
}

function renderListing() {
  if (!container || !lastData) return;
  const folder = lastData.path;
  const entries = sortEntries(lastData.entries);
  const parts = [buildToolbar(folder)];
  listing = null;
  if (entries.length === 0 && folder === '.') {
    parts.push(el('div', { className: 'file-empty', text: '工作区为空' }));
  } else if (viewMode === 'icon') {
    const grid = el('div', { className: 'file-icon-grid', role: 'list' });
    // A hidden anchor takes no grid cell; the rows go after it, a new folder's row before it.
    const anchor = el('div', { className: 'file-window-anchor', hidden: true });
    grid.append(anchor);
    listing = buildListing(folder, entries, 'icon', grid, anchor, null);
    parts.push(grid);
  } else {
    const table = el('table', { className: 'file-table', 'aria-rowcount': String(entries.length + 1) });
    const head = el('thead', {}, el('tr', { 'aria-rowindex': '1' }, el('th', { text: '名称' }), el('th', { className: 'file-size', text: '大小' }), el('th', { className: 'file-modified', text: '时间' })));
    const spacer = () => el('tr', { className: 'file-spacer', 'aria-hidden': 'true' }, el('td', { colspan: '3' }));
    const anchor = spacer();
    const tail = spacer();
    const body = el('tbody', {}, anchor, tail);
    table.append(head, body);
    listing = buildListing(folder, entries, 'list', body, anchor, tail);
    parts.push(table);
  }
  if (listing) {
    // The spacers first, so that the new content is as tall as the rows it stands for and the
    // scroll position survives the redraw.
    const rows = Math.ceil(entries.length / listing.cols);
    setSpacers(listing, 0, rows * pitchOf[listing.mode]);
  }
  replaceContent(...parts);
  container.classList.toggle('file-selecting', selectingMode);
  if (lastData.synced && lastData.status) container.append(syncedBottomBar(lastData.status));
  if (uploadStatus) container.append(uploadStatus);
  restoreStatus();
  if (listing) {
    paintWindow();
    // Heights measured on the rows just drawn correct the estimate at once.
    const before = pitchOf[listing.mode];
    measurePitch(listing);
    if (pitchOf[listing.mode] !== before) paintWindow();
  }
}

// --- search -----------------------------------------------------------------------------------

async function runSearch(text) {
  searchActive = true;
  const seq = beginRequest();
  showBlock('file-loading', '搜索中...');
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/workspace/search`, { method: 'POST', body: JSON.stringify({ query: text }) });
    if (seq !== requestSeq) return;
    if (!res.ok) {
      const why = await errorText(res);
      if (seq === requestSeq) showBlock('file-empty', '搜索失败: ' + why);
      return;
    }
    const data = await res.json();
    if (seq !== requestSeq || !searchActive) return;
    renderSearchResults(data || {});
  } catch (err) {
    if (seq === requestSeq) showBlock('file-empty', '搜索失败: ' + (err && err.message ? err.message : String(err)));
  }
}

function leaveSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  if (!searchActive) return;
  searchActive = false;
  reloadShown();
}

function searchSection(title, section) {
  const matches = Array.isArray(section && section.matches) ? section.matches : [];
  const total = Number(section && section.total) || 0;
  const hasMore = !!(section && section.hasMore);
  const box = el('div', { className: `file-search-section${total === 0 ? ' is-empty' : ''}` });
  const count = total === 0 ? '无匹配' : `${total} 条${hasMore ? '（仅显示前 50 条）' : ''}`;
  const header = el('div', { className: 'file-search-section-header' }, icon('ri-arrow-down-s-line file-search-section-arrow'), el('span', { className: 'file-search-section-title', text: title }), el('span', { className: 'file-search-count', text: count }));
  header.addEventListener('click', () => box.classList.toggle('collapsed'));
  const list = el('div', { className: 'file-search-list' });
  for (const m of matches) {
    if (!m || !isSafeRelPath(m.path)) continue;
    const root = m.root === 'shared' ? 'shared' : 'mine';
    const { icon: ic, color } = getFileIcon(lastSegment(m.path), 'file');
    const pathLine = el('div', { className: 'file-search-item-path' });
    if (root === 'shared') pathLine.append(el('span', { className: 'file-search-root-tag', text: '共享' }));
    pathLine.append(visibleName(m.path));
    const info = el('div', { className: 'file-search-item-info' }, pathLine);
    if (typeof m.line === 'string' && m.line) info.append(el('div', { className: 'file-search-item-line', text: `L${Number(m.lineNumber) || 0}: ${visibleName(m.line)}` }));
    const item = el('div', { className: 'file-search-item' }, icon(`${ic} file-search-item-icon ${color}`.trim()), info);
    item.dataset.path = m.path;
    item.dataset.root = root;
    item.addEventListener('click', () => openSearchMatch(m.path, root));
    list.append(item);
  }
  box.append(header, el('div', { className: 'file-search-section-body' }, list));
  return box;
}

function renderSearchResults(data) {
  if (!container) return;
  const back = kitButton({ cls: 'file-search-back', title: '返回工作区', iconClass: 'ri-arrow-left-s-line', label: '返回' });
  back.addEventListener('click', () => {
    clearSearchBox();
    leaveSearch();
  });
  listing = null;
  const results = el('div', { className: 'file-search-results' }, el('div', { className: 'file-search-header' }, back), searchSection('文件名匹配', data.filename), searchSection('文件内容匹配', data.content));
  replaceContent(results);
}

async function openSearchMatch(matchPath, root) {
  if (root !== currentTab && !(root === 'mine' && currentTab === 'synced' && matchPath.startsWith('synced/'))) setTab(root);
  searchActive = false;
  clearSearchBox();
  await loadDirectory(parentOf(matchPath));
  setTimeout(() => {
    if (!container) return;
    const target = revealEntry(matchPath, 'center');
    if (!target) return;
    // Kept by path: a row drawn again while the pulse lasts pulses too.
    highlightPath = matchPath;
    target.classList.add('file-item-highlight');
    setTimeout(() => {
      if (highlightPath === matchPath) highlightPath = null;
      for (const node of renderedEntries()) if (node.dataset.path === matchPath) node.classList.remove('file-item-highlight');
    }, HIGHLIGHT_MS);
  }, HIGHLIGHT_DELAY_MS);
}

// --- tabs ---------------------------------------------------------------------------------------

function tabBar() {
  const pane = document.getElementById('fp-pane-workspace');
  return pane ? pane.querySelector('.file-tab-bar') : document.querySelector('.file-tab-bar');
}

function markTab(tab) {
  const bar = tabBar();
  if (!bar) return;
  for (const b of bar.querySelectorAll('.file-tab')) b.classList.toggle('active', b.dataset.tab === tab);
}

function setTab(tab) {
  currentTab = tab;
  currentPath = '.';
  selectedPaths = new Set();
  lastClickedPath = null;
  markTab(tab);
}

function buildTabBar() {
  const pane = document.getElementById('fp-pane-workspace');
  const content = container.closest('.workspace-content') || container.parentElement;
  for (const old of (pane || document).querySelectorAll('.file-tab-bar')) old.remove();
  const bar = el('div', { className: 'file-tab-bar' });
  for (const [tab, ic, label] of [
    ['mine', 'ri-folder-3-line', '我的'],
    ['shared', 'ri-folder-shared-line', '共享'],
    ['synced', 'ri-refresh-line', '同步'],
  ]) {
    const b = el('button', { type: 'button', className: `file-tab${tab === 'mine' ? ' active' : ''}`, dataset: { tab } }, icon(ic), el('span', { text: label }));
    b.addEventListener('click', () => {
      if (tab === currentTab) return;
      setTab(tab);
      clearSearchBox();
      searchActive = false;
      if (tab === 'synced') loadSyncedTab();
      else loadDirectory('.');
    });
    bar.append(b);
  }
  content.parentElement.insertBefore(bar, content);
}

// --- selection and clicks -----------------------------------------------------------------------

// The rows in the DOM: a window of the listing, never all of it.
function renderedEntries() {
  return listing ? [...listing.nodes.values()] : [];
}

function refreshSelectionMarks() {
  for (const node of renderedEntries()) node.classList.toggle('selected', selectedPaths.has(node.dataset.path));
  const bar = container && container.querySelector('.file-toolbar');
  if (bar) syncSelectionBar(bar);
}

function toggleSelection(p) {
  if (selectedPaths.has(p)) selectedPaths.delete(p);
  else selectedPaths.add(p);
  lastClickedPath = p;
  refreshSelectionMarks();
}

function clearSelection() {
  selectedPaths = new Set();
  refreshSelectionMarks();
}

function setSelectingMode(on) {
  selectingMode = on;
  if (!on) selectedPaths = new Set();
  if (container) container.classList.toggle('file-selecting', on);
  const btn = container && container.querySelector('.file-select-btn');
  if (btn) btn.classList.toggle('active', on);
  refreshSelectionMarks();
}

function openEntry(entry, p) {
  if (entry.type === 'directory') loadDirectory(p);
  else openFile(p);
}

function openFile(p, tab = shown.tab) {
  const url = serveUrl(p, { tab });
  const name = lastSegment(p);
  if (window.FilePreview && typeof window.FilePreview.open === 'function') window.FilePreview.open(url, name);
  else window.open(url, '_blank', 'noopener');
}

function bindEntry(node, entry, p) {
  node.addEventListener('click', (e) => {
    if (selectingMode || e.ctrlKey || e.metaKey) return toggleSelection(p);
    if (e.shiftKey && lastClickedPath && listing) {
      // The range is taken in the listing, so it spans rows that are not in the DOM.
      const a = listing.index.get(lastClickedPath);
      const b = listing.index.get(p);
      if (a !== undefined && b !== undefined) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) selectedPaths.add(listing.paths[i]);
        refreshSelectionMarks();
        return;
      }
    }
    if (selectedPaths.size) clearSelection();
    if (isPhoneTouch()) openEntry(entry, p);
    else if (entry.type === 'directory') loadDirectory(p);
  });
  if (!isPhoneTouch() && entry.type !== 'directory') node.addEventListener('dblclick', () => openFile(p));
  node.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (selectedPaths.size > 1 && selectedPaths.has(p)) openBatchMenu(e.clientX, e.clientY);
    else openEntryMenu(e.clientX, e.clientY, entry, p);
  });
  let pressTimer = null;
  const cancelPress = () => {
    clearTimeout(pressTimer);
    pressTimer = null;
  };
  node.addEventListener('touchstart', () => {
    if (selectingMode) return;
    cancelPress();
    pressTimer = setTimeout(() => {
      pressTimer = null;
      openEntrySheet(entry, p);
    }, LONG_PRESS_MS);
  }, { passive: true });
  node.addEventListener('touchend', cancelPress);
  node.addEventListener('touchmove', cancelPress, { passive: true });
  node.addEventListener('dragstart', (e) => {
    const paths = selectedPaths.has(p) ? [...selectedPaths] : [p];
    const text = JSON.stringify(paths);
    // The private type marks a drag that started here: text dragged in from elsewhere moves
    // nothing.
    e.dataTransfer.setData(DRAG_TYPE, text);
    e.dataTransfer.setData('text/plain', text);
    e.dataTransfer.effectAllowed = 'move';
  });
  if (entry.type === 'directory') {
    node.addEventListener('dragover', (e) => {
      if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      node.classList.add('drag-over');
    });
    node.addEventListener('dragleave', () => node.classList.remove('drag-over'));
    node.addEventListener('drop', (e) => {
      node.classList.remove('drag-over');
      if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      e.stopPropagation();
      let paths;
      try {
        paths = JSON.parse(e.dataTransfer.getData(DRAG_TYPE));
      } catch {
        return;
      }
      if (!Array.isArray(paths) || paths.length === 0 || !paths.every((x) => isSafeRelPath(x))) return;
      moveEntries(paths, p);
    });
  }
}

// --- menus ----------------------------------------------------------------------------------

function ensureCtxMenu() {
  if (ctxMenu) return ctxMenu;
  ctxMenu = el('div', { className: 'file-ctx-menu', role: 'menu' });
  document.body.appendChild(ctxMenu);
  return ctxMenu;
}

function closeCtxMenu() {
  if (ctxMenu) ctxMenu.classList.remove('open');
}

function ctxItem(label, ic, onChoose, { danger = false, tag = 'div' } = {}) {
  const item = el(tag, { className: `file-ctx-item${danger ? ' file-ctx-item--danger' : ''}`, role: 'menuitem' }, icon(ic), el('span', { text: label }));
  item.addEventListener('click', (e) => {
    closeCtxMenu();
    if (onChoose) onChoose(e);
  });
  return item;
}

function showCtxMenu(x, y, items) {
  const menu = ensureCtxMenu();
  menu.replaceChildren(...items);
  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.classList.add('open');
  const { width, height } = menu.getBoundingClientRect();
  menu.style.left = `${x + width > window.innerWidth ? Math.max(0, x - width) : x}px`;
  menu.style.top = `${y + height > window.innerHeight ? Math.max(0, y - height) : y}px`;
}

// A real link: the host's download interception takes its click inside the desktop program,
// the browser downloads it elsewhere.
function downloadLink(p, cls, label, ic) {
  const a = el('a', { className: cls, href: serveUrl(p, { download: true }), download: lastSegment(p) }, icon(ic), el('span', { text: label }));
  return a;
}

function openEntryMenu(x, y, entry, p) {
  const isDir = entry.type === 'directory';
  const items = [];
  if (isDir) items.push(ctxItem('打开', 'ri-folder-open-line', () => loadDirectory(p)));
  else {
    items.push(ctxItem('打开', 'ri-eye-line', () => openFile(p)));
    const dl = downloadLink(p, 'file-ctx-item', '下载', 'ri-download-line');
    dl.addEventListener('click', () => closeCtxMenu());
    items.push(dl);
  }
  items.push(
    ctxItem('重命名', 'ri-edit-line', () => startRename(p)),
    ctxItem('复制路径', 'ri-clipboard-line', () => {
      Promise.resolve()
        .then(() => copyToClipboard(p))
        .catch(() => {});
    }),
    ctxItem('删除', 'ri-delete-bin-line', () => showDeleteConfirm(p, entry.type), { danger: true }),
  );
  showCtxMenu(x, y, items);
}

function openBatchMenu(x, y) {
  showCtxMenu(x, y, [ctxItem(`删除 ${selectedPaths.size} 项`, 'ri-delete-bin-line', () => batchDelete(), { danger: true })]);
}

function openBlankMenu(x, y) {
  showCtxMenu(x, y, [ctxItem('新建文件夹', 'ri-folder-add-line', () => startMkdir()), ctxItem('上传文件', 'ri-upload-2-line', () => triggerUpload())]);
}

function openEntrySheet(entry, p) {
  const isDir = entry.type === 'directory';
  const items = isDir
    ? [{ label: '打开', icon: 'ri-folder-open-line', onClick: () => loadDirectory(p) }]
    : [
        { label: '打开', icon: 'ri-eye-line', onClick: () => openFile(p) },
        // The download link, not the token URL in a new window: the token stays out of
        // another window's address and history.
        { label: '下载', icon: 'ri-download-line', onClick: () => clickDownload(p) },
      ];
  items.push({ label: '重命名', icon: 'ri-edit-line', onClick: () => startRename(p) }, { label: '删除', icon: 'ri-delete-bin-line', danger: true, onClick: () => showDeleteConfirm(p, entry.type) });
  openActionSheet({ title: visibleName(entry.name), items });
}

function clickDownload(p) {
  const a = downloadLink(p, 'file-hidden-download', '', 'ri-download-line');
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// --- rename and new folder ---------------------------------------------------------------------

function startRename(p) {
  const node = revealEntry(p);
  if (!node) return;
  const label = node.querySelector('.file-name-text') || node.querySelector('.file-icon-label');
  if (!label) return;
  const oldName = lastSegment(p);
  const folder = parentOf(p);
  const oldText = label.textContent;
  const input = el('input', { className: 'file-rename-input', type: 'text' });
  input.value = oldName;
  label.replaceChildren(input);
  input.focus();
  const dot = oldName.lastIndexOf('.');
  input.setSelectionRange(0, dot > 0 ? dot : oldName.length);
  let done = false;
  const restore = () => {
    label.textContent = oldText;
  };
  const submit = async () => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    if (!name || name === oldName) return restore();
    if (!isSafeName(name)) {
      restore();
      updateSyncStatus('重命名失败: 名称不能包含 / 或 \\，也不能是 . 或 ..', 'error');
      return;
    }
    const taken = lastData && lastData.path === folder && lastData.entries.some((e) => e.name === name);
    if (taken) {
      restore();
      updateSyncStatus(`重命名失败: 已存在同名项目 ${visibleName(name)}`, 'error');
      return;
    }
    const tab = shown.tab;
    try {
      const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/rename`, { method: 'POST', body: JSON.stringify({ oldPath: p, newPath: joinPath(folder, name) }) });
      if (!res.ok) {
        restore();
        return reportFailure('重命名', new Error(await errorText(res)));
      }
      reloadShown();
    } catch (err) {
      restore();
      reportFailure('重命名', err);
    }
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') submit();
    else if (e.key === 'Escape') {
      done = true;
      restore();
    }
  });
  input.addEventListener('blur', submit);
  input.addEventListener('click', (e) => e.stopPropagation());
  input.addEventListener('dblclick', (e) => e.stopPropagation());
}

function startMkdir() {
  if (!container || searchActive) return;
  const grid = container.querySelector('.file-icon-grid');
  const body = container.querySelector('.file-table tbody');
  if (!grid && !body) return;
  const input = el('input', { className: 'file-rename-input', type: 'text', placeholder: '文件夹名称' });
  let temp;
  if (grid) {
    temp = el('div', { className: 'file-icon-item is-dir file-new-folder' }, icon('ri-folder-3-fill file-icon-img file-color-dir'), el('div', { className: 'file-icon-label' }, input));
    grid.prepend(temp);
  } else {
    temp = el('tr', { className: 'file-new-folder' }, el('td', { className: 'file-name is-dir' }, icon('ri-folder-3-fill file-list-icon file-color-dir'), input), el('td', { className: 'file-size', text: '-' }), el('td', { className: 'file-modified', text: '-' }));
    body.prepend(temp);
  }
  input.focus();
  const folder = shown.path;
  const tab = shown.tab;
  let done = false;
  const submit = async () => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    if (!name) return temp.remove();
    if (!isSafeName(name)) {
      temp.remove();
      updateSyncStatus('新建文件夹失败: 名称不能包含 / 或 \\，也不能是 . 或 ..', 'error');
      return;
    }
    try {
      const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/mkdir`, { method: 'POST', body: JSON.stringify({ path: joinPath(folder, name) }) });
      if (!res.ok) {
        temp.remove();
        return reportFailure('新建文件夹', new Error(await errorText(res)));
      }
      reloadShown();
    } catch (err) {
      temp.remove();
      reportFailure('新建文件夹', err);
    }
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') submit();
    else if (e.key === 'Escape') {
      done = true;
      temp.remove();
    }
  });
  input.addEventListener('blur', submit);
}

// --- upload --------------------------------------------------------------------------------------

function triggerUpload() {
  const input = el('input', { type: 'file', multiple: true });
  input.style.display = 'none';
  input.addEventListener('change', () => {
    const files = [...(input.files || [])];
    input.remove();
    if (files.length) uploadFiles(files);
  });
  document.body.appendChild(input);
  input.click();
}

// One multipart request with XMLHttpRequest, whose upload events report the bytes sent; a 401
// refreshes the token once and sends again.
function sendUpload(url, form, onProgress) {
  const send = (token) =>
    new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', url);
      if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
      xhr.upload.addEventListener('progress', (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0));
      xhr.addEventListener('load', () => resolve({ status: xhr.status, text: xhr.responseText }));
      xhr.addEventListener('error', () => reject(new Error('网络错误')));
      xhr.addEventListener('abort', () => reject(new Error('已取消')));
      xhr.send(form);
    });
  return (async () => {
    const auth = getAuth();
    let r = await send(auth.getToken());
    if (r.status === 401 && typeof auth.doRefresh === 'function') {
      const refreshed = await auth.doRefresh();
      if (refreshed && refreshed.ok) r = await send(auth.getToken());
    }
    return r;
  })();
}

function progressLine() {
  const fill = el('div', { className: 'file-upload-fill' });
  const text = el('span', { className: 'file-upload-text' });
  const line = el('div', { className: 'file-upload-progress', role: 'progressbar' }, el('div', { className: 'file-upload-bar' }, fill), text);
  return { line, fill, text };
}

async function uploadFiles(files) {
  const list = [...files];
  if (list.length === 0) return;
  const tab = shown.tab;
  const folder = shown.path;
  const form = new FormData();
  form.append('path', folder);
  for (const f of list) form.append('files', f, f.name);
  const totalBytes = list.reduce((n, f) => n + f.size, 0);
  const { line, fill, text } = progressLine();
  uploadStatus = line;
  if (container) container.append(line);
  const show = (sent, total) => {
    const all = total || totalBytes;
    const pct = all ? Math.min(100, Math.round((sent / all) * 100)) : 0;
    fill.style.width = `${pct}%`;
    text.textContent = `上传中 ${list.length} 个文件: ${formatSizeHuman(Math.min(sent, all))} / ${formatSizeHuman(all)} (${pct}%)`;
    line.setAttribute('aria-valuenow', String(pct));
  };
  show(0, totalBytes);
  try {
    const r = await sendUpload(`${getApiUrl()}${getApiPrefix(tab)}/upload`, form, show);
    if (r.status < 200 || r.status >= 300) {
      let why = String(r.status);
      try {
        const body = JSON.parse(r.text);
        if (body && typeof body.error === 'string') why = body.error;
      } catch {
        // not JSON
      }
      reportFailure('上传', new Error(why));
    }
  } catch (err) {
    reportFailure('上传', err);
  } finally {
    if (uploadStatus === line) uploadStatus = null;
    line.remove();
    if (shown.tab === tab && shown.path === folder) reloadShown();
  }
}

// --- move and delete ---------------------------------------------------------------------------

async function moveEntries(paths, dest) {
  // A folder onto itself or into a folder below it: nothing to send.
  if (paths.some((p) => dest === p || dest.startsWith(p + '/'))) return;
  if (paths.every((p) => parentOf(p) === dest)) return;
  const tab = shown.tab;
  try {
    const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/move`, { method: 'POST', body: JSON.stringify({ paths, dest }) });
    if (!res.ok) return reportFailure('移动', new Error(await errorText(res)));
    selectedPaths = new Set();
    reloadShown();
  } catch (err) {
    reportFailure('移动', err);
  }
}

function showDeleteConfirm(p, type) {
  const isDir = type === 'directory';
  const tab = shown.tab;
  const name = visibleName(lastSegment(p));
  const overlay = el('div', { className: 'file-delete-overlay' });
  const cancel = el('button', { type: 'button', className: 'ui-btn ui-btn--ghost ui-btn--sm', text: '取消' });
  const confirm = el('button', { type: 'button', className: 'ui-btn ui-btn--danger ui-btn--sm', text: '删除' });
  const text = el('div', { className: 'file-delete-text' }, '确定删除 ', el('b', { text: isDir ? `${name}/` : name }), ' 吗？');
  const dialog = el('div', { className: 'file-delete-dialog', role: 'dialog' }, text);
  if (isDir) dialog.append(el('div', { className: 'file-delete-note', text: '这是一个文件夹，其中的所有内容都会被删除。' }));
  const error = el('div', { className: 'file-delete-error' });
  dialog.append(error, el('div', { className: 'file-delete-actions' }, cancel, confirm));
  overlay.append(dialog);
  // The dialog acts on this member's workspace: it goes when their sign-in ends.
  const forget = onSignInEnd(() => overlay.remove());
  const close = () => {
    forget();
    overlay.remove();
  };
  cancel.addEventListener('click', close);
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) close();
  });
  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    confirm.textContent = '删除中...';
    try {
      const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/files`, { method: 'DELETE', body: JSON.stringify({ path: p }) });
      if (res.ok) {
        close();
        reloadShown();
        return;
      }
      const why = await errorText(res);
      console.error(`${TAG} delete failed:`, why);
      error.textContent = `删除失败: ${why}`;
    } catch (err) {
      console.error(`${TAG} delete failed:`, err);
      error.textContent = `删除失败: ${err && err.message ? err.message : String(err)}`;
    }
    confirm.disabled = false;
    confirm.textContent = '删除';
  });
  document.body.appendChild(overlay);
  confirm.focus();
}

async function batchDelete() {
  const paths = [...selectedPaths];
  if (paths.length === 0) return;
  const names = paths.slice(0, BATCH_NAMES_SHOWN).map((p) => visibleName(lastSegment(p)));
  const more = paths.length > BATCH_NAMES_SHOWN ? `\n……共 ${paths.length} 项` : '';
  if (!window.confirm(`确定删除选中的 ${paths.length} 项？\n\n${names.join('\n')}${more}`)) return;
  const tab = shown.tab;
  const failed = [];
  for (const p of paths) {
    try {
      const res = await fetchWithAuth(`${getApiUrl()}${getApiPrefix(tab)}/files`, { method: 'DELETE', body: JSON.stringify({ path: p }) });
      if (!res.ok) failed.push([p, await errorText(res)]);
    } catch (err) {
      failed.push([p, err && err.message ? err.message : String(err)]);
    }
  }
  selectedPaths = new Set();
  if (failed.length) {
    console.error(`${TAG} batch delete: ${failed.length} failed`, failed.map(([, why]) => why));
    updateSyncStatus(`删除失败: ${failed.map(([p]) => visibleName(lastSegment(p))).join('、')}`, 'error');
  }
  reloadShown();
}

// --- the explorer's own handlers, bound once ---------------------------------------------------

function bindContainerOnce() {
  container.tabIndex = 0;
  container.addEventListener('scroll', scheduleWindow, { passive: true });
  // A new width changes the icon view's columns, a new height the rows in view; a window shown
  // only now has its first real size.
  if (typeof ResizeObserver === 'function') new ResizeObserver(scheduleWindow).observe(container);
  let dragDepth = 0;
  let overlay = null;
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  const hideOverlay = () => {
    dragDepth = 0;
    if (overlay) overlay.remove();
    overlay = null;
  };
  container.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth += 1;
    if (!overlay) {
      overlay = el('div', { className: 'file-drop-overlay' }, icon('ri-upload-cloud-line'), el('span', { text: '释放以上传到当前目录' }));
      container.append(overlay);
    }
  });
  container.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  container.addEventListener('dragleave', (e) => {
    if (!hasFiles(e)) return;
    dragDepth -= 1;
    if (dragDepth <= 0) hideOverlay();
  });
  container.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    hideOverlay();
    const files = [...(e.dataTransfer.files || [])];
    if (files.length) uploadFiles(files);
  });
  container.addEventListener('keydown', (e) => {
    const t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
    if (e.key === 'F2' && selectedPaths.size === 1) {
      e.preventDefault();
      startRename([...selectedPaths][0]);
    } else if (e.key === 'Delete' && selectedPaths.size === 1) {
      e.preventDefault();
      const p = [...selectedPaths][0];
      const entry = entryOf(p);
      showDeleteConfirm(p, entry ? entry.type : 'file');
    } else if (e.key === 'Delete' && selectedPaths.size > 1) {
      e.preventDefault();
      batchDelete();
    } else if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      selectedPaths = new Set(listing ? listing.paths : []);
      refreshSelectionMarks();
    }
  });
  container.addEventListener('contextmenu', (e) => {
    const t = e.target;
    if (!(t === container || (t instanceof Element && (t.matches('.file-icon-grid, .file-table, .file-table tbody, .file-table thead, .file-table th'))))) return;
    if (searchActive) return;
    e.preventDefault();
    openBlankMenu(e.clientX, e.clientY);
  });
  document.addEventListener('click', () => {
    closeMenus();
    closeCtxMenu();
  });
}

function buildFab() {
  if (fab) return;
  const main = el('button', { type: 'button', className: 'file-fab-main', title: '添加' }, icon('ri-add-line'));
  const mk = el('button', { type: 'button', className: 'file-fab-action' }, icon('ri-folder-add-line'), el('span', { text: '新建文件夹' }));
  const up = el('button', { type: 'button', className: 'file-fab-action' }, icon('ri-upload-2-line'), el('span', { text: '上传文件' }));
  fab = el('div', { className: 'file-fab' }, el('div', { className: 'file-fab-actions' }, mk, up), main);
  const setOpen = (open) => {
    fab.classList.toggle('open', open);
    main.classList.toggle('open', open);
  };
  main.addEventListener('click', (e) => {
    e.stopPropagation();
    setOpen(!fab.classList.contains('open'));
  });
  mk.addEventListener('click', () => {
    setOpen(false);
    startMkdir();
  });
  up.addEventListener('click', () => {
    setOpen(false);
    triggerUpload();
  });
  const pane = document.getElementById('fp-pane-workspace') || container.parentElement;
  pane.appendChild(fab);
}

// --- the synced tab ---------------------------------------------------------------------------

function syncedBottomBar(status) {
  const pct = status ? Math.min(100, Number(status.usagePercent) || 0) : 0;
  const text = status ? `${formatSizeHuman(status.usage)} / ${formatSizeHuman(status.quota)} (${Number(status.usagePercent) || 0}%)` : '';
  const fill = el('div', { className: 'bar-fill' });
  fill.style.width = `${pct}%`;
  return el('div', { className: 'synced-bottom-bar' }, el('div', { className: 'bar-usage' }, fill), el('span', { className: 'bar-text', text }), el('span', { className: 'synced-bottom-msg' }));
}

async function loadSyncedTab() {
  const tab = 'synced';
  currentPath = '.';
  const seq = beginRequest();
  showBlock('file-loading', '加载中...');
  try {
    let status = null;
    try {
      const s = await fetchWithAuth(`${getApiUrl()}/sync/status`);
      if (s.ok) status = await s.json();
    } catch {
      status = null;
    }
    if (seq !== requestSeq) return;
    const res = await fetchWithAuth(`${getApiUrl()}/workspace/files?path=synced`);
    if (seq !== requestSeq) return;
    let data = null;
    if (res.ok) data = await res.json();
    if (seq !== requestSeq) return;
    if (!data || !Array.isArray(data.entries) || data.entries.length === 0) {
      lastData = null;
      shown = { tab, path: 'synced' };
      renderSyncedEmpty(status);
      return;
    }
    acceptListing(data, tab, { synced: true, status });
  } catch (err) {
    if (seq === requestSeq) showBlock('file-empty', 'Error: ' + (err && err.message ? err.message : String(err)));
  }
}

function renderSyncedEmpty(status) {
  if (!container) return;
  const body = el('div', { className: 'synced-empty-body' }, el('div', { className: 'synced-empty-icon' }, icon('ri-refresh-line')), el('div', { className: 'synced-empty-title', text: '同步文件夹' }));
  const folder = localStorage.getItem(SYNC_FOLDER_KEY);
  if (isDesktopHost && folder) {
    body.append(el('div', { className: 'synced-empty-desc' }, `同步文件夹: ${visibleName(folder)}`, el('br'), '暂无同步文件'));
    const btn = kitButton({ variant: 'secondary', cls: 'synced-change-btn', iconClass: 'ri-folder-settings-line', label: '更换文件夹' });
    btn.addEventListener('click', () => changeSyncFolder());
    body.append(btn);
  } else if (isDesktopHost) {
    body.append(el('div', { className: 'synced-empty-desc', text: '选择本地文件夹后，其中的文件将自动同步到云端' }));
    const btn = kitButton({ variant: 'primary', cls: 'synced-setup-btn', iconClass: 'ri-folder-add-line', label: '选择同步文件夹' });
    btn.addEventListener('click', () => pickSyncFolder());
    body.append(btn);
  } else {
    body.append(el('div', { className: 'synced-empty-desc', text: '通过 Desktop 客户端配置本地文件夹后，文件将在此显示' }));
  }
  listing = null;
  replaceContent(el('div', { className: 'synced-empty-view' }, body), syncedBottomBar(status));
  restoreStatus();
}

const normalizeFolder = (p) => String(p).replace(/\\/g, '/');
const trimSlash = (p) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
const within = (inner, outer) => inner === outer || inner.startsWith(outer.endsWith('/') ? outer : outer + '/');

// The home folder itself, a file-system root, or a folder that holds or lies inside the
// program's own data would hand the sync (and its deletions) far more than the member meant.
async function refusedSyncFolder(chosen) {
  const p = trimSlash(chosen);
  if (p === '/' || p === '' || /^[A-Za-z]:\/?$/.test(p)) return '❌ 不能选择磁盘根目录作为同步文件夹';
  const host = window.__HOST__;
  const dir = async (name) => {
    try {
      const v = await host.path[name]();
      return v ? trimSlash(normalizeFolder(v)) : null;
    } catch {
      return null;
    }
  };
  const home = await dir('homeDir');
  if (home && p === home) return '❌ 不能选择用户主目录作为同步文件夹';
  const data = await dir('appDataDir');
  if (data && (within(p, data) || within(data, p))) return '❌ 不能选择包含程序数据的文件夹作为同步文件夹';
  return null;
}

async function askFolder() {
  const chosen = await window.__HOST__.dialog.open({ directory: true, multiple: false });
  if (chosen === null || chosen === undefined || Array.isArray(chosen)) return null;
  return normalizeFolder(chosen);
}

// The folder the member picks, with "/" separators: {folder}, {refused: text} for a folder the
// sync must not take, or null when the dialog was cancelled. A failing dialog throws.
async function pickFolder() {
  const folder = await askFolder();
  if (!folder) return null;
  const refused = await refusedSyncFolder(folder);
  return refused ? { refused } : { folder };
}

// Makes `folder` the sync folder. When one was set before, the engine stops first (the watch
// and the remote-change listener both), so that the server's announcements of the deletions
// below never reach the old folder and delete the member's files there; then the server copy
// is emptied. A failed clean-up changes nothing and the old folder syncs again. Resolves
// whether the folder was changed. (The engine is loaded here: a browser page never loads it.)
async function applySyncFolder(folder, { hadFolder }) {
  if (hadFolder) {
    const { stopSync, initSyncEngine } = await import('./sync-engine.js');
    stopSync();
    let ok = false;
    try {
      const res = await fetchWithAuth(`${getApiUrl()}/sync/delete-all`, { method: 'POST' });
      ok = res.ok;
    } catch (err) {
      console.error(`${TAG} delete-all failed:`, err);
    }
    if (!ok) {
      initSyncEngine().catch((err) => console.error(`${TAG} sync did not restart:`, err));
      return false;
    }
  }
  localStorage.setItem(SYNC_FOLDER_KEY, folder);
  window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: folder } }));
  return true;
}

// The explorer's own way through the dialog: a failure is logged, a refusal said in the
// status line.
async function chooseSyncFolder() {
  let picked;
  try {
    picked = await pickFolder();
  } catch (err) {
    console.error(`${TAG} folder dialog failed:`, err);
    return null;
  }
  if (picked && picked.refused) updateSyncStatus(picked.refused, 'error');
  return picked && picked.folder ? picked.folder : null;
}

async function pickSyncFolder() {
  if (!isDesktopHost) return;
  const folder = await chooseSyncFolder();
  if (!folder) return;
  await applySyncFolder(folder, { hadFolder: false });
  updateSyncStatus('✅ 同步文件夹已设置，同步将在后台启动', 'success');
  loadSyncedTab();
}

function confirmChange() {
  return new Promise((resolve) => {
    let answered = false;
    const cancel = el('button', { type: 'button', className: 'ui-btn ui-btn--ghost', text: '取消' });
    const ok = el('button', { type: 'button', className: 'ui-btn ui-btn--primary', text: '确认' });
    const footer = el('div', { className: 'synced-confirm-footer' }, cancel, ok);
    const modal = createModal({
      size: 'sm',
      body: el('div', { text: '改变本地文件夹后，原先文件夹内的文件 agent 将不再能看见和处理，会影响历史对话中涉及这些文件的部分。请确认' }),
      footer,
      onClose: () => {
        if (!answered) resolve(false);
      },
    });
    cancel.addEventListener('click', () => modal.dispose());
    ok.addEventListener('click', () => {
      answered = true;
      resolve(true);
      modal.dispose();
    });
  });
}

async function changeSyncFolder() {
  if (!isDesktopHost) return;
  if (!(await confirmChange())) return;
  const folder = await chooseSyncFolder();
  if (!folder) return;
  updateSyncStatus('⏳ 正在清理服务端文件...', 'loading');
  if (!(await applySyncFolder(folder, { hadFolder: true }))) {
    updateSyncStatus('❌ 服务端清理失败，已取消更换', 'error');
    return;
  }
  updateSyncStatus('✅ 同步文件夹已更换，同步将重新启动', 'success');
  loadSyncedTab();
}

// --- start and reset ---------------------------------------------------------------------------

// An upload of many files is announced file by file: the events of one short moment make one
// reload, not one each.
const CHANGE_COALESCE_MS = 150;
let changeTimer = null;

function onWorkspaceChangedEvent() {
  if (changeTimer) return;
  changeTimer = setTimeout(() => {
    changeTimer = null;
    handleWorkspaceChanged();
  }, CHANGE_COALESCE_MS);
}

function initFileExplorer() {
  if (!container || initialised) return;
  initialised = true;
  buildTabBar();
  buildFab();
  bindContainerOnce();
  onSSEEvent('workspace.changed', onWorkspaceChangedEvent);
  loadDirectory('.');
}

function resetFileExplorer() {
  if (!container) return;
  currentPath = '.';
  currentTab = 'mine';
  lastData = null;
  listing = null;
  highlightPath = null;
  searchActive = false;
  clearSearchBox();
  selectedPaths = new Set();
  lastClickedPath = null;
  selectingMode = false;
  carriedStatus = null;
  markTab('mine');
  loadDirectory('.');
}

export { initFileExplorer, resetFileExplorer, handleWorkspaceChanged, loadDirectory, pickFolder, applySyncFolder };
