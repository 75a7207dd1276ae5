// The installed plug-in list (`GET /plugin`): a JSON array of plug-in records, and the app
// pages of the plug-ins that have one (`GET /plugin/<name>/panel/<file>`, public, from
// backend/plugins/<name>/), which only the desktop page and this server's own pages may frame.
// The demo has a built-in plug-in without an app window, a built-in note pad, a marketplace
// to-do list and a marketplace translator with a configuration form and MCP tools.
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
    manifest: { name: 'todo', displayName: '待办清单', icon: '✅', version: '0.3.1' },
    config: {
      reminderHour: { label: '提醒时间（点）', type: 'number', default: 9, help: '每天提醒未完成事项的整点' },
      syncToken: { label: '同步令牌', type: 'text', secret: true, help: '与外部待办服务同步时使用' },
    },
  },
  {
    name: 'translator',
    displayName: '翻译助手',
    builtin: false,
    enabled: true,
    description: '在会话中翻译文本，支持术语表',
    version: '1.4.0',
    mcpToolCount: 2,
    mcpStatus: 'connected',
    manifest: { name: 'translator', displayName: '翻译助手', icon: '🌐', version: '1.4.0', description: '在会话中翻译文本，支持术语表' },
    config: {
      endpoint: { label: '服务地址', type: 'text', placeholder: 'https://api.example.com/translate' },
      apiKey: { label: 'API Key', type: 'text', secret: true },
      maxChars: { label: '单次最多字符', type: 'number', default: 4000 },
    },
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
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    // The app center adds what belongs to the member (their tenant's switches, their saved
    // configuration with secrets masked) when it is loaded.
    const view = ctx.pluginView || ((p) => p);
    sendJson(res, 200, ctx.state.plugins.map((p) => view(p, who.user)));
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
