// A tenant administrator's member routes, always within the caller's own tenant (another
// tenant's member answers 404) and on members whose role is not above the caller's, never on
// himself (403): members, passwords, channel bindings, profiles bounded by the
// tenant, workspaces and pushed credentials; the member mail and contact card APIs; the
// tenant's organisations. Also the read-only setup answers the member views use.
//
//   GET|POST /admin/members, DELETE /admin/users/<id>, PUT /admin/users/<id>/password
//   GET|PUT|DELETE /admin/users/<id>/channel-binding   (DELETE takes a JSON body)
//   GET|PUT /admin/users/<id>/profile, POST .../workspace, PUT .../credential/<appId>
//   GET|PUT /admin/users/<id>/contact, GET|PUT /plugin/email/api/member/<id>/email
//   /plugin/contact/api/organizations[/<id>[/members]]
//   GET /setup {maxIterations, instructions, tools, tenantPermission}, GET /setup/agents {agents}

import crypto from 'node:crypto';
import { sendJson, sendError } from '../http-util.js';
import { st, tenant, gate, memberOf, managedMember, isGranted, toolBoundary, tenantAgents, newId, underBase, isPlainObject, isAdminRole, TENANT_BASE } from '../tenancy.js';

const CHANNELS = new Set(['email', 'wecom', 'web']);
const CONTACT_FIELDS = ['display_name', 'phone', 'email', 'company', 'title'];
const EMPTY_PROFILE = () => ({ scope: {}, marketplace: { plugins: [], mcps: [], skills: [] }, agents: [], permission: [], skills: [] });
const MARKET_TYPES = { plugins: 'plugin', mcps: 'mcp', skills: 'skill' };

function profileOf(ctx, id) {
  return { ...EMPTY_PROFILE(), ...(st(ctx).profiles.get(id) || {}) };
}

function tenantRoot(t, tenantID) {
  const root = t.scope['fs.root'];
  return typeof root === 'string' && underBase(root) ? root : `${TENANT_BASE}/${tenantID.replace(/[^A-Za-z0-9_-]/g, '_')}`;
}

const isNames = (v) => Array.isArray(v) && v.every((n) => typeof n === 'string');

// Why a profile body reaches past the tenant, or null when it stays inside.
function outsideTenant(ctx, t, tenantID, b) {
  if ('scope' in b) {
    if (!isPlainObject(b.scope)) return 'scope must be an object';
    const root = b.scope['fs.root'];
    if (root !== undefined && root !== '' && !(typeof root === 'string' && (root === tenantRoot(t, tenantID) || underBase(root, tenantRoot(t, tenantID))))) {
      return 'fs.root 超出租户范围';
    }
  }
  if ('marketplace' in b) {
    if (!isPlainObject(b.marketplace)) return 'marketplace must be an object';
    for (const [key, type] of Object.entries(MARKET_TYPES)) {
      const list = b.marketplace[key];
      if (list === undefined) continue;
      if (!isNames(list)) return `marketplace.${key} must be a list of names`;
      const out = list.find((n) => !isGranted(ctx, t, type, n));
      if (out !== undefined) return `租户未授权：${out}`;
    }
  }
  if ('agents' in b) {
    if (!isNames(b.agents)) return 'agents must be a list of names';
    const allowed = new Set(tenantAgents(ctx, t).map((a) => a.name));
    const out = b.agents.find((n) => !allowed.has(n));
    if (out !== undefined) return `租户不可使用该 Agent：${out}`;
  }
  if ('permission' in b) {
    if (!Array.isArray(b.permission)) return 'permission must be a list';
    const boundary = toolBoundary(ctx, t);
    const known = new Set(st(ctx).tools.map((x) => x.id));
    for (const r of b.permission) {
      if (!isPlainObject(r) || !known.has(r.tool) || (r.action !== 'allow' && r.action !== 'deny')) return 'invalid permission rule';
      if (r.action === 'allow' && !boundary.has(r.tool)) return `工具超出租户范围：${r.tool}`;
    }
  }
  if ('skills' in b && !isNames(b.skills)) return 'skills must be a list of names';
  return null;
}

function mailView(account) {
  if (!account) return null;
  const { pass, ...rest } = account;
  return { ...rest, hasPassword: !!pass };
}

