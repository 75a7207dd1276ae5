// The installed plug-in list (`GET /plugin`): a JSON array of plug-in records. The demo has
// one built-in plug-in without an app window; tests set their own list.
//
// Test control: POST /__test/plugins  [records]  replaces the list.

import { sendJson, sendError } from '../http-util.js';

const DEMO_PLUGINS = [
  {
    name: 'schedule',
    displayName: '日程',
    builtin: true,
    enabled: true,
    description: '日程与提醒',
    version: '1.0.0',
    mcpToolCount: 0,
  },
];

function register(router, ctx) {
  router.get('/plugin', (req, res, { url }) => {
    if (!ctx.auth.requireUser(req, res, url)) return;
    sendJson(res, 200, ctx.state.plugins);
  });
  router.post('/__test/plugins', async (req, res, { body }) => {
    const list = await body();
    if (!Array.isArray(list)) return sendError(res, 400, 'expected an array of plug-in records');
    ctx.state.plugins = list;
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.plugins = DEMO_PLUGINS.map((p) => ({ ...p }));
}

export { register, reset };
