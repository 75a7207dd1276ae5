// Helpers for the window-shell browser tests: the page's real markup and style sheets
// (index.html without its scripts, so nothing signs in on its own) at the stand-in backend's
// origin, where the tests import the shell modules and drive them directly.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendRoot = path.resolve(here, '../../../frontend/src');
const SHELL_PATH = '/__shell.html';

function shellHtml() {
  const html = fs.readFileSync(path.join(frontendRoot, 'index.html'), 'utf8');
  return html.replace(/<script\b[\s\S]*?<\/script>/gi, '');
}

const routed = new WeakSet();

// The stand-in backend's demo accounts, by role.
const ACCOUNTS = {
  user: ['alice', 'alice1234'],
  admin: ['bob', 'bob1234'],
  'super-admin': ['root', 'root1234'],
};

// Opens (or reopens, with fresh module state) the shell page with #app shown and `auth` signed
// in as the demo account of `role` ("user", "admin" or "super-admin"; setRole changes it).
// `clear` empties local storage first; `isolated` serves the page cross-origin isolated, which
// gives performance.now() its fine resolution (for the benchmark).
async function openShell(page, backend, { role = 'user', clear = false, isolated = false } = {}) {
  if (!routed.has(page)) {
    routed.add(page);
    const headers = isolated
      ? { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' }
      : {};
    await page.route(backend.url + SHELL_PATH, (route) =>
      route.fulfill({ contentType: 'text/html; charset=utf-8', headers, body: shellHtml() }),
    );
  }
  await page.goto(backend.url + SHELL_PATH);
  if (clear) {
    await page.evaluate(() => localStorage.clear());
    await page.goto(backend.url + SHELL_PATH);
  }
  await page.evaluate(async (r) => {
    // Signed in, as far as the page's own layers are concerned.
    document.getElementById('app-loading-screen')?.remove();
    document.getElementById('login-overlay')?.remove();
    document.getElementById('app').style.display = '';
    const { auth } = await import('/js/auth.js');
    await auth.login(...r);
  }, ACCOUNTS[role]);
}

// Signs in as the demo account of another role, as a member switching accounts would.
async function setRole(page, role) {
  await page.evaluate(async (account) => {
    const { auth } = await import('/js/auth.js');
    await auth.login(...account);
  }, ACCOUNTS[role]);
}

// Everything a test reads back about the navibar and the panel.
async function fpState(page) {
  return page.evaluate(() => {
    const app = document.getElementById('app');
    const panel = document.getElementById('desktop-panel');
    const navibar = document.getElementById('navibar');
    return {
      order: [...document.querySelectorAll('#navibar-items .navibar-item')].map((b) => b.dataset.win),
      labels: [...document.querySelectorAll('#navibar-items .navibar-label')].map((l) => l.textContent),
      active: [...document.querySelectorAll('#navibar-items .navibar-item.is-active')].map((b) => b.dataset.win),
      docked: [...document.querySelectorAll('.desktop-window.fp-docked')].map((w) => w.id),
      visible: [...document.querySelectorAll('.desktop-window:not(.hidden)')].map((w) => w.id),
      fpMode: app.classList.contains('fp-mode'),
      collapsed: app.classList.contains('fp-collapsed'),
      panelWidth: panel.getBoundingClientRect().width,
      navibarWidth: navibar.getBoundingClientRect().width,
      expanded: navibar.dataset.expanded,
      labelShown: getComputedStyle(document.querySelector('.navibar-label') || document.body).display !== 'none',
    };
  });
}

// Drags with real pointer events from the centre of `selector` by (dx, dy) in `steps` moves.
async function drag(page, selector, dx, dy = 0, { steps = 8 } = {}) {
  const box = await page.locator(selector).first().boundingBox();
  if (!box) throw new Error(`nothing to drag at ${selector}`);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps });
  await page.mouse.up();
}

// Builds and registers a plug-in window the way the app platform does (hidden, in the canvas,
// standard chrome, optionally a sandboxed frame given as srcdoc). Returns nothing.
async function addPluginWindow(page, name, { label = name, desktopIcon = true, frame = null, iconImg = '' } = {}) {
  await page.evaluate(
    async ({ name, label, desktopIcon, frame, iconImg }) => {
      const { Desktop } = await import('/js/desktop.js');
      const id = `win-plugin-${name}`;
      if (!document.getElementById(id)) {
        const win = document.createElement('div');
        win.className = 'desktop-window hidden';
        win.id = id;
        Object.assign(win.style, { left: '80px', top: '60px', width: '420px', height: '480px' });
        const bar = document.createElement('div');
        bar.className = 'win-titlebar';
        const title = document.createElement('span');
        title.className = 'win-title';
        title.textContent = label;
        bar.append(title);
        const body = document.createElement('div');
        body.className = 'win-body';
        if (frame) {
          const iframe = document.createElement('iframe');
          iframe.className = 'plugin-panel-iframe';
          iframe.setAttribute('sandbox', 'allow-scripts allow-forms');
          iframe.srcdoc = frame;
          body.append(iframe);
        }
        win.append(bar, body);
        document.querySelector('.desktop-canvas').append(win);
      }
      Desktop.registerWindow({
        id,
        title: label,
        dockIconImg: iconImg,
        dockIconFallback: 'ri-apps-line',
        dockClass: 'dock-setup',
        desktopIcon,
        desktopLabel: label,
        desktopIconClass: `ic-plugin-${name}`,
        desktopIconImg: iconImg,
      });
    },
    { name, label, desktopIcon, frame, iconImg },
  );
}

// Registers built-in window records whose onOpen counts its calls in window.__opened[id], and
// records every desktop:window-open / desktop:mode-changed event in window.__events.
async function registerBuiltins(page, ids) {
  await page.evaluate(async (list) => {
    const { Desktop } = await import('/js/desktop.js');
    window.__opened = window.__opened || {};
    if (!window.__events) {
      window.__events = [];
      window.addEventListener('desktop:window-open', (e) => window.__events.push(['open', e.detail.winId]));
      window.addEventListener('desktop:mode-changed', (e) => window.__events.push(['mode', e.detail.mode]));
    }
    for (const id of list) {
      Desktop.registerWindow({
        id,
        title: id,
        dockIcon: 'ri-apps-line',
        onOpen: () => {
          window.__opened[id] = (window.__opened[id] || 0) + 1;
        },
      });
    }
  }, ids);
}

// Runs `Desktop.<method>(...args)` in the page and returns its (awaited) result.
function desktop(page, method, ...args) {
  return page.evaluate(
    async ({ method, args }) => {
      const { Desktop } = await import('/js/desktop.js');
      return Desktop[method](...args);
    },
    { method, args },
  );
}

export { openShell, setRole, fpState, drag, addPluginWindow, registerBuiltins, desktop, SHELL_PATH };