function validPort(v) {
  return Number.isInteger(v) && v > 0 && v < 65536;
}

function orgSummary(o) {
  return { id: o.id, name: o.name, description: o.description, memberCount: o.members.length };
}

function register(router, ctx) {
  // The member addressed by the path, for an administrator of the same tenant who may manage
  // him (tenancy.js managedMember).
  const target = (req, res, url, id) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return null;
    const member = managedMember(ctx, res, who, id);
    return member ? { who, member, t: tenant(ctx, who.user.tenantID) } : null;
  };

  router.get('/setup', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const t = tenant(ctx, who.user.tenantID);
    const general = (t && t.general) || { maxIterations: 100, instructions: [] };
    sendJson(res, 200, { ...structuredClone(general), tools: st(ctx).tools, tenantPermission: t ? t.permission : [] });
  });

  router.get('/setup/agents', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const t = tenant(ctx, who.user.tenantID);
    sendJson(res, 200, { agents: t ? tenantAgents(ctx, t) : [] });
  });

  router.get('/admin/members', (req, res, { url }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return;
    const members = ctx.auth.users().filter((u) => u.tenantID === who.user.tenantID);
    sendJson(res, 200, { members: members.map((u) => ({ id: u.id, username: u.username, role: u.role, name: st(ctx).contacts.get(u.id)?.display_name || null })) });
  });

  router.post('/admin/members', async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return;
    const b = await body();
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    if (!username) return sendError(res, 400, '用户名不能为空');
    if (!password) return sendError(res, 400, '密码不能为空');
    if (ctx.auth.findUser((u) => u.username === username)) return sendError(res, 409, '用户名已存在');
    // Tenant and role come from the caller, never from the body.
    const user = ctx.auth.createUser({ username, password, role: 'user', tenantID: who.user.tenantID });
    sendJson(res, 200, { id: user.id, username: user.username, role: user.role });
  });

  router.delete('/admin/users/:id', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    if (isAdminRole(a.member.role)) {
      const admins = ctx.auth.users().filter((u) => u.tenantID === a.member.tenantID && isAdminRole(u.role));
      if (admins.length <= 1) return sendError(res, 409, '不能移除最后一位管理员');
    }
    ctx.auth.removeUser(a.member.id);
    const s = st(ctx);
    s.profiles.delete(a.member.id);
    s.bindings = s.bindings.filter((x) => x.userId !== a.member.id);
    s.mail.delete(a.member.id);
    s.contacts.delete(a.member.id);
    for (const o of s.organizations) o.members = o.members.filter((m) => m.member_id !== a.member.id);
    sendJson(res, 200, { ok: true });
  });

  router.put('/admin/users/:id/password', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const password = crypto.randomBytes(9).toString('base64url');
    ctx.auth.setPassword(a.member, password);
    // Shown once to the administrator: no cache may keep it, and it is never logged.
    const text = Buffer.from(JSON.stringify({ password }));
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': text.length, 'Cache-Control': 'no-store' });
    res.end(text);
  });

  router.get('/admin/users/:id/channel-binding', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const bindings = st(ctx).bindings.filter((x) => x.userId === a.member.id).map(({ channel, externalID }) => ({ channel, externalID }));
    sendJson(res, 200, { bindings });
  });

  const bindingBody = async (body, res) => {
    const b = await body();
    const channel = b.channel;
    const externalID = typeof b.externalID === 'string' ? b.externalID.trim() : '';
    if (!CHANNELS.has(channel)) return sendError(res, 400, 'unknown channel'), null;
    if (!externalID) return sendError(res, 400, 'External ID is required'), null;
    return { channel, externalID };
  };

  router.put('/admin/users/:id/channel-binding', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const b = await bindingBody(body, res);
    if (!b) return;
    const s = st(ctx);
    const taken = s.bindings.find((x) => x.tenantID === a.member.tenantID && x.channel === b.channel && x.externalID === b.externalID);
    if (taken && taken.userId !== a.member.id) return sendError(res, 409, '该外部ID已绑定其他成员');
    if (!taken) s.bindings.push({ tenantID: a.member.tenantID, userId: a.member.id, ...b });
    sendJson(res, 200, { ok: true });
  });

  router.delete('/admin/users/:id/channel-binding', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const b = await bindingBody(body, res);
    if (!b) return;
    const s = st(ctx);
    const before = s.bindings.length;
    s.bindings = s.bindings.filter((x) => !(x.userId === a.member.id && x.channel === b.channel && x.externalID === b.externalID));
    if (s.bindings.length === before) return sendError(res, 404, 'binding not found');
    sendJson(res, 200, { ok: true });
  });

  router.get('/admin/users/:id/profile', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (a) sendJson(res, 200, { profile: profileOf(ctx, a.member.id) });
  });

  router.put('/admin/users/:id/profile', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    const err = outsideTenant(ctx, a.t, a.member.tenantID, b);
    if (err) return sendError(res, 400, err);
    // Fields the body leaves out keep their stored value.
    const next = profileOf(ctx, a.member.id);
    for (const k of ['scope', 'agents', 'permission', 'skills']) if (k in b) next[k] = structuredClone(b[k]);
    if ('marketplace' in b) next.marketplace = { ...next.marketplace, ...structuredClone(b.marketplace) };
    st(ctx).profiles.set(a.member.id, next);
    sendJson(res, 200, { profile: next });
  });

  router.post('/admin/users/:id/workspace', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    sendJson(res, 200, { path: `${tenantRoot(a.t, a.member.tenantID)}/${a.member.username.replace(/[^A-Za-z0-9_-]/g, '_')}` });
  });

  router.put('/admin/users/:id/credential/:appId', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    if (!/^(plugin|mcp)-./.test(params.appId)) return sendError(res, 400, 'credentials belong to a plug-in or an MCP server');
    const b = await body();
    const entries = isPlainObject(b) ? Object.entries(b) : [];
    if (entries.length !== 1 || typeof entries[0][1] !== 'string' || !entries[0][1]) return sendError(res, 400, 'one key and its value');
    if (!ctx.appState.mergeInto(a.member, params.appId, b)) return sendError(res, 413, 'too many keys');
    sendJson(res, 200, { ok: true });
  });

  router.get('/admin/users/:id/contact', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (a) sendJson(res, 200, { contact: st(ctx).contacts.get(a.member.id) || {} });
  });

  router.put('/admin/users/:id/contact', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    const next = { ...(st(ctx).contacts.get(a.member.id) || {}) };
    // An empty text clears the field; a field left out keeps its value.
    for (const k of CONTACT_FIELDS) {
      if (!(k in b)) continue;
      if (typeof b[k] !== 'string') return sendError(res, 400, `${k} must be text`);
      if (b[k].trim() === '') delete next[k];
      else next[k] = b[k].trim();
    }
    st(ctx).contacts.set(a.member.id, next);
    sendJson(res, 200, { contact: next });
  });

  router.get('/plugin/email/api/member/:id/email', (req, res, { url, params }) => {
    const a = target(req, res, url, params.id);
    if (a) sendJson(res, 200, { data: mailView(st(ctx).mail.get(a.member.id)) });
  });

  router.put('/plugin/email/api/member/:id/email', async (req, res, { url, params, body }) => {
    const a = target(req, res, url, params.id);
    if (!a) return;
    const b = await body();
    if (!isPlainObject(b)) return sendError(res, 400, 'body must be an object');
    for (const k of ['imapPort', 'smtpPort']) if (k in b && !validPort(b[k])) return sendError(res, 400, `${k} 无效`);
    for (const k of ['label', 'user', 'pass', 'imapHost', 'smtpHost']) if (k in b && typeof b[k] !== 'string') return sendError(res, 400, `${k} must be text`);
    const prev = st(ctx).mail.get(a.member.id) || { imap: {}, smtp: {} };
    // The flat body names no address: an account keeps its own, a new one takes the login.
    const next = {
      ...prev,
      imap: { ...prev.imap },
      smtp: { ...prev.smtp },
    };
    if ('label' in b) next.label = b.label;
    if ('user' in b) next.user = b.user;
    if (!next.address && next.user) next.address = next.user;
    if (typeof b.pass === 'string' && b.pass) next.pass = b.pass;
    if ('imapHost' in b) next.imap.host = b.imapHost;
    if ('imapPort' in b) next.imap.port = b.imapPort;
    if ('smtpHost' in b) next.smtp.host = b.smtpHost;
    if ('smtpPort' in b) next.smtp.port = b.smtpPort;
    if ('enabled' in b) next.enabled = b.enabled !== false;
    st(ctx).mail.set(a.member.id, next);
    sendJson(res, 200, { data: mailView(next) });
  });

  // Organisations of the caller's tenant: anyone reads, administrators write.
  const orgList = (who) => st(ctx).organizations.filter((o) => o.tenantID === who.user.tenantID);
  const org = (req, res, url, id, level) => {
    const who = gate(ctx, req, res, url, level);
    if (!who) return null;
    const o = orgList(who).find((x) => x.id === id);
    if (!o) return sendError(res, 404, '组织不存在'), null;
    return { who, o };
  };
  const orgFields = (b, res, { partial }) => {
    const name = typeof b.name === 'string' ? b.name.trim() : '';
    if (!name && !(partial && !('name' in b))) return sendError(res, 400, '名称不能为空'), null;
    const out = {};
    if (name) out.name = name;
    if ('description' in b) {
      if (b.description !== null && typeof b.description !== 'string') return sendError(res, 400, 'description must be text'), null;
      out.description = b.description === null ? null : b.description.trim() || null;
    }
    return out;
  };

  router.get('/plugin/contact/api/organizations', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (who) sendJson(res, 200, { organizations: orgList(who).map(orgSummary) });
  });

  router.post('/plugin/contact/api/organizations', async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return;
    const fields = orgFields(await body(), res, { partial: false });
    if (!fields) return;
    const o = { id: newId(ctx, 'org'), tenantID: who.user.tenantID, description: null, ...fields, members: [] };
    st(ctx).organizations.push(o);
    sendJson(res, 200, { organization: orgSummary(o) });
  });

  router.get('/plugin/contact/api/organizations/:id', (req, res, { url, params }) => {
    const a = org(req, res, url, params.id, 'user');
    if (a) sendJson(res, 200, { organization: { ...orgSummary(a.o), members: a.o.members } });
  });

  router.put('/plugin/contact/api/organizations/:id', async (req, res, { url, params, body }) => {
    const a = org(req, res, url, params.id, 'admin');
    if (!a) return;
    const fields = orgFields(await body(), res, { partial: true });
    if (!fields) return;
    Object.assign(a.o, fields);
    sendJson(res, 200, { organization: orgSummary(a.o) });
  });

  router.delete('/plugin/contact/api/organizations/:id', (req, res, { url, params }) => {
    const a = org(req, res, url, params.id, 'admin');
    if (!a) return;
    // Its memberships go with it.
    st(ctx).organizations = st(ctx).organizations.filter((o) => o !== a.o);
    sendJson(res, 200, { ok: true });
  });

  router.post('/plugin/contact/api/organizations/:id/members', async (req, res, { url, params, body }) => {
    const a = org(req, res, url, params.id, 'admin');
    if (!a) return;
    const b = await body();
    const member = typeof b.member_id === 'string' ? memberOf(ctx, res, a.who, b.member_id) : (sendError(res, 400, 'member_id is required'), null);
    if (!member) return;
    if (a.o.members.some((m) => m.member_id === member.id)) return sendError(res, 409, '该成员已在组织中');
    const contact = st(ctx).contacts.get(member.id);
    a.o.members.push({ member_id: member.id, contact_id: `c-${member.id}`, name: contact?.display_name || member.username, role: contact?.title || null });
    sendJson(res, 200, { ok: true });
  });

  router.delete('/plugin/contact/api/organizations/:id/members', async (req, res, { url, params, body }) => {
    const a = org(req, res, url, params.id, 'admin');
    if (!a) return;
    const b = await body();
    const key = typeof b.member_id === 'string' ? b.member_id : '';
    const at = a.o.members.findIndex((m) => key && (m.member_id === key || m.contact_id === key));
    if (at < 0) return sendError(res, 404, '成员不在组织中');
    a.o.members.splice(at, 1);
    sendJson(res, 200, { ok: true });
  });
}

export { register };
