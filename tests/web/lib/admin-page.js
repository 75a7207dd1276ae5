// Helpers for the app-center and administration tests: the real page signed in as a demo
// account, its windows opened the way a member opens them (the function panel's navibar), and
// checks over what the page shows and received.

import { seedSignIn, until } from './client-page.js';

const BOOT = { timeout: 30000 };

// Opens the page signed in as `username` (tokens seeded before the first script); resolves
// once the shell and the navibar are up.
async function openAs(page, backend, username, password) {
  const tokens = await seedSignIn(page, backend, username, password);
  await page.goto(backend.url + '/');
  await until(page, () => document.getElementById('app').classList.contains('fp-mode') && document.querySelector('.navibar-item[data-win="win-appstore"]'), null, { ...BOOT, what: 'shell up' });
  return tokens;
}

// Opens a built-in window through the navibar and waits until its active view holds `ready`.
async function openWindow(page, winId, ready) {
  await page.click(`.navibar-item[data-win="${winId}"]`);
  await until(page, ([id, sel]) => {
    const w = document.getElementById(id);
    return w && !w.classList.contains('hidden') && w.querySelector(`.win-view.active ${sel}`);
  }, [winId, ready], { ...BOOT, what: `${winId} shows ${ready}` });
}

// Waits until no request of the page is in flight for a moment (the grid and details load in
// parallel; a test reads them once they settle).
async function settle(page, ms = 150) {
  await page.waitForLoadState('networkidle', { timeout: 10000 }).catch(() => {});
  await new Promise((r) => setTimeout(r, ms));
}

// Every attribute named on* in the element `selector` (there must be none: nothing the page
// builds from server texts may run).
function handlerAttributes(page, selector) {
  return page.evaluate((sel) => {
    const found = [];
    for (const el of document.querySelectorAll(`${sel}, ${sel} *`)) {
      for (const a of el.attributes) if (/^on/i.test(a.name)) found.push(`${el.tagName}.${a.name}`);
    }
    return found;
  }, selector);
}

// Records what the page sends to the backend and every answer text it receives:
// {sent: [{method, path, body}], answers: [text]}. Call before opening the page.
function recordTraffic(page, backend) {
  const log = { sent: [], answers: [] };
  page.on('request', (req) => {
    if (!req.url().startsWith(backend.url)) return;
    const url = new URL(req.url());
    let body = req.postData();
    try {
      body = body ? JSON.parse(body) : undefined;
    } catch {
      // not JSON: kept as text
    }
    log.sent.push({ method: req.method(), path: url.pathname, rawPath: req.url().slice(backend.url.length).split('?')[0], body });
  });
  page.on('response', async (res) => {
    if (!res.url().startsWith(backend.url)) return;
    try {
      log.answers.push(await res.text());
    } catch {
      // a stream or a redirect: no body to read
    }
  });
  log.of = (method, path) => log.sent.filter((r) => r.method === method && (typeof path === 'string' ? r.path === path : path.test(r.path)));
  // Only what was sent is cleared: the answers stay, for checks over everything received.
  log.clear = () => {
    log.sent.length = 0;
  };
  return log;
}

// Answers the page's alerts, confirms and prompts: prompts from `answers` in turn (null
// cancels), everything else accepted. Records each message.
function dialogs(page) {
  const log = { messages: [], answers: [] };
  page.on('dialog', async (d) => {
    log.messages.push(d.message());
    const a = d.type() === 'prompt' && log.answers.length ? log.answers.shift() : undefined;
    if (a === null) await d.dismiss();
    else await d.accept(a);
  });
  return log;
}

export { openAs, openWindow, settle, handlerAttributes, recordTraffic, dialogs, BOOT };
