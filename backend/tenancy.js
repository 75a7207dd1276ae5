// What the app center and the administration routes share: each tenant's balance, company
// profile, scope, tool rules, agents and marketplace switches, the catalogue, skills, MCP
// servers, and the role checks every one of those routes makes. Kept in ctx.state.tenancy,
// seeded from seed/admin.js at every reset (by routes/admin.js).

import * as seed from './seed/admin.js';
import { sendError } from './http-util.js';

// What a saved secret reads as, everywhere it is answered.
const MASK = '********';
const TYPES = new Set(['plugin', 'skill', 'mcp']);

function reset(ctx) {
  const copy = (v) => structuredClone(v);
  ctx.state.tenancy = {
    tenants: new Map(Object.entries(copy(seed.TENANTS)).map(([id, t]) => [id, { ...t, enabled: new Set(t.enabled) }])),
    catalogue: copy(seed.CATALOGUE),
    available: copy(seed.AVAILABLE),
    skills: copy(seed.SKILLS),
    mcpServers: copy(seed.MCP_SERVERS),
    tools: copy(seed.TOOLS),
    agents: copy(seed.AGENTS),
    userConfig: new Map(),
    profiles: new Map(Object.entries(copy(seed.PROFILES))),
    bindings: copy(seed.BINDINGS),
    mail: new Map(Object.entries(copy(seed.MAIL))),
    contacts: new Map(Object.entries(copy(seed.CONTACTS))),
    organizations: copy(seed.ORGANIZATIONS),
    nextId: 1,
  };
}

function st(ctx) {
  return ctx.state.tenancy;
}

// The record of a tenant the accounts know, made empty on first use (a tenant created by the
// super-administrator, or the first-run tenant).
function tenant(ctx, id) {
  const s = st(ctx);
  if (!ctx.auth.tenants().some((t) => t.id === id)) return null;
  if (!s.tenants.has(id)) {
    s.tenants.set(id, { balance: 0, full_name: null, short_name: null, stock_code: null, scope: {}, permission: [], agents: null, grants: [], enabled: new Set() });
  }
  return s.tenants.get(id);
}

const isAdminRole = (role) => role === 'admin' || role === 'super-admin';

// Signed in (401 otherwise) with at least `level`: "user", "admin" or "super" (403 otherwise).
function gate(ctx, req, res, url, level = 'user') {
  const who = ctx.auth.requireUser(req, res, url);
  if (!who) return null;
  const role = who.user.role;
  const ok = level === 'user' || (level === 'admin' && isAdminRole(role)) || (level === 'super' && role === 'super-admin');
  if (!ok) {
    sendError(res, 403, 'forbidden');
    return null;
  }
  return who;
}

// A member of the caller's own tenant by id; 404 (answered) for anyone else's.
function memberOf(ctx, res, who, id) {
  const user = ctx.auth.findUser((u) => u.id === id && u.tenantID === who.user.tenantID);
  if (!user) sendError(res, 404, 'member not found');
  return user;
}

const ROLE_RANK = { user: 0, admin: 1, 'super-admin': 2 };
const rankOf = (role) => ROLE_RANK[role] || 0;

// A member the caller may manage: of his own tenant (404 otherwise), not himself and not of a
// role above his (403, answered). A tenant administrator who could reset the
// super-administrator's password would become him.
function managedMember(ctx, res, who, id) {
  const user = memberOf(ctx, res, who, id);
  if (!user) return null;
  if (user.id === who.user.id) {
    sendError(res, 403, '不能管理自己的账户');
    return null;
  }
  if (rankOf(user.role) > rankOf(who.user.role)) {
    sendError(res, 403, '无权管理该成员');
    return null;
  }
  return user;
}

// Items of the catalogue the tenant may see: its grant list, or everything while it is empty.
function grantedItems(ctx, t) {
  const items = st(ctx).catalogue;
  if (!t.grants.length) return items;
  const granted = new Set(t.grants.map((g) => `${g.type}:${g.name}`));
  return items.filter((i) => granted.has(`${i.type}:${i.name}`));
}

function isGranted(ctx, t, type, name) {
  return grantedItems(ctx, t).some((i) => i.type === type && i.name === name);
}

// The tools the tenant's members may be given: the allow rules, or every tool when it has none.
function toolBoundary(ctx, t) {
  const allowed = t.permission.filter((r) => r.action === 'allow').map((r) => r.tool);
  return allowed.length ? new Set(allowed) : new Set(st(ctx).tools.map((x) => x.id));
}

const NATIVE_FIELDS = ['description', 'mode', 'model', 'prompt', 'skills', 'permission'];

// A built-in agent as the tenant sees it: its defaults with the tenant's overrides on top, and
// the defaults beside, so that an editor can tell an override from the product's value.
function nativeView(agent, override) {
  const defaults = {};
  for (const k of NATIVE_FIELDS) defaults[k] = structuredClone(agent[k] ?? (k === 'skills' || k === 'permission' ? [] : ''));
  return { name: agent.name, native: true, ...structuredClone(defaults), ...structuredClone(override || {}), defaults };
}

// The tenant's agents: the built-in ones it may use (with its overrides), then its custom
// agents (the catalogue's until the tenant saves a list of its own).
function tenantAgents(ctx, t) {
  const all = st(ctx).agents;
  const offered = t.agents === null || t.agents === undefined ? all : all.filter((a) => t.agents.includes(a.name));
  const overrides = t.agentOverrides || {};
  const natives = offered.filter((a) => a.native).map((a) => nativeView(a, overrides[a.name]));
  const custom = Array.isArray(t.customAgents) ? t.customAgents : offered.filter((a) => !a.native);
  return [...natives, ...structuredClone(custom)];
}

// Publishes one event on the session streams of every member of a tenant.
function publishToTenant(ctx, tenantID, event, data) {
  for (const u of ctx.auth.users()) if (u.tenantID === tenantID) ctx.events?.publish({ event, data, userId: u.id });
}

function newId(ctx, prefix) {
  return `${prefix}-${Date.now().toString(36)}-${st(ctx).nextId++}`;
}

// A folder below the tenants' base folder: absolute, without dot segments or doubled slashes.
function underBase(path, base = seed.TENANT_BASE) {
  if (typeof path !== 'string' || !path.startsWith(base + '/')) return false;
  const rest = path.slice(base.length + 1);
  return rest.split('/').every((seg) => seg && seg !== '.' && seg !== '..' && !seg.includes('\\') && !/[\0-\x1f]/.test(seg));
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export {
  MASK,
  TYPES,
  reset,
  st,
  tenant,
  gate,
  memberOf,
  managedMember,
  grantedItems,
  isGranted,
  toolBoundary,
  tenantAgents,
  publishToTenant,
  newId,
  underBase,
  isPlainObject,
  isAdminRole,
};
export const TENANT_BASE = seed.TENANT_BASE;
