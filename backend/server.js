// The stand-in backend: a small HTTP server on loopback that plays the remote service for
// development, demos and tests. State lives in memory and is seeded with demo data; every
// route module under routes/ registers its own endpoints and reset hook.
//
// Usage: node backend/server.js [--port N] [--host 127.0.0.1]
// Prints "listening <url>" on standard output once it accepts connections. Started from the
// command line it is the demo (`make run`): it seeds the demo files and has no test controls.

import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Router } from './router.js';
import { sendJson, sendError, readJson } from './http-util.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const defaultFrontend = path.resolve(here, '../frontend/src');
// The routes of the service this server stands in for, and nothing else.
const CONTRACT = JSON.parse(fs.readFileSync(path.join(here, 'contract.json'), 'utf8')).routes;

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.map': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/vnd.microsoft.icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
  '.eot': 'application/vnd.ms-fontobject',
  '.pdf': 'application/pdf',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
};

// Origins allowed to call the API cross-origin: the desktop page's own origin. The page
// served by this server itself is same-origin and needs no CORS.
const CORS_ORIGINS = new Set(['app://localhost']);
const corsHeaders = new Set(['Authorization', 'Content-Type', 'X-Device-ID']);
const exposedHeaders = new Set(['Content-Disposition']);

// A plug-in app's own routes take whatever headers the app sends through the page's bridge.
const APP_ROUTE = /^\/plugin\/[^/]+\/api\//;
const HEADER_NAME = /^[A-Za-z0-9-]+$/;

function applyCors(req, res) {
  const origin = req.headers.origin;
  if (!origin || !CORS_ORIGINS.has(origin)) return;
  res.setHeader('Access-Control-Allow-Origin', origin);
  res.setHeader('Vary', 'Origin');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
  const allowed = new Set(corsHeaders);
  if (APP_ROUTE.test(req.url || '')) {
    for (const h of String(req.headers['access-control-request-headers'] || '').split(',')) {
      const name = h.trim();
      if (HEADER_NAME.test(name)) allowed.add(name);
    }
  }
  res.setHeader('Access-Control-Allow-Headers', [...allowed].join(', '));
  res.setHeader('Access-Control-Expose-Headers', [...exposedHeaders].join(', '));
  res.setHeader('Access-Control-Max-Age', '600');
}

// The test-control API (/__test/*) exists only in a server started for tests, and even there
// answers only requests that carry this header and name this server in `Host`. The header is
// not one a page may send to another origin without asking first, and no answer to that
// question ever allows it, so no web page, plug-in frame or previewed document can reach the
// controls; the `Host` check keeps out pages that reach the port under a name of their own.
const TEST_CONTROL_HEADER = 'x-test-control';
const TEST_PREFIX = '/__test/';

// Route modules register their test controls beside their service routes; a server that is
// not started for tests gets a router that leaves every /__test/ route out.
function withoutTestRoutes(router) {
  return new Proxy(router, {
    get(target, prop) {
      const value = Reflect.get(target, prop, target);
      if (typeof value !== 'function') return value;
      return (...args) => {
        const pattern = args.find((a) => typeof a === 'string' && a.startsWith('/'));
        if (pattern && pattern.startsWith(TEST_PREFIX)) return undefined;
        return value.apply(target, args);
      };
    },
  });
}

// What the request log keeps of a token: enough to tell one token from another, never one
// that could be used.
function tokenMark(token) {
  return 'sha256:' + crypto.createHash('sha256').update(String(token)).digest('hex').slice(0, 16);
}

function loggedRequest(req, url) {
  const headers = { ...req.headers };
  if (typeof headers.authorization === 'string') {
    const m = /^(Bearer\s+)(.*)$/i.exec(headers.authorization);
    headers.authorization = m ? m[1] + tokenMark(m[2]) : tokenMark(headers.authorization);
  }
  const query = Object.fromEntries(url.searchParams);
  if ('token' in query) query.token = tokenMark(query.token);
  return { method: req.method, path: url.pathname, query, headers, time: Date.now() };
}

