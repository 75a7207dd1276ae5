// Business layer of the per-app state: one JSON object per member and app id, kept for the
// member on every device. GET answers {data}; PATCH merges the keys of its body; DELETE clears.
// The app id is one path segment (the page encodes it), so "a/b" and "a" are distinct apps.

import { sendJson, sendError } from '../http-util.js';

const MAX_KEYS = 1000;

function key(who, appId) {
  return JSON.stringify([who.user.tenantID || who.user.id, who.user.id, appId]);
}

function register(router, ctx) {
  const store = () => ctx.state.appState;

  router.get('/api/app-state/:appId', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    sendJson(res, 200, { data: store().get(key(who, params.appId)) || {} });
  });

  router.patch('/api/app-state/:appId', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const patch = await body();
    if (!patch || typeof patch !== 'object' || Array.isArray(patch)) return sendError(res, 400, 'body must be an object');
    const k = key(who, params.appId);
    const next = { ...(store().get(k) || {}), ...patch };
    if (Object.keys(next).length > MAX_KEYS) return sendError(res, 413, 'too many keys');
    store().set(k, next);
    sendJson(res, 200, { data: next });
  });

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
