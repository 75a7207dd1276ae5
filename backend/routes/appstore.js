// The app center's routes: the tenant's marketplace and its switches, skills and their files,
// MCP servers and their credential forms, plug-in configuration, and the super-administrator's
// installs. Every switch is per tenant; saved secrets are never answered (they read as a mask)
// and a save merges, so a form that sends one field keeps the others. `plugin.changed` and
// `mcp.status` go out on the session streams after each change.
//
//   GET  /marketplace                      {items}: the tenant's granted items with `enabled`
//   POST /marketplace/<type>/<name>/enable|disable          administrators
//   GET  /skill, GET /skill/<name>/files
//   GET  /admin/mcp (super-administrator), GET /setup/mcp   {servers}
//   GET  /setup/mcp/<name>/config          {description, fields: [{key, label, savedValue}]}
//   POST /setup/mcp/<name>/reconnect
//   PUT  /plugin/<name>/config             merge; null removes a key
//   GET  /plugin/available, POST /plugin/install {path}, DELETE /plugin/<name>   super-administrator

import { sendJson, sendError } from '../http-util.js';
import { MASK, TYPES, st, tenant, gate, grantedItems, publishToTenant, isPlainObject } from '../tenancy.js';

const installedList = (ctx) => (Array.isArray(ctx.state.plugins) ? ctx.state.plugins : []);
const findInstalled = (ctx, name) => installedList(ctx).find((p) => p && p.name === name) || null;
const configKey = (user, name) => `${user.id}\n${name}`;

function inCatalogue(ctx, type, name) {
  return st(ctx).catalogue.some((i) => i.type === type && i.name === name);
}

// A saved configuration as the member may read it: secret keys masked.
function visibleConfig(schema, saved) {
  const out = {};
  for (const [k, v] of Object.entries(saved || {})) {
    out[k] = schema && schema[k] && schema[k].secret ? MASK : v;
  }
  return out;
}

function pluginView(ctx, p, user) {
  if (!p || typeof p !== 'object') return p;
  const t = tenant(ctx, user.tenantID);
  const out = { ...p };
  if (t && p.builtin !== true && inCatalogue(ctx, 'plugin', p.name)) out.enabled = t.enabled.has(`plugin:${p.name}`);
  if (p.config) out.userConfig = visibleConfig(p.config, st(ctx).userConfig.get(configKey(user, p.name)));
  return out;
}

function marketplaceFor(ctx, user) {
  const t = tenant(ctx, user.tenantID);
  if (!t) return [];
  return grantedItems(ctx, t).map((i) => ({ ...i, enabled: t.enabled.has(`${i.type}:${i.name}`) }));
}

function visibleSkills(ctx, user) {
  return st(ctx).skills.filter(
    (s) => s.scope === 'system' || (s.scope === 'tenant' && s.tenantID === user.tenantID) || (s.scope === 'user' && s.userId === user.id),
  );
}

// The servers a member's tenant runs: the standalone ones it has switched on, and those of
// installed plug-ins.
function serversFor(ctx, user) {
  const t = tenant(ctx, user.tenantID);
  return st(ctx).mcpServers.filter((s) =>
    s.source === 'plugin' ? !!findInstalled(ctx, s.plugin) : !!t && t.enabled.has(`mcp:${s.name}`),
  );
}

const serverRow = ({ fields, plugin, ...s }) => ({ ...s, ...(plugin ? { plugin } : {}), status: 'connected' });

// Switches one catalogue item of a tenant. Answers with an error text, or null when done.
function switchItem(ctx, tenantID, user, type, name, on) {
  const t = tenant(ctx, tenantID);
  if (!t) return [404, 'tenant not found'];
  if (!TYPES.has(type)) return [400, 'unknown type'];
  if (!grantedItems(ctx, t).some((i) => i.type === type && i.name === name)) return [404, '市场中没有该项目'];
  if (type === 'plugin' && on && !findInstalled(ctx, name)) {
    // Switching on a plug-in that is not installed installs it, which only the
    // super-administrator may do.
    if (user.role !== 'super-admin') return [403, 'forbidden'];
    const avail = st(ctx).available.find((a) => a.record.name === name);
    const item = st(ctx).catalogue.find((i) => i.type === 'plugin' && i.name === name);
    installedList(ctx).push(structuredClone(avail ? avail.record : { name, displayName: item.displayName, description: item.description, version: item.version, builtin: false, enabled: true }));
  }
  if (on) t.enabled.add(`${type}:${name}`);
  else t.enabled.delete(`${type}:${name}`);
  publishToTenant(ctx, tenantID, type === 'mcp' ? 'mcp.status' : 'plugin.changed', type === 'mcp' ? { name, status: on ? 'connected' : 'disabled' } : { name });
  return null;
}