function serveStatic(root, pathname, res) {
  let rel;
  try {
    rel = decodeURIComponent(pathname);
  } catch {
    return false;
  }
  if (rel.includes('\0')) return false;
  if (rel === '/' || rel === '') rel = '/index.html';
  const full = path.resolve(root, '.' + rel);
  if (full !== root && !full.startsWith(root + path.sep)) return false;
  let st;
  try {
    st = fs.statSync(full);
  } catch {
    return false;
  }
  let file = full;
  if (st.isDirectory()) {
    file = path.join(full, 'index.html');
    if (!fs.existsSync(file)) return false;
  }
  const type = MIME[path.extname(file).toLowerCase()] || 'application/octet-stream';
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-store' });
  res.end(body);
  return true;
}

async function loadRouteModules() {
  const dir = path.join(here, 'routes');
  const names = fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.js')).sort() : [];
  const mods = [];
  for (const n of names) mods.push(await import(pathToFileURL(path.join(dir, n)).href));
  return mods;
}

// Creates the server. Options: port (0 picks a free one), host, frontendRoot, updateTls
// (routes/update.js), testControl (the /__test/* API, for test harnesses only), demo (the
// command line's demo data and timed events).
async function createBackend(options = {}) {
  const host = options.host || '127.0.0.1';
  const testControl = options.testControl === true;
  const frontendRoot = path.resolve(options.frontendRoot || defaultFrontend);
  const router = new Router(CONTRACT);
  const state = {};
  const requestLog = [];
  let faults = [];

  const modules = await loadRouteModules();
  const ctx = {
    state,
    router,
    addCorsHeader: (h) => corsHeaders.add(h),
    addExposedHeader: (h) => exposedHeaders.add(h),
    baseUrl: '',
    // The demo (the command line, as `make run` starts it) adds timed demo events.
    demo: Boolean(options.demo),
  };

  function reset() {
    for (const k of Object.keys(state)) delete state[k];
    requestLog.length = 0;
    faults = [];
    for (const m of modules) if (typeof m.reset === 'function') m.reset(ctx);
  }

  const moduleRouter = testControl ? router : withoutTestRoutes(router);
  for (const m of modules) if (typeof m.register === 'function') m.register(moduleRouter, ctx);
  const unserved = router.unserved();
  if (unserved.length) throw new Error(`routes of the contract without a handler: ${unserved.map((r) => `${r.method} ${r.path}`).join(', ')}`);
  reset();

  router.get('/health', (req, res) => sendJson(res, 200, { ok: true }));
  if (testControl) {
    router.post('/__test/reset', (req, res) => {
      reset();
      sendJson(res, 200, { ok: true });
    });
    router.get('/__test/requests', (req, res) => sendJson(res, 200, requestLog));
    router.post('/__test/fault', async (req, res, { body }) => {
      // {method?, path, status?, body?, delayMs?, times?, cut?}; path may end in "*" for a
      // prefix. `cut`: the request is handled as usual but its answer never leaves: the
      // connection is cut instead, as a network that fails on the way back would.
      // {path, off: true} drops the faults still waiting on that path. `hold`: the request is
      // handled as usual but its answer waits until POST /__test/fault/release {path?}; GET
      // /__test/held lists the answers waiting.
      const f = await body();
      if (!f || typeof f.path !== 'string') return sendError(res, 400, 'fault needs a path');
      if (f.off) faults = faults.filter((x) => x.path !== f.path);
      else faults.push({ times: 1, ...f });
      sendJson(res, 200, { ok: true });
    });
    router.post('/__test/fault/release', async (req, res, { body }) => {
      const b = (await body()) || {};
      const go = heldAnswers.filter((x) => !b.path || x.path === b.path);
      heldAnswers = heldAnswers.filter((x) => !go.includes(x));
      for (const x of go) x.release();
      sendJson(res, 200, { released: go.length });
    });
    router.get('/__test/held', (req, res) => sendJson(res, 200, heldAnswers.map(({ method, path }) => ({ method, path }))));
  }

  // Filled in once the port is known.
  const servedHosts = new Set();
  const testControlAllowed = (req) => req.headers[TEST_CONTROL_HEADER] === '1' && servedHosts.has(String(req.headers.host || '').toLowerCase());

  // Answers held by a `hold` fault: what the handler writes is kept and written on release.
  let heldAnswers = [];
  function holdAnswer(req, res, pathname) {
    const calls = [];
    const original = { writeHead: res.writeHead, write: res.write, end: res.end };
    res.writeHead = (...args) => (calls.push(['writeHead', args]), res);
    res.write = (...args) => (calls.push(['write', args]), true);
    res.end = (...args) => (calls.push(['end', args]), res);
    heldAnswers.push({
      method: req.method,
      path: pathname,
      release() {
        Object.assign(res, original);
        for (const [name, args] of calls) res[name](...args);
      },
    });
  }

  function findFault(method, pathname) {
    for (const f of faults) {
      if (f.method && f.method !== method) continue;
      const hit = f.path.endsWith('*') ? pathname.startsWith(f.path.slice(0, -1)) : pathname === f.path;
      if (!hit) continue;
      if (f.times !== undefined && f.times !== null) {
        f.times -= 1;
        if (f.times <= 0) faults = faults.filter((x) => x !== f);
      }
      return f;
    }
    return null;
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://' + (req.headers.host || 'localhost'));
    const pathname = url.pathname;
    applyCors(req, res);
    if (req.method === 'OPTIONS') {
      // A preflight is answered 200 with an empty body of announced length, not 204: after a
      // 204 preflight the desktop's web engine does not reuse the connection, so every
      // cross-origin call with its own preflight (each download of the folder sync) would
      // open a new one.
      res.writeHead(200, { 'Content-Length': 0 });
      res.end();
      return;
    }
    if (pathname.startsWith(TEST_PREFIX)) {
      if (!testControl || !testControlAllowed(req)) {
        req.resume();
        return sendError(res, testControl ? 403 : 404, testControl ? 'test control refused' : 'not found');
      }
    } else {
      requestLog.push(loggedRequest(req, url));
      const fault = findFault(req.method, pathname);
      if (fault) {
        // A long delay stands for a request the network swallows; it must not keep the
        // process alive once the server is closed.
        if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs).unref());
        if (fault.status) {
          if (fault.body !== undefined) sendJson(res, fault.status, fault.body);
          else sendError(res, fault.status, 'injected failure');
          return;
        }
        if (fault.hold) holdAnswer(req, res, pathname);
        if (fault.cut) {
          res.writeHead = () => res;
          res.write = () => true;
          res.end = () => {
            req.socket.destroy();
            return res;
          };
        }
      }
    }
    const hit = router.find(req.method, pathname);
    if (hit && hit.handler) {
      try {
        await hit.handler(req, res, { params: hit.params, url, query: url.searchParams, body: () => readJson(req), ctx });
      } catch (err) {
        if (!res.headersSent) sendError(res, err.status || 500, err.message || 'internal error');
        else res.end();
      }
      return;
    }
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (serveStatic(frontendRoot, pathname, res)) return;
    }
    if (hit && hit.methodNotAllowed) return sendError(res, 405, 'method not allowed');
    sendError(res, 404, 'not found');
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port || 0, host, resolve);
  });
  const addr = server.address();
  const url = `http://${host}:${addr.port}`;
  ctx.baseUrl = url;
  servedHosts.add(`${host}:${addr.port}`.toLowerCase());
  if (host === '127.0.0.1') servedHosts.add(`localhost:${addr.port}`);
  // Route modules with servers of their own (the update endpoint's https one).
  for (const m of modules) if (typeof m.start === 'function') await m.start(ctx, options);
  return {
    url,
    port: addr.port,
    server,
    ctx,
    reset,
    close: async () => {
      for (const m of modules) if (typeof m.stop === 'function') await m.stop(ctx);
      await new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}

async function main() {
  const args = process.argv.slice(2);
  const opt = {};
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--port') opt.port = Number(args[++i]);
    else if (args[i] === '--host') opt.host = args[++i];
    else if (args[i] === '--frontend') opt.frontendRoot = args[++i];
  }
  const b = await createBackend({ ...opt, demo: true });
  process.stdout.write(`listening ${b.url}\n`);
  const stop = () => b.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    process.stderr.write(`stand-in backend: ${err.message}\n`);
    process.exit(1);
  });
}

export { createBackend, MIME, TEST_CONTROL_HEADER, tokenMark };
