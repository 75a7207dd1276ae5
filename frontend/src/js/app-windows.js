// Plug-in app windows: one window of the window shell per installed plug-in that declares an
// app page, holding that page in a sandboxed frame. The frame gets an opaque origin (no
// same-origin permission), so the app page can reach neither the page's storage nor its
// tokens; everything it does goes through the parent-side bridge, to which each frame is
// handed for its binding.
//
// The windows are built at every sign-in once the plug-in list has arrived; a later reload of
// the list only adds windows (the records are refreshed). Logout destroys them all.

import { API_URL } from './auth.js';
import { Desktop } from './desktop.js';

const DEFAULT_WIDTH = 420;
const DEFAULT_HEIGHT = 480;
const FRAME_SANDBOX = 'allow-scripts allow-forms';
const FALLBACK_GLYPH = 'ri-apps-line';

// A plug-in's name becomes part of element ids, class names, selectors and URLs: only a slug
// may (letters, digits, "-", "_", "."; no leading "." so that it never reads as a path step).
const SLUG = /^[A-Za-z0-9_-][A-Za-z0-9._-]*$/;

// name -> newest record seen for it
const registry = new Map();
// window id -> {name, label, iconImg, winId}, oldest first
const mobileEntries = new Map();

const CONTROLS = [
  ['win-btn-close', '关闭', 'M1.5 1.5l5 5M6.5 1.5l-5 5'],
  ['win-btn-min', '最小化', 'M1.5 4h5'],
  ['win-btn-max', '最大化', 'M1.5 4.5v2h2M6.5 3.5v-2h-2'],
];

function isSlug(name) {
  return typeof name === 'string' && SLUG.test(name);
}

// The window declaration: `window`, else one built from the legacy `panel` (whose label is
// its `tooltip`); null when the record has neither.
function declarationOf(record) {
  if (record.window && typeof record.window === 'object') return record.window;
  const p = record.panel;
  if (!p || typeof p !== 'object') return null;
  return {
    entry: p.entry,
    icon: p.icon,
    label: p.tooltip,
    desktopIcon: p.desktopIcon,
    width: p.width,
    height: p.height,
    visibility: p.visibility,
  };
}

function pluginPath(name) {
  return `${API_URL}/plugin/${encodeURIComponent(name)}`;
}

function frameUrl(name) {
  return `${pluginPath(name)}/panel/index.html#plugin=${encodeURIComponent(name)}`;
}

function iconUrl(name) {
  return `${pluginPath(name)}/icon.png`;
}

function size(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function controlButton([cls, label, d]) {
  const btn = document.createElement('button');
  btn.className = `win-btn ${cls}`;
  btn.title = label;
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 8 8');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', d);
  svg.appendChild(path);
  btn.appendChild(svg);
  return btn;
}

function buildWindow(name, title, width, height) {
  const win = document.createElement('div');
  win.className = 'desktop-window hidden';
  win.id = `win-plugin-${name}`;
  win.style.left = '80px';
  win.style.top = '60px';
  win.style.width = `${width}px`;
  win.style.height = `${height}px`;

  const bar = document.createElement('div');
  bar.className = 'win-titlebar';
  const controls = document.createElement('div');
  controls.className = 'win-controls';
  controls.append(...CONTROLS.map(controlButton));
  const titleEl = document.createElement('span');
  titleEl.className = 'win-title';
  titleEl.textContent = title;
  bar.append(controls, titleEl);

  const body = document.createElement('div');
  body.className = 'win-body';
  const frame = document.createElement('iframe');
  frame.className = 'plugin-panel-iframe';
  // Set before the source: the first load already runs in the sandbox.
  frame.setAttribute('sandbox', FRAME_SANDBOX);
  frame.src = frameUrl(name);
  body.appendChild(frame);

  win.append(bar, body);
  return { win, frame };
}

function createPanelElements(plugins, registerPanelIframe) {
  const canvas = document.querySelector('.desktop-canvas');
  if (!canvas || !Array.isArray(plugins)) return;
  for (const record of plugins) {
    if (!record || typeof record !== 'object') continue;
    const decl = declarationOf(record);
    if (!decl) continue;
    const name = record.name;
    if (!isSlug(name)) {
      console.warn('[app-windows] plug-in name is not a slug, no window:', JSON.stringify(String(name)).slice(0, 80));
      continue;
    }
    registry.set(name, record);
    const winId = `win-plugin-${name}`;
    if (document.getElementById(winId)) continue;

    const title = decl.label || record.displayName || '';
    const { win, frame } = buildWindow(name, title, size(decl.width, DEFAULT_WIDTH), size(decl.height, DEFAULT_HEIGHT));
    canvas.appendChild(win);
    if (typeof registerPanelIframe === 'function') registerPanelIframe(frame, `plugin-${name}`);

    const icon = iconUrl(name);
    const desktopIcon = decl.desktopIcon === true;
    Desktop.registerWindow({
      id: winId,
      title,
      dockIconImg: icon,
      dockIconFallback: FALLBACK_GLYPH,
      dockClass: 'dock-setup',
      desktopIcon,
      desktopLabel: title,
      desktopIconClass: `ic-plugin-${name}`,
      desktopIconImg: icon,
    });
    if (desktopIcon) {
      const entry = { name, label: title, iconImg: icon, winId };
      mobileEntries.set(winId, entry);
      window.dispatchEvent(new CustomEvent('plugin:panel-registered', { detail: entry }));
    }
  }
}

function destroyPanelElements() {
  for (const name of registry.keys()) {
    const winId = `win-plugin-${name}`;
    Desktop.unregisterWindow(winId);
    document.getElementById(winId)?.remove();
  }
  registry.clear();
  mobileEntries.clear();
  window.dispatchEvent(new CustomEvent('plugin:panels-cleared'));
}

function getPanelConfig(name) {
  return registry.get(name) || null;
}

function getRegisteredMobilePanels() {
  return [...mobileEntries.values()];
}

export { createPanelElements, destroyPanelElements, getPanelConfig, getRegisteredMobilePanels };
