// The super-administrator's tenant routes. A tenant administrator may only read their own
// tenant and write its three company fields; everything else here is the super-administrator's.
// A new tenant's id is the id of its first administrator (the answer carries both).
//
//   GET|POST /admin/tenants, GET|PUT|DELETE /admin/tenants/<id>, PUT .../balance {amount}
//   GET .../scope {scope}, .../permission {tools, permission}, .../marketplace {items},
//       .../agents {available, tenantAgents}
//   POST .../workspace {path}, POST .../plugin {name}, DELETE .../plugin/<name>
//   PUT .../marketplace {grants}, PATCH .../config {scope?, permission?, agents?}
//   POST .../mcp/<name>/enable|disable

import { sendJson, sendError } from '../http-util.js';
import * as tenancy from '../tenancy.js';
import { TYPES, st, tenant, gate, underBase, isPlainObject, isAdminRole, TENANT_BASE } from '../tenancy.js';

const PROFILE_FIELDS = ['full_name', 'short_name', 'stock_code'];

function row(ctx, base) {
  const t = tenant(ctx, base.id);
  const members = ctx.auth.users().filter((u) => u.tenantID === base.id);
  const sum = (k) => members.reduce((n, u) => n + (Number(u.usage?.[k]) || 0), 0);
  return {
    id: base.id,
    tenantID: base.id,
    name: base.name,
    balance: t.balance,
    memberCount: members.length,
    inputTokens: sum('inputTokens'),
    outputTokens: sum('outputTokens'),
    full_name: t.full_name,
    short_name: t.short_name,
    stock_code: t.stock_code,
  };
}

// The tenant addressed by the path, for the super-administrator (any) or an administrator
// (their own only: anyone else's answers 404, as if it did not exist).
function addressed(ctx, req, res, url, id, level) {
  const who = gate(ctx, req, res, url, level);
  if (!who) return null;
  const base = ctx.auth.tenants().find((t) => t.id === id);
  if (!base || (who.user.role !== 'super-admin' && who.user.tenantID !== id)) {
    sendError(res, 404, 'tenant not found');
    return null;
  }
  return { who, base, t: tenant(ctx, id) };
}

function profileFields(b) {
  const out = {};
  for (const k of PROFILE_FIELDS) {
    if (!(k in b)) continue;
    if (b[k] !== null && typeof b[k] !== 'string') return null;
    out[k] = b[k] === null ? null : b[k].trim() || null;
  }
  return out;
}

function validScope(scope) {
  if (!isPlainObject(scope)) return 'scope must be an object';
  if ('fs.root' in scope && !underBase(scope['fs.root'])) return 'fs.root 必须位于租户目录之下';
  return null;
}

function validRules(ctx, list) {
  if (!Array.isArray(list)) return false;
  const ids = new Set(st(ctx).tools.map((x) => x.id));
  return list.every((r) => isPlainObject(r) && ids.has(r.tool) && (r.action === 'allow' || r.action === 'deny'));
}

