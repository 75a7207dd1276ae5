// What the plug-in apps reach through the page's bridge, on the member's token:
//
//   ANY  /plugin/<name>/api/<path>   the app's own routes. This stand-in echoes the request
//        as JSON {method, path, query, headers, member, body, parts}: `member` is the id of
//        the member the token stands for, and the token itself is never echoed (an app page
//        holding it could call the backend past the bridge); `status/204` answers 204 with no
//        body, `text` plain text, `fail` a 500 {error}. An uninstalled or disabled plug-in is
//        refused with 403.
//   POST /plugin/<name>/workspace/consent  {action, path, files?, scope?} -> {nonce}: a
//        one-time nonce bound to the plug-in, the member and exactly that operation, good for
//        60 s.
//   POST /plugin/<name>/workspace/<action>  the payload plus `nonce` (required unless the
//        plug-in is built in): write {path, content} -> {ok}; read {path} -> {content};
//        list {path} -> {entries}; delete {path} -> {ok}; readDir {path, files} ->
//        {entries, files}. The files live in the member's app-file space (the tenant's for an
//        administrator without `scope`), kept in memory.
//   POST /im/share  {conversationID, content, text} -> {ok, messageID}
//
// Test control: GET /__test/plugin-api/shares lists what was shared, GET
// /__test/plugin-api/operations the bodies the workspace operations received, GET
// /__test/plugin-api/log what the apps posted to their `log` route; POST
// /__test/plugin-api/clock {advanceMs} moves the nonces' clock on.

import crypto from 'node:crypto';
import { sendJson, sendError, readBody } from '../http-util.js';
import { parseMultipart } from './sending.js';

const NONCE_TTL_MS = 60000;
const ACTIONS = new Set(['write', 'read', 'list', 'delete', 'readDir']);

function st(ctx) {
  return ctx.state.pluginApi;
}

const now = (ctx) => Date.now() + st(ctx).clockOffsetMs;

function installed(ctx, name) {
  const list = Array.isArray(ctx.state.plugins) ? ctx.state.plugins : [];
  return list.find((p) => p && p.name === name && p.enabled !== false) || null;
}

// A workspace path of an app: "/"-separated, relative, without dot segments, backslashes or
// control characters. Returns the normalised path ("" for the root) or null.
function cleanPath(p) {
  if (typeof p !== 'string') return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f\\]/.test(p)) return null;
  const segs = p.split('/').filter((s) => s !== '');
  if (segs.some((s) => s === '.' || s === '..')) return null;
  return segs.join('/');
}

function spaceOf(ctx, who, scope) {
  const key = scope === 'member' || who.user.role === 'user' ? `member:${who.user.id}` : `tenant:${who.user.tenantID}`;
  let space = st(ctx).spaces.get(key);
  if (!space) {
    space = new Map();
    st(ctx).spaces.set(key, space);
  }
  return space;
}

function consentKey(name, who, b) {
  return JSON.stringify([name, who.user.id, b.action, cleanPath(b.path), Array.isArray(b.files) ? b.files.map(cleanPath) : [], b.scope || '']);
}

function entriesOf(space, dir) {
  const prefix = dir ? `${dir}/` : '';
  const seen = new Map();
  for (const p of space.keys()) {
    if (!p.startsWith(prefix)) continue;
    const rest = p.slice(prefix.length).split('/');
    seen.set(rest[0], rest.length > 1 ? 'directory' : 'file');
  }
  return [...seen].map(([name, type]) => ({ name, type }));
}

function workspaceAction(space, action, b) {
  const path = cleanPath(b.path);
  if (path === null) return [400, { error: 'invalid path' }];
  switch (action) {
    case 'write':
      if (!path) return [400, { error: 'path required' }];
      space.set(path, typeof b.content === 'string' ? b.content : JSON.stringify(b.content ?? ''));
      return [200, { ok: true }];
    case 'read':
      if (!space.has(path)) return [404, { error: 'file not found' }];
      return [200, { content: space.get(path) }];
    case 'list':
      return [200, { entries: entriesOf(space, path) }];
    case 'delete':
      if (!space.delete(path)) return [404, { error: 'file not found' }];
      return [200, { ok: true }];
    case 'readDir': {
      const files = {};
      for (const f of Array.isArray(b.files) ? b.files : []) {
        const rel = cleanPath(f);
        if (rel === null || !rel) return [400, { error: 'invalid file name' }];
        const full = path ? `${path}/${rel}` : rel;
        files[f] = space.has(full) ? space.get(full) : null;
      }
      return [200, { entries: entriesOf(space, path), files }];
    }
    default:
      return [404, { error: 'unknown action' }];
  }
}