function register(router, ctx) {
  ctx.pluginView = (p, user) => pluginView(ctx, p, user);
  ctx.switchItem = (tenantID, user, type, name, on) => switchItem(ctx, tenantID, user, type, name, on);

  router.get('/marketplace', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (who) sendJson(res, 200, { items: marketplaceFor(ctx, who.user) });
  });

  for (const action of ['enable', 'disable']) {
    router.post(`/marketplace/:type/:name/${action}`, (req, res, { url, params }) => {
      const who = gate(ctx, req, res, url, 'admin');
      if (!who) return;
      const err = switchItem(ctx, who.user.tenantID, who.user, params.type, params.name, action === 'enable');
      if (err) return sendError(res, err[0], err[1]);
      sendJson(res, 200, { ok: true });
    });
  }

  router.get('/skill', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (who) sendJson(res, 200, { skills: visibleSkills(ctx, who.user).map(({ name, description, scope }) => ({ name, description, scope })) });
  });

  router.get('/skill/:name/files', (req, res, { url, params }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const skill = visibleSkills(ctx, who.user).find((s) => s.name === params.name);
    if (!skill) return sendError(res, 404, 'skill not found');
    sendJson(res, 200, { description: skill.description, files: skill.files });
  });

  router.get('/admin/mcp', (req, res, { url }) => {
    if (gate(ctx, req, res, url, 'super')) sendJson(res, 200, { servers: st(ctx).mcpServers.map(serverRow) });
  });

  router.get('/setup/mcp', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (who) sendJson(res, 200, { servers: serversFor(ctx, who.user).map(serverRow) });
  });

  const serverOf = (who, name) =>
    (who.user.role === 'super-admin' ? st(ctx).mcpServers : serversFor(ctx, who.user)).find((s) => s.name === name) || null;

  router.get('/setup/mcp/:name/config', (req, res, { url, params }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const server = serverOf(who, params.name);
    if (!server) return sendError(res, 404, 'MCP server not found');
    const saved = ctx.appState.read(who.user, `mcp-${server.name}`);
    sendJson(res, 200, {
      description: server.description,
      fields: server.fields.map((f) => ({ key: f.key, label: f.label, savedValue: saved[f.key] ? MASK : '' })),
    });
  });

  router.post('/setup/mcp/:name/reconnect', (req, res, { url, params }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const server = serverOf(who, params.name);
    if (!server) return sendError(res, 404, 'MCP server not found');
    ctx.events?.publish({ event: 'mcp.status', data: { name: server.name, status: 'connected' }, userId: who.user.id });
    sendJson(res, 200, { ok: true });
  });

  router.put('/plugin/:name/config', async (req, res, { url, params, body }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const plugin = findInstalled(ctx, params.name);
    if (!plugin || !plugin.config) return sendError(res, 404, 'plugin not found');
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    const k = configKey(who.user, plugin.name);
    const next = { ...(st(ctx).userConfig.get(k) || {}) };
    for (const [key, value] of Object.entries(b)) {
      const field = plugin.config[key];
      if (!field) return sendError(res, 400, `未知配置项：${key}`);
      if (value === null) {
        delete next[key];
        continue;
      }
      if (field.type === 'number' ? typeof value !== 'number' || !Number.isFinite(value) : typeof value !== 'string') {
        return sendError(res, 400, `配置项 ${key} 的值无效`);
      }
      next[key] = value;
    }
    st(ctx).userConfig.set(k, next);
    ctx.events?.publish({ event: 'plugin.changed', data: { name: plugin.name }, userId: who.user.id });
    sendJson(res, 200, { ok: true, userConfig: visibleConfig(plugin.config, next) });
  });

  router.get('/plugin/available', (req, res, { url }) => {
    if (!gate(ctx, req, res, url, 'super')) return;
    sendJson(
      res,
      200,
      st(ctx).available.map(({ record, ...a }) => {
        const got = findInstalled(ctx, record.name);
        return { ...a, installed: !!got, ...(got ? { installedVersion: got.version } : {}) };
      }),
    );
  });

  router.post('/plugin/install', async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url, 'super');
    if (!who) return;
    const b = await body();
    const path = typeof b.path === 'string' ? b.path.trim() : '';
    if (!path) return sendError(res, 400, 'path is required');
    const avail = st(ctx).available.find((a) => a.path === path);
    if (!avail) return sendError(res, 404, `未找到插件：${path}`);
    const list = installedList(ctx);
    const at = list.findIndex((p) => p && p.name === avail.record.name);
    const record = structuredClone(avail.record);
    if (at >= 0) list[at] = { ...list[at], ...record };
    else list.push(record);
    for (const u of ctx.auth.users()) ctx.events?.publish({ event: 'plugin.changed', data: { name: record.name }, userId: u.id });
    sendJson(res, 200, { ok: true, name: record.name });
  });

  router.delete('/plugin/:name', (req, res, { url, params }) => {
    if (!gate(ctx, req, res, url, 'super')) return;
    const list = installedList(ctx);
    const plugin = findInstalled(ctx, params.name);
    if (!plugin) return sendError(res, 404, 'plugin not found');
    if (plugin.builtin === true) return sendError(res, 400, '内置插件不能卸载');
    ctx.state.plugins = list.filter((p) => p !== plugin);
    for (const [k] of st(ctx).userConfig) if (k.endsWith(`\n${plugin.name}`)) st(ctx).userConfig.delete(k);
    for (const u of ctx.auth.users()) ctx.events?.publish({ event: 'plugin.changed', data: { name: plugin.name }, userId: u.id });
    sendJson(res, 200, { ok: true });
  });
}

export { register };