function register(router, ctx) {
  router.get('/admin/tenants', (req, res, { url }) => {
    if (gate(ctx, req, res, url, 'super')) sendJson(res, 200, { tenants: ctx.auth.tenants().map((b) => row(ctx, b)) });
  });

  router.post('/admin/tenants', async (req, res, { url, body }) => {
    if (!gate(ctx, req, res, url, 'super')) return;
    const b = await body();
    const username = typeof b.adminUsername === 'string' ? b.adminUsername.trim() : '';
    const password = typeof b.adminPassword === 'string' ? b.adminPassword : '';
    const tenantName = (typeof b.tenantName === 'string' && b.tenantName.trim()) || username;
    if (!username) return sendError(res, 400, '用户名不能为空');
    if (!password) return sendError(res, 400, '密码不能为空');
    if (ctx.auth.findUser((u) => u.username === username)) return sendError(res, 409, '用户名已存在');
    const admin = ctx.auth.createUser({ username, password, role: 'admin', tenantID: null });
    admin.tenantID = admin.id;
    ctx.auth.tenants().push({ id: admin.id, name: tenantName });
    tenant(ctx, admin.id);
    sendJson(res, 200, { adminID: admin.id, tenantID: admin.id, tenantName });
  });

  router.get('/admin/tenants/:id', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'admin');
    if (a) sendJson(res, 200, row(ctx, a.base));
  });

  router.put('/admin/tenants/:id', async (req, res, { url, params, body }) => {
    const a = addressed(ctx, req, res, url, params.id, 'admin');
    if (!a) return;
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    const known = new Set(['name', ...PROFILE_FIELDS]);
    if (Object.keys(b).some((k) => !known.has(k))) return sendError(res, 400, 'unknown field');
    if ('name' in b && a.who.user.role !== 'super-admin') return sendError(res, 403, 'forbidden');
    const fields = profileFields(b);
    if (!fields) return sendError(res, 400, '公司信息必须是文本');
    if ('name' in b) {
      const name = typeof b.name === 'string' ? b.name.trim() : '';
      if (!name) return sendError(res, 400, '租户名称不能为空');
      a.base.name = name;
    }
    Object.assign(a.t, fields);
    sendJson(res, 200, row(ctx, a.base));
  });

  router.delete('/admin/tenants/:id', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    if (a.who.user.tenantID === a.base.id) return sendError(res, 409, '不能删除自己所在的租户');
    const users = ctx.auth.users().filter((u) => u.tenantID === a.base.id);
    // Its administrators go with it; members must be removed first.
    if (users.some((u) => !isAdminRole(u.role))) return sendError(res, 409, '该租户下仍有成员');
    for (const u of users) ctx.auth.removeUser(u.id);
    const list = ctx.auth.tenants();
    list.splice(list.indexOf(a.base), 1);
    st(ctx).tenants.delete(a.base.id);
    sendJson(res, 200, { ok: true });
  });

  router.put('/admin/tenants/:id/balance', async (req, res, { url, params, body }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const b = await body();
    if (typeof b.amount !== 'number' || !Number.isFinite(b.amount) || b.amount === 0) return sendError(res, 400, '金额无效');
    a.t.balance = Math.round((a.t.balance + b.amount) * 100) / 100;
    sendJson(res, 200, { balance: a.t.balance });
  });

  router.get('/admin/tenants/:id/scope', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (a) sendJson(res, 200, { scope: a.t.scope });
  });

  router.get('/admin/tenants/:id/permission', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (a) sendJson(res, 200, { tools: st(ctx).tools, permission: a.t.permission });
  });

  router.get('/admin/tenants/:id/marketplace', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const granted = new Set(a.t.grants.map((g) => `${g.type}:${g.name}`));
    sendJson(res, 200, {
      items: st(ctx).catalogue.map((i) => ({
        type: i.type,
        name: i.name,
        displayName: i.displayName,
        description: i.description,
        granted: granted.has(`${i.type}:${i.name}`),
        enabled: a.t.enabled.has(`${i.type}:${i.name}`),
      })),
    });
  });

  router.get('/admin/tenants/:id/agents', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    sendJson(res, 200, {
      available: st(ctx).agents.map(({ name, native, description }) => ({ name, native, description })),
      tenantAgents: a.t.agents,
    });
  });

  router.post('/admin/tenants/:id/workspace', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const safe = a.base.id.replace(/[^A-Za-z0-9_-]/g, '_');
    sendJson(res, 200, { path: `${TENANT_BASE}/${safe}` });
  });

  router.post('/admin/tenants/:id/plugin', async (req, res, { url, params, body }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const b = await body();
    const name = typeof b.name === 'string' ? b.name : '';
    if (!st(ctx).catalogue.some((i) => i.type === 'plugin' && i.name === name)) return sendError(res, 404, '市场中没有该插件');
    a.t.enabled.add(`plugin:${name}`);
    // A tenant with a grant list must also see what it was given.
    if (a.t.grants.length && !a.t.grants.some((g) => g.type === 'plugin' && g.name === name)) a.t.grants.push({ type: 'plugin', name });
    tenancy.publishToTenant(ctx, a.base.id, 'plugin.changed', { name });
    sendJson(res, 200, { ok: true });
  });

  router.delete('/admin/tenants/:id/plugin/:name', (req, res, { url, params }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    a.t.enabled.delete(`plugin:${params.name}`);
    tenancy.publishToTenant(ctx, a.base.id, 'plugin.changed', { name: params.name });
    sendJson(res, 200, { ok: true });
  });

  router.put('/admin/tenants/:id/marketplace', async (req, res, { url, params, body }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const b = await body();
    const grants = b.grants;
    const known = (g) => isPlainObject(g) && TYPES.has(g.type) && st(ctx).catalogue.some((i) => i.type === g.type && i.name === g.name);
    if (!Array.isArray(grants) || !grants.every(known)) return sendError(res, 400, 'grants must name catalogue items');
    const seen = new Set();
    a.t.grants = grants.filter((g) => !seen.has(`${g.type}:${g.name}`) && seen.add(`${g.type}:${g.name}`)).map(({ type, name }) => ({ type, name }));
    tenancy.publishToTenant(ctx, a.base.id, 'plugin.changed', {});
    sendJson(res, 200, { ok: true });
  });

  router.patch('/admin/tenants/:id/config', async (req, res, { url, params, body }) => {
    const a = addressed(ctx, req, res, url, params.id, 'super');
    if (!a) return;
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    if ('scope' in b) {
      const err = validScope(b.scope);
      if (err) return sendError(res, 400, err);
    }
    if ('permission' in b && !validRules(ctx, b.permission)) return sendError(res, 400, 'permission must be a list of {tool, action}');
    if ('agents' in b) {
      const names = new Set(st(ctx).agents.map((x) => x.name));
      if (b.agents !== null && (!Array.isArray(b.agents) || !b.agents.every((n) => names.has(n)))) return sendError(res, 400, 'agents must be null or agent names');
    }
    if ('scope' in b) a.t.scope = b.scope;
    if ('permission' in b) a.t.permission = b.permission.map(({ tool, action }) => ({ tool, action }));
    if ('agents' in b) a.t.agents = b.agents === null ? null : [...new Set(b.agents)];
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  tenancy.reset(ctx);
}

export { register, reset };
