// Runs the real program (the test build) under the current X display, driven through
// WebKitWebDriver, against the stand-in backend on ORVEL_TEST_PORT (the port the test build
// was compiled against). Each start gets its own temporary home and XDG folders.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createBackend } from '../../../backend/server.js';
import { descendants, running } from './process-tree.js';

const BUILD_DIR = process.env.ORVEL_BUILD_DIR || path.resolve('build-test');
const PROGRAM = path.join(BUILD_DIR, 'orvel-desktop');
const TEST_PORT = Number(process.env.ORVEL_TEST_PORT || 8791);
const BACKEND_URL = `http://127.0.0.1:${TEST_PORT}`;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function tempHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-host-'));
  const env = {};
  for (const [name, sub] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'runtime'],
  ]) {
    const dir = path.join(root, sub);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    env[name] = dir;
  }
  return { root, env };
}

// A temporary home that a test keeps across starts of the program; removed when the test
// ends, once every program started on it has stopped.
function testHome(t) {
  const home = tempHome();
  home.stops = [];
  t.after(async () => {
    for (const stop of home.stops) await stop();
    fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 5 });
  });
  return home;
}

// A minimal WebDriver client over plain HTTP.
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async command(method, suffix, body) {
    const res = await fetch(`${this.base}/session/${this.id}${suffix}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${suffix}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  url() {
    return this.command('GET', '/url');
  }

  navigate(url) {
    return this.command('POST', '/url', { url });
  }

  // Reloads the page through the driver, which then waits for the new page's load itself; a
  // reload started from inside a script can leave the driver waiting for a load it never sees.
  refresh() {
    return this.command('POST', '/refresh', {});
  }

  // Runs `fn` (a function or its source) in the page with `args`; returns its result.
  execute(fn, ...args) {
    return this.command('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // Like execute, for a function that returns a promise.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
    return this.command('POST', '/execute/async', { script, args }).then((r) => {
      if (r && r.error !== undefined) throw new Error(r.error);
      return r.value;
    });
  }

  // Clicks the first element matching the CSS selector, as a user's pointer does. Like a user,
  // it waits for the element to be there and to take the click (a panel still sliding open, a
  // list drawn again under it), for `timeout` ms at most.
  async click(selector, { timeout = 10000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      try {
        const element = await this.command('POST', '/element', { using: 'css selector', value: selector });
        return await this.command('POST', `/element/${Object.values(element)[0]}/click`, {});
      } catch (err) {
        if (Date.now() > end || !/"error":"(no such element|element not interactable|element click intercepted|stale element reference)"/.test(err.message)) throw err;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  rect() {
    return this.command('GET', '/window/rect');
  }

  setRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }
}


async function waitFor(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Starts the backend, the driver and the program for one test. Returns {backend, session,
// home, stop}; stop() (also run by `t.after`) closes the program and stops the rest. A `home`
// from an earlier start (options.home) is reused and left in place, so that a second start
// sees what the first one stored; a home made here is removed. `options.env` adds variables to
// the program's environment. A backend given as options.backend is used and left running, so
// that a restart meets the same server state. `options.program` runs another executable (a
// copy of the program that an update may replace) in place of the build's. kill() ends the program at
// once (as a crash would), without letting it save anything.
async function startHost(t, options = {}) {
  const program = options.program || PROGRAM;
  if (!fs.existsSync(program)) throw new Error(`${program} is missing: run make build-test`);
  const ownBackend = !options.backend;
  const backend = options.backend || (await createBackend({ port: TEST_PORT, testControl: true }));
  const ownHome = !options.home;
  const home = options.home || tempHome();
  const driverPort = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, '--host=127.0.0.1'], {
    env: { ...process.env, ...home.env, ...(options.env || {}) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverErr = '';
  driver.stderr.on('data', (d) => (driverErr += d));
  const base = `http://127.0.0.1:${driverPort}`;

  let session = null;
  let stopped = null;
  // Waits for the program and the engine's processes, so that none outlives the test or still
  // writes into the home folder when it is removed.
  const stop = () =>
    (stopped ||= (async () => {
      const tree = descendants(driver.pid);
      if (session) await session.command('DELETE', '').catch(() => {});
      await waitFor(() => !tree.some(running), 'the program to exit', 5000).catch(() => {
        for (const pid of tree.filter(running)) process.kill(pid, 'SIGKILL');
      });
      driver.kill('SIGTERM');
      // A driver ended by a signal (its session bus went away, say) has no exit code.
      const ended = () => driver.exitCode !== null || driver.signalCode !== null;
      await new Promise((r) => (ended() ? r() : driver.once('exit', r)));
      if (ownBackend) await backend.close();
      // Only now: until the program has ended it may still write into its home.
      if (ownHome) fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 5 });
    })());
  t.after(stop);
  if (home.stops) home.stops.push(stop);

  await waitFor(() => fetch(`${base}/status`).then((r) => r.ok), 'WebKitWebDriver', 30000);
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: [] } } },
    }),
  });
  const created = await res.json();
  if (!res.ok) throw new Error(`cannot start the program: ${JSON.stringify(created.value)} ${driverErr}`);
  session = new Session(base, created.value.sessionId);
  // Generous: a loaded machine can take long to start the engine's processes.
  await waitFor(
    () => session.execute(() => document.readyState !== 'loading' && location.href),
    'the start page',
    60000,
  );
  const kill = () => {
    for (const pid of descendants(driver.pid)) {
      let exe = '';
      try {
        exe = fs.readlinkSync(`/proc/${pid}/exe`);
      } catch {
        continue;
      }
      if (exe === fs.realpathSync(program)) process.kill(pid, 'SIGKILL');
    }
  };
  return { backend, session, home, stop, kill };
}

// The program's version: a member who has seen its release notes is not shown them again.
const VERSION = JSON.parse(fs.readFileSync(new URL('../../../host/host.conf.json', import.meta.url), 'utf8')).version;

// Signs `username` in on the backend and reloads the program's page with the tokens stored,
// as after a restart with a remembered session, the release notes of this version already
// seen (they would cover the page). Resolves with the tokens.
async function signInHost(session, backend, username, deviceId = 'host-test') {
  const res = await fetch(`${backend.url}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password: `${username}1234`, deviceId }),
  });
  if (!res.ok) throw new Error(`login ${username}: ${res.status}`);
  const tokens = await res.json();
  await session.execute((access, refresh, version) => {
    localStorage.setItem('orvel_access_token', access);
    localStorage.setItem('orvel_refresh_token', refresh);
    localStorage.setItem('orvel_changelog_seen', version);
  }, tokens.accessToken, tokens.refreshToken, VERSION);
  await session.refresh();
  return tokens;
}

export { startHost, tempHome, testHome, waitFor, freePort, signInHost, BACKEND_URL, TEST_PORT, PROGRAM };
