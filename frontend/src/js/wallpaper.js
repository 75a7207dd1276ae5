// Wallpapers of the desktop zone (#desktop-panel) and the chat column (#chat-panel): a built-in
// preset or an image the member uploaded into the hidden workspace folder `.wallpaper`. The
// choice lives in the business layer of app `wallpaper` (it follows the member to every
// device) and in a local cache, so the page shows it at once at sign-in.
//
// Uploaded images are the member's content and are only ever used as a CSS background or an
// <img>: never framed, linked or opened as a page. Everything read back (cache, business layer,
// folder listing) is checked before it names a file.

import { AppState } from './app-state.js';
import { fetchWithAuth, getApiUrl, getAuth } from './os-core.js';

const APP_ID = 'wallpaper';
const FOLDER = '.wallpaper';
const ZONES = { desktop: 'desktop-panel', chat: 'chat-panel' };
const PRESETS = {
  desktop: ['preset-1', 'preset-2', 'preset-3'],
  chat: ['chat-preset-1', 'chat-preset-2', 'chat-preset-3'],
};
const MAX_UPLOAD_BYTES = 20 * 1024 * 1024;
const MAX_SIDE_PX = 8192;
const EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif'];
const TYPE_EXTENSION = { png: 'png', jpeg: 'jpg', webp: 'webp', gif: 'gif' };
// Reading a JPEG's segment headers stops after this many; a real file reaches its frame long
// before.
const MAX_JPEG_SEGMENTS = 64;
const LAYER_CLASS = 'wallpaper-layer';

const DEFAULT_SETTING = Object.freeze({ type: 'default', value: null });
const cacheKey = (userId) => `orvel:wallpaper:${userId}`;

// Saves run one after another, so the last choice is the one the server keeps.
let saveQueue = Promise.resolve();

function currentUserId() {
  try {
    return getAuth().getUser()?.id || null;
  } catch {
    return null;
  }
}

function business() {
  return AppState.for(APP_ID).business;
}

// A base name of the wallpaper folder: no separators, no dot names, no control characters,
// and an image extension.
function isImageName(name) {
  if (typeof name !== 'string' || !name || name.length > 255) return false;
  if (name.includes('..') || /[/\\\u0000-\u001f\u007f]/.test(name)) return false;
  const dot = name.lastIndexOf('.');
  return dot > 0 && EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

function isCustomPath(value) {
  return typeof value === 'string' && value.startsWith(`${FOLDER}/`) && isImageName(value.slice(FOLDER.length + 1));
}

// A zone's setting as it may be used; anything else reads as the default.
function checkedSetting(zone, raw) {
  if (!raw || typeof raw !== 'object') return DEFAULT_SETTING;
  if (raw.type === 'preset' && PRESETS[zone].includes(raw.value)) return { type: 'preset', value: raw.value };
  if (raw.type === 'custom' && isCustomPath(raw.value)) return { type: 'custom', value: raw.value };
  return DEFAULT_SETTING;
}

function checkedConfig(raw) {
  const out = {};
  if (!raw || typeof raw !== 'object') return out;
  for (const zone of Object.keys(ZONES)) if (Object.hasOwn(raw, zone)) out[zone] = checkedSetting(zone, raw[zone]);
  return out;
}

function presetUrl(id) {
  return `/assets/wallpapers/${id}.svg`;
}

// Built at each use with the member's current token; settings never hold one.
function serveUrl(path) {
  let token = '';
  try {
    token = getAuth().getToken() || '';
  } catch {
    // signed out: the image is simply refused
  }
  return `${getApiUrl()}/workspace/serve?path=${encodeURIComponent(path)}&token=${encodeURIComponent(token)}`;
}

// A quoted CSS url() of a URL built from checked values.
function cssUrl(url) {
  return `url("${String(url).replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}")`;
}

function settingUrl(setting) {
  if (setting.type === 'preset') return presetUrl(setting.value);
  if (setting.type === 'custom') return serveUrl(setting.value);
  return null;
}

function applyZone(zone, setting) {
  const el = document.getElementById(ZONES[zone]);
  if (!el) return;
  const url = settingUrl(setting || DEFAULT_SETTING);
  let layer = el.querySelector(`:scope > .${LAYER_CLASS}`);
  if (!url) {
    layer?.remove();
    return;
  }
  if (!layer) {
    layer = document.createElement('div');
    layer.className = LAYER_CLASS;
  }
  if (el.firstElementChild !== layer) el.prepend(layer);
  if (layer.dataset.src !== url) {
    layer.style.backgroundImage = cssUrl(url);
    layer.dataset.src = url;
  }
}

function applyConfig(config) {
  const checked = checkedConfig(config);
  for (const zone of Object.keys(ZONES)) applyZone(zone, checked[zone]);
}

function readCache(userId) {
  try {
    return checkedConfig(JSON.parse(localStorage.getItem(cacheKey(userId))));
  } catch {
    return {};
  }
}

function writeCache(userId, config) {
  try {
    localStorage.setItem(cacheKey(userId), JSON.stringify(checkedConfig(config)));
  } catch (err) {
    console.warn('[Wallpaper] cache not written:', err);
  }
}

async function businessConfig() {
  return checkedConfig(await business().getAll());
}

async function initWallpaper() {
  const userId = currentUserId();
  if (!userId) return;
  applyConfig(readCache(userId));
  const config = await businessConfig();
  // The member may have signed out (or another signed in) while the answer was on its way.
  if (currentUserId() !== userId) return;
  if (Object.keys(config).length === 0) return;
  applyConfig(config);
  writeCache(userId, config);
}

// Stores one zone's setting; it shows, and is cached, once the business layer took it.
function setWallpaper(zone, type, value) {
  if (!Object.hasOwn(ZONES, zone)) return Promise.reject(new Error(`unknown wallpaper zone: ${zone}`));
  const setting = checkedSetting(zone, { type, value });
  const userId = currentUserId();
  const run = saveQueue.then(async () => {
    const config = await businessConfig();
    config[zone] = setting;
    await business().set(zone, setting);
    if (currentUserId() !== userId) return;
    applyConfig(config);
    writeCache(userId, config);
  });
  saveQueue = run.catch(() => {});
  return run;
}

// ---- upload checks ----

async function readBytes(file, start, length) {
  return new Uint8Array(await file.slice(start, start + length).arrayBuffer());
}

const ascii = (b, start, text) => [...text].every((c, i) => b[start + i] === c.charCodeAt(0));
const u16be = (b, i) => (b[i] << 8) | b[i + 1];
const u16le = (b, i) => b[i] | (b[i + 1] << 8);
const u24le = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
const u32be = (b, i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];

// The frame size from a JPEG's segment headers, read one by one without decoding anything.
async function jpegSize(file) {
  let offset = 2;
  for (let n = 0; n < MAX_JPEG_SEGMENTS && offset + 9 <= file.size; n++) {
    const h = await readBytes(file, offset, 9);
    if (h[0] !== 0xff) return null;
    const marker = h[1];
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      offset += 2;
      continue;
    }
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) return { width: u16be(h, 7), height: u16be(h, 5) };
    offset += 2 + u16be(h, 2);
  }
  return null;
}

