// Helpers for the workspace tests: the real page signed in with the demo files seeded, the
// workspace window docked, and short ways to reach its rows, the preview and the backend's
// record of what was asked.

import { control, requests, seedSignIn, until } from './client-page.js';

const BOOT = { timeout: 30000 };

// A fresh backend state with the demo files for `username`, a new page signed in, the
// workspace window shown with its root listing. `before()` runs before the page opens (to add
// files the page then finds, rather than hears of). Resolves with {page, tokens}.
async function openWorkspace(browser, backend, username = 'alice', { fixtures = true, before = null } = {}) {
  await control(backend, 'reset');
  if (fixtures) await control(backend, 'workspace/fixtures', { username });
  if (before) await before();
  const page = await browser.newPage();
  const tokens = await seedSignIn(page, backend, username);
  await page.goto(backend.url + '/');
  await until(page, () => document.querySelector('.navibar-item[data-win="win-workspace"]'), null, { ...BOOT, what: 'the navibar' });
  // The conversation the page opens at sign-in takes the focus once it is shown: typing into
  // the explorer starts only after that.
  await until(page, () => {
    const view = document.querySelector('.im-chat-view');
    const input = document.querySelector('.im-input');
    return view && getComputedStyle(view).display !== 'none' && input && !input.disabled;
  }, null, { ...BOOT, what: 'the conversation open' });
  await page.click('.navibar-item[data-win="win-workspace"]');
  await until(page, () => document.querySelector('#file-explorer .file-toolbar'), null, { ...BOOT, what: 'the explorer' });
  return { page, tokens };
}

const row = (p) => `#file-explorer [data-path="${p.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\a ')}"]`;

// The entry paths shown, in page order.
function shownPaths(page) {
  return page.evaluate(() => [...document.querySelectorAll('#file-explorer .file-row, #file-explorer .file-icon-item')].map((n) => n.dataset.path));
}

// Waits until the explorer shows the folder `folder` (its breadcrumb's last segment path).
function showsFolder(page, folder) {
  return until(
    page,
    (f) => {
      const segs = [...document.querySelectorAll('#file-explorer .file-breadcrumb-segment')];
      return segs.length && segs[segs.length - 1].dataset.path === f && !document.querySelector('#file-explorer .file-loading');
    },
    folder,
    { timeout: 10000, what: `folder ${folder}` },
  );
}

// Scrolls the explorer a screen at a time (from the top again at its end) until the row of `p`
// is drawn: the list draws only the rows in view. Resolves with true once it is.
function scrolledTo(page, p, { timeout = 15000, what = `the row of ${p}` } = {}) {
  return until(
    page,
    (q) => {
      const c = document.getElementById('file-explorer');
      if ([...c.querySelectorAll('[data-path]')].some((n) => n.dataset.path === q && n.closest('.file-table, .file-icon-grid'))) return true;
      c.scrollTop = c.scrollTop + c.clientHeight >= c.scrollHeight - 1 ? 0 : c.scrollTop + c.clientHeight;
      return false;
    },
    p,
    { timeout, what },
  );
}

async function tree(backend, username = 'alice', shared = false) {
  return (await control(backend, `workspace/tree?username=${username}&shared=${shared ? 1 : 0}`, null)).body.files;
}

// The requests of one route since `since` (a count of earlier log entries).
async function routeLog(backend, path) {
  return requests(backend, path);
}

function statusText(page) {
  return page.evaluate(() => {
    const s = document.querySelector('#file-explorer .file-op-status, #file-explorer .synced-bottom-msg');
    return s ? s.textContent : '';
  });
}

export { openWorkspace, row, shownPaths, showsFolder, scrolledTo, tree, routeLog, statusText, BOOT };
