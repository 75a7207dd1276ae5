// The installed plug-in list (`GET /plugin`): a JSON array of plug-in records, and the app
// pages of the plug-ins that have one (`GET /plugin/<name>/panel/<file>`, public, from
// backend/plugins/<name>/), which only the desktop page and this server's own pages may frame.
// The demo has a built-in plug-in without an app window, a built-in note pad and a marketplace
// to-do list.
//
// Test control: POST /__test/plugins  [records]  replaces the list.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sendJson, sendError } from '../http-util.js';

const PAGES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../plugins');
const PAGE_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json; charset=utf-8',
};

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
  {
    name: 'notes',
    displayName: '笔记',
    builtin: true,
    enabled: true,
    description: '随手记下的笔记，跟着你到每台设备',
    version: '1.2.0',
    mcpToolCount: 0,
    window: { entry: 'index.html', label: '笔记', desktopIcon: true, width: 380, height: 460 },
  },
  {
    name: 'todo',
    displayName: '待办清单',
    builtin: false,
    enabled: true,
    description: '待办事项，可从工作区导入并分享到会话',
    version: '0.3.1',
    mcpToolCount: 0,
    window: { entry: 'index.html', label: '待办', desktopIcon: true },
  },
];

function servePage(req, res, name, rest) {
  const dir = path.join(PAGES, name);
  const file = path.resolve(dir, rest || 'index.html');
  if (!file.startsWith(dir + path.sep)) return sendError(res, 404, 'not found');
  let body;
  try {
    body = fs.readFileSync(file);
  } catch {
    return sendError(res, 404, 'not found');
  }
  res.writeHead(200, {
    'Content-Type': PAGE_TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
    'Content-Security-Policy': `frame-ancestors app://localhost http://${req.headers.host}`,
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(body);
}

function register(router, ctx) {
  router.get('/plugin', (req, res, { url }) => {
    if (!ctx.auth.requireUser(req, res, url)) return;
    sendJson(res, 200, ctx.state.plugins);
  });
  router.get('/plugin/:name/panel/*', (req, res, { params }) => {
    if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(params.name)) return sendError(res, 404, 'not found');
    servePage(req, res, params.name, params['*']);
  });
  router.post('/__test/plugins', async (req, res, { body }) => {
    const list = await body();
    if (!Array.isArray(list)) return sendError(res, 400, 'expected an array of plug-in records');
    ctx.state.plugins = list;
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.plugins = DEMO_PLUGINS.map((p) => structuredClone(p));
}

export { register, reset };