// The image type and size from the file's own bytes (never its name or declared type).
async function sniffImage(file) {
  const b = await readBytes(file, 0, 32);
  if (b.length >= 24 && b[0] === 0x89 && ascii(b, 1, 'PNG\r\n\x1a\n') && ascii(b, 12, 'IHDR')) {
    return { type: 'png', width: u32be(b, 16), height: u32be(b, 20) };
  }
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    const size = await jpegSize(file);
    return size ? { type: 'jpeg', ...size } : null;
  }
  if (b.length >= 10 && (ascii(b, 0, 'GIF87a') || ascii(b, 0, 'GIF89a'))) {
    return { type: 'gif', width: u16le(b, 6), height: u16le(b, 8) };
  }
  if (b.length >= 30 && ascii(b, 0, 'RIFF') && ascii(b, 8, 'WEBP')) {
    if (ascii(b, 12, 'VP8 ')) return { type: 'webp', width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff };
    if (ascii(b, 12, 'VP8L')) {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return { type: 'webp', width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    if (ascii(b, 12, 'VP8X')) return { type: 'webp', width: u24le(b, 24) + 1, height: u24le(b, 27) + 1 };
  }
  return null;
}

// Refuses, before any request, what must not become a wallpaper. SVG is refused with every
// other type: its scripts would run if the file were ever opened as a page.
async function checkUpload(file) {
  if (!(file instanceof Blob)) throw new Error('请选择图片文件');
  if (file.size > MAX_UPLOAD_BYTES) throw new Error('图片不能超过 20 MB');
  const image = await sniffImage(file);
  if (!image) throw new Error('仅支持 PNG、JPEG、WebP 或 GIF 图片');
  if (!image.width || !image.height || image.width > MAX_SIDE_PX || image.height > MAX_SIDE_PX) {
    throw new Error('图片尺寸不能超过 8192 像素');
  }
  return image;
}

// The name sent: the member's name without separators or control characters, with the
// extension of what the file really is.
function uploadName(file, type) {
  const raw = typeof file.name === 'string' ? file.name : '';
  const dot = raw.lastIndexOf('.');
  const stem = (dot > 0 ? raw.slice(0, dot) : raw).replace(/[/\\\u0000-\u001f\u007f]/g, '_').replace(/^\.+/, '').slice(0, 120) || 'wallpaper';
  return `${stem}.${TYPE_EXTENSION[type]}`;
}

async function uploadWallpaper(zone, file) {
  if (!Object.hasOwn(ZONES, zone)) throw new Error(`unknown wallpaper zone: ${zone}`);
  const image = await checkUpload(file);
  const form = new FormData();
  // The folder first: the server places each file as it streams in.
  form.append('path', FOLDER);
  form.append('files', file, uploadName(file, image.type));
  const res = await fetchWithAuth(`${getApiUrl()}/workspace/upload`, { method: 'POST', body: form });
  if (!res.ok) throw new Error(`上传失败: ${res.status}`);
  const body = await res.json();
  const name = Array.isArray(body?.uploaded) ? body.uploaded[0] : null;
  if (!isImageName(name)) throw new Error('上传失败: 无效的文件名');
  await setWallpaper(zone, 'custom', `${FOLDER}/${name}`);
  return name;
}

async function listWallpapers() {
  const res = await fetchWithAuth(`${getApiUrl()}/workspace/files?path=${encodeURIComponent(FOLDER)}`);
  if (!res.ok) return [];
  const body = await res.json();
  const entries = Array.isArray(body?.entries) ? body.entries : [];
  return entries
    .filter((e) => e && e.type === 'file' && isImageName(e.name))
    .map((e) => {
      const path = `${FOLDER}/${e.name}`;
      return { filename: e.name, path, previewUrl: serveUrl(path), size: e.size, modified: e.modified };
    });
}

async function deleteWallpaper(filename) {
  // A name that could leave the folder is never sent.
  if (!isImageName(filename)) throw new Error('删除失败: 400');
  const path = `${FOLDER}/${filename}`;
  const res = await fetchWithAuth(`${getApiUrl()}/workspace/files`, {
    method: 'DELETE',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path }),
  });
  if (!res.ok) throw new Error(`删除失败: ${res.status}`);
  const userId = currentUserId();
  const run = saveQueue.then(async () => {
    const config = await businessConfig();
    let changed = false;
    for (const zone of Object.keys(ZONES)) {
      if (config[zone]?.type === 'custom' && config[zone].value === path) {
        config[zone] = DEFAULT_SETTING;
        changed = true;
      }
    }
    if (!changed) return;
    await Promise.all(Object.keys(ZONES).map((zone) => business().set(zone, config[zone] || DEFAULT_SETTING)));
    if (currentUserId() !== userId) return;
    applyConfig(config);
    writeCache(userId, config);
  });
  saveQueue = run.catch(() => {});
  return run;
}