function register(router, ctx) {
  const appRoute = async (req, res, { url, params, query }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    if (!installed(ctx, params.name)) return sendError(res, 403, 'plugin not available');
    const rest = params['*'] || '';
    if (rest === 'status/204') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (rest === 'text') {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('plain text');
      return;
    }
    if (rest === 'fail') return sendError(res, 500, 'boom');
    const raw = await readBody(req);
    if (rest === 'log' && req.method === 'POST') {
      let entry;
      try {
        entry = JSON.parse(raw.toString('utf8'));
      } catch {
        return sendError(res, 400, 'invalid JSON');
      }
      st(ctx).log.push({ plugin: params.name, member: who.user.id, entry });
      return sendJson(res, 200, { ok: true });
    }
    const type = req.headers['content-type'] || '';
    let parts = null;
    if (type.startsWith('multipart/form-data')) {
      parts = (parseMultipart(raw, type) || []).map((f) => ({
        name: f.name,
        filename: f.filename,
        type: f.mimeType,
        size: f.body.length,
        sha256: crypto.createHash('sha256').update(f.body).digest('hex'),
        text: f.filename === null ? f.body.toString('utf8') : undefined,
      }));
    }
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (k === 'content-type' || k.startsWith('x-')) headers[k] = v;
    sendJson(res, 200, { method: req.method, path: rest, query: Object.fromEntries(query), headers, member: who.user.id, body: parts ? null : raw.toString('utf8'), parts });
  };
  for (const method of ['get', 'post', 'put', 'patch', 'delete']) router[method]('/plugin/:name/api/*', appRoute);

  router.post('/plugin/:name/workspace/consent', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    if (!installed(ctx, params.name)) return sendError(res, 403, 'plugin not available');
    const b = (await body()) || {};
    if (!ACTIONS.has(b.action) || cleanPath(b.path) === null) return sendError(res, 400, 'invalid consent request');
    const nonce = crypto.randomBytes(16).toString('hex');
    st(ctx).nonces.set(nonce, { key: consentKey(params.name, who, b), expires: now(ctx) + NONCE_TTL_MS });
    sendJson(res, 200, { nonce });
  });

  router.post('/plugin/:name/workspace/:action', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const plugin = installed(ctx, params.name);
    if (!plugin) return sendError(res, 403, 'plugin not available');
    if (!ACTIONS.has(params.action)) return sendError(res, 404, 'unknown action');
    const b = (await body()) || {};
    st(ctx).operations.push({ plugin: params.name, action: params.action, body: b });
    if (plugin.builtin !== true) {
      const granted = typeof b.nonce === 'string' ? st(ctx).nonces.get(b.nonce) : null;
      // Single use, whatever the outcome.
      if (granted) st(ctx).nonces.delete(b.nonce);
      const key = consentKey(params.name, who, { ...b, action: params.action });
      if (!granted || granted.expires < now(ctx) || granted.key !== key) return sendError(res, 403, 'consent required');
    }
    const [status, answer] = workspaceAction(spaceOf(ctx, who, b.scope), params.action, b);
    sendJson(res, status, answer);
  });

  router.post('/im/share', async (req, res, { url, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const b = (await body()) || {};
    if (typeof b.conversationID !== 'string' || !b.conversationID) return sendError(res, 400, 'conversationID required');
    const messageID = `msg_share_${st(ctx).shares.length + 1}`;
    st(ctx).shares.push({ from: who.user.id, conversationID: b.conversationID, content: b.content, text: b.text, messageID });
    sendJson(res, 200, { ok: true, messageID });
  });

  router.get('/__test/plugin-api/shares', (req, res) => sendJson(res, 200, st(ctx).shares));
  router.get('/__test/plugin-api/operations', (req, res) => sendJson(res, 200, st(ctx).operations));
  router.get('/__test/plugin-api/log', (req, res) => sendJson(res, 200, st(ctx).log));
  router.post('/__test/plugin-api/clock', async (req, res, { body }) => {
    const b = (await body()) || {};
    if (!Number.isFinite(b.advanceMs) || b.advanceMs < 0) return sendError(res, 400, 'advanceMs required');
    st(ctx).clockOffsetMs += b.advanceMs;
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.pluginApi = { nonces: new Map(), spaces: new Map(), shares: [], operations: [], log: [], clockOffsetMs: 0 };
}

export { register, reset };
