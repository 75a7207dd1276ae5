// Helpers for the client-core browser tests: a blank page at the stand-in backend's origin
// (where the front-end modules can be imported one by one), JSON calls to the backend and its
// test controls, and polling from the test side (which keeps working while a page runs on a
// fake clock).

import fs from 'node:fs';
import { TEST_CONTROL_HEADER, tokenMark } from '../../../backend/server.js';

const BLANK_PATH = '/__blank.html';
// The program's version: a member seeded with it has acknowledged the release notes, which
// would otherwise cover the page at every first sign-in.
const VERSION = JSON.parse(fs.readFileSync(new URL('../../../host/host.conf.json', import.meta.url), 'utf8')).version;

// Serves an empty document at the backend's origin and opens it. `html` replaces the body.
async function openBlank(page, backend, html = '') {
  await page.route(backend.url + BLANK_PATH, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: `<!doctype html><html><body>${html}</body></html>` }),
  );
  await page.goto(backend.url + BLANK_PATH);
}

// The header that the backend's test controls (/__test/*) require.
const TEST_CONTROL = { [TEST_CONTROL_HEADER]: '1' };

async function api(backend, path, { method = 'GET', body, token, headers = {} } = {}) {
  const res = await fetch(backend.url + path, {
    method,
    headers: {
      'Content-Type': 'application/json',
      ...(path.startsWith('/__test/') ? TEST_CONTROL : {}),
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = text;
  }
  return { status: res.status, body: json };
}

// A plain fetch() of a test-control address (`path` starts with /__test/), with the header the
// controls require.
function controlFetch(backend, path, init = {}) {
  return fetch(backend.url + path, { ...init, headers: { ...TEST_CONTROL, ...init.headers } });
}

function control(backend, path, body = {}) {
  return api(backend, '/__test/' + path, { method: body === null ? 'GET' : 'POST', body: body ?? undefined });
}

async function login(backend, username, password, deviceId = 'test-device') {
  const r = await api(backend, '/auth/login', { method: 'POST', body: { username, password, deviceId } });
  if (r.status !== 200) throw new Error(`login ${username} failed: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}

// The request log of the backend, optionally only the entries for one path.
async function requests(backend, path) {
  const log = (await api(backend, '/__test/requests')).body;
  return path ? log.filter((r) => r.path === path) : log;
}

async function streams(backend) {
  return (await api(backend, '/__test/events/streams')).body;
}

// Installs the fake clock, paused, for the next document: only runFor moves time (an
// installed clock otherwise follows real time too, which makes timings depend on how busy the
// machine is). Call it before opening the page.
async function fakeClock(page) {
  const start = new Date('2025-03-01T08:00:00Z').getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60000);
  return async () => {};
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Retries `check`, an async function that throws while the page is not yet as expected, until
// it passes; after `timeout` its last failure is thrown.
async function eventually(check, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await sleep(15);
  }
}

// Resolves once no transition or animation of the page is running, apart from endless ones
// and those of over two seconds (a banner's countdown), and the page has drawn a frame since.
async function animationsDone(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => {
      const timing = a.effect?.getComputedTiming();
      return a.playState !== 'running' || !timing || timing.iterations === Infinity || !(timing.duration <= 2000);
    }),
  );
  await frames(page, 1);
}

// Resolves after the page has drawn `count` more frames: what an event handler, a frame
// callback or a microtask was to change has been changed by then. Not for a page on a fake
// clock, whose frames wait for the clock.
function frames(page, count = 2) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const step = () => (n-- > 0 ? requestAnimationFrame(step) : resolve());
        step();
      }),
    count,
  );
}

// Polls `fn` (run in the page, or in node when it is not given a page) until it answers a
// truthy value; returns that value. The time limit only bounds a failing wait: a busy machine
// may take seconds for what a quiet one does at once.
async function until(page, fn, arg, { timeout = 15000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = page ? await page.evaluate(fn, arg) : await fn(arg);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(15);
  }
}

// Signs `username` in on the backend and seeds the page's tokens (and `extra` local-storage
// entries; the release notes count as read unless `extra` says otherwise, null dropping the
// key) before its first script, once per browsing session, as a remembered sign-in would; the
// page's own later writes are kept across reloads. Resolves with the tokens.
async function seedSignIn(page, backend, username, password = `${username}1234`, extraEntries = {}) {
  const extra = Object.fromEntries(Object.entries({ orvel_changelog_seen: VERSION, ...extraEntries }).filter(([, v]) => v !== null));
  const tokens = await login(backend, username, password);
  await page.addInitScript(
    ({ access, refresh, extra }) => {
      // Only the page itself: the plug-in frames in it are sandboxed without storage.
      if (window !== window.top || sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      localStorage.setItem('orvel_access_token', access);
      localStorage.setItem('orvel_refresh_token', refresh);
      for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
    },
    { access: tokens.accessToken, refresh: tokens.refreshToken, extra },
  );
  return tokens;
}

export { VERSION, TEST_CONTROL, tokenMark, fakeClock, openBlank, api, control, controlFetch, login, requests, streams, until, sleep, eventually, frames, animationsDone, seedSignIn, BLANK_PATH };