// ---- the picker grids of the settings window ----

function gridItem(active) {
  const item = document.createElement('div');
  item.className = 'wallpaper-item';
  if (active) item.classList.add('active');
  return item;
}

function renderGrid(zone, config, images, onChange) {
  const grid = document.getElementById(`wallpaper-${zone}-grid`);
  if (!grid) return;
  const setting = config[zone] || DEFAULT_SETTING;
  const choose = (type, value) => () => {
    setWallpaper(zone, type, value)
      .then(onChange)
      .catch((err) => console.warn('[Wallpaper] choice not saved:', err));
  };
  const items = [];

  const def = gridItem(setting.type === 'default');
  def.classList.add('default-item');
  const defThumb = document.createElement('div');
  defThumb.className = 'wallpaper-thumb';
  defThumb.textContent = '默认';
  def.append(defThumb);
  def.addEventListener('click', choose('default', null));
  items.push(def);

  for (const id of PRESETS[zone]) {
    const item = gridItem(setting.type === 'preset' && setting.value === id);
    item.dataset.preset = id;
    const thumb = document.createElement('div');
    thumb.className = 'wallpaper-thumb';
    thumb.style.backgroundImage = cssUrl(presetUrl(id));
    item.append(thumb);
    item.addEventListener('click', choose('preset', id));
    items.push(item);
  }

  for (const image of images) {
    const item = gridItem(setting.type === 'custom' && setting.value === image.path);
    item.dataset.path = image.path;
    const img = document.createElement('img');
    img.alt = '';
    img.draggable = false;
    img.src = image.previewUrl;
    img.addEventListener('click', choose('custom', image.path));
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'wallpaper-delete';
    del.title = '删除';
    const icon = document.createElement('i');
    icon.className = 'ri-close-line';
    del.append(icon);
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      deleteWallpaper(image.filename)
        .then(onChange)
        .catch((err) => console.warn('[Wallpaper] image not deleted:', err));
    });
    item.append(img, del);
    items.push(item);
  }
  grid.replaceChildren(...items);
}

async function refreshWallpaperGrids() {
  const [config, images] = await Promise.all([businessConfig(), listWallpapers()]);
  const section = document.getElementById('appearance-desktop-section');
  if (section) section.style.display = document.getElementById(ZONES.desktop) ? '' : 'none';
  const again = () => refreshWallpaperGrids().catch((err) => console.warn('[Wallpaper] grids not refreshed:', err));
  for (const zone of Object.keys(ZONES)) renderGrid(zone, config, images, again);
}

export { initWallpaper, setWallpaper, uploadWallpaper, listWallpapers, deleteWallpaper, refreshWallpaperGrids };
