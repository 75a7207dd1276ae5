// Business layer of the per-app state: one JSON object per member and app id, kept for the
// member on every device. GET answers {data}; PATCH merges the keys of its body; DELETE clears.
// The app id is one path segment (the page encodes it), so "a/b" and "a" are distinct apps.

import { sendJson, sendError } from '../http-util.js';

const MAX_KEYS = 1000;
// The business state of an MCP server's app id holds its credentials: they are written here
// but never read back in clear, so every stored value answers as this mask.
const SECRET_APP = /^mcp-/;
const SECRET_MASK = '********';

function visible(appId, data) {
  if (!SECRET_APP.test(appId)) return data;
  return Object.fromEntries(Object.entries(data).map(([k, v]) => [k, v === '' || v === null || v === undefined ? '' : SECRET_MASK]));
}

function key(who, appId) {
  return JSON.stringify([who.user.tenantID || who.user.id, who.user.id, appId]);
}

function register(router, ctx) {
  const store = () => ctx.state.appState;
  // Merges `patch` into one member's state of `appId`; null for a state that would grow past
  // the key limit. Also what an administrator's credential push writes.
  const mergeInto = (user, appId, patch) => {
    const k = key({ user }, appId);
    const next = { ...(store().get(k) || {}), ...patch };
    if (Object.keys(next).length > MAX_KEYS) return null;
    store().set(k, next);
    return next;
  };
  ctx.appState = { mergeInto, read: (user, appId) => store().get(key({ user }, appId)) || {} };

  router.get('/api/app-state/:appId', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    sendJson(res, 200, { data: visible(params.appId, store().get(key(who, params.appId)) || {}) });
  });

  // PATCH and PUT both merge: a credential form sends only the keys typed into it, and the
  // keys it leaves out keep their values.
  const merge = async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const patch = await body();
    if (!patch || typeof patch !== 'object' || Array.isArray(patch)) return sendError(res, 400, 'body must be an object');
    const next = mergeInto(who.user, params.appId, patch);
    if (!next) return sendError(res, 413, 'too many keys');
    sendJson(res, 200, { data: visible(params.appId, next) });
  };
  router.patch('/api/app-state/:appId', merge);
  router.put('/api/app-state/:appId', merge);

  router.delete('/api/app-state/:appId', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    store().delete(key(who, params.appId));
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.appState = new Map();
}

export { register, reset };
