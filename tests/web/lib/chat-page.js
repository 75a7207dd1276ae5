// A page of the stand-in backend's origin that loads the message libraries (as the real page
// does, as classic scripts) and registers the service registry with a signed-in member's
// token, so that the renderer and the chat view can be driven from page.evaluate.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PAGE_PATH = '/__fixture/chat.html';
const frontendJs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/src/js');

// Until the client core's registry is in the tree, a minimal one with the same getters.
const OS_CORE_STAND_IN = `let current = null;
function record() { if (!current) throw new Error('[os-core] registerOsCore() 尚未调用'); return current; }
export function registerOsCore(core) { current = core; }
export function fetchWithAuth(url, opts) { return record().fetchWithAuth(url, opts); }
export function getAuth() { return record().auth; }
export function getApiUrl() { return record().API_URL; }
export function getRenderer() { return record().renderer; }
export function copyToClipboard(t) { return record().copyToClipboard(t); }`;

function pageHtml() {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>fixture</title>
<link rel="stylesheet" href="/css/variables.css">
<link rel="stylesheet" href="/vendor/remixicon/fonts/remixicon.css">
<link rel="stylesheet" href="/css/highlight-github.min.css">
<link rel="stylesheet" href="/css/chat.css">
<script src="/js/marked.min.js"></script>
<script src="/js/purify.min.js"></script>
<script src="/js/highlight.min.js"></script>
<style>html,body{margin:0;height:100%}#chat-panel{display:flex;flex-direction:column;height:100%}</style>
</head><body><div id="chat-panel"></div>
<script type="module">
import { registerOsCore } from '/js/os-core.js';
const token = new URLSearchParams(location.search).get('token') || '';
window.__fixture = { token, fetches: [] };
const fetchWithAuth = (url, init = {}) => {
  window.__fixture.fetches.push({ url, method: init.method || 'GET' });
  const headers = new Headers(init.headers || {});
  if (window.__fixture.token) headers.set('Authorization', 'Bearer ' + window.__fixture.token);
  return fetch(url, { ...init, headers });
};
registerOsCore({
  fetchWithAuth,
  auth: { getToken: () => window.__fixture.token },
  API_URL: location.origin,
  renderer: null,
  notification: {},
  getCurrentSessionId: () => null,
  copyToClipboard: (t) => navigator.clipboard.writeText(t),
  switchSession: async () => {},
});
window.__fixture.fetchWithAuth = fetchWithAuth;
window.__fixtureReady = true;
</script></body></html>`;
}

// Opens the fixture page on `page`; `token` becomes the member's access token.
async function openChatPage(page, backend, { token = '' } = {}) {
  if (!fs.existsSync(path.join(frontendJs, 'os-core.js'))) {
    await page.route(`${backend.url}/js/os-core.js`, (route) =>
      route.fulfill({ status: 200, contentType: 'text/javascript', body: OS_CORE_STAND_IN }),
    );
  }
  await page.route(`${backend.url}${PAGE_PATH}*`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHtml() }),
  );
  await page.goto(`${backend.url}${PAGE_PATH}?token=${encodeURIComponent(token)}`);
  await page.waitForFunction(() => window.__fixtureReady === true);
}

// Signs a seeded member in through the stand-in backend and returns {token, user}.
async function signIn(backend, username = 'alice', password = `${username}1234`) {
  const res = await fetch(`${backend.url}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password, deviceId: 'test-device' }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
  const body = await res.json();
  return { token: body.accessToken, user: body.user };
}

export { openChatPage, signIn };
