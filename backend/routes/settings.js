// The settings service: the tenant's general agent settings, the model provider (the
// super-administrator's), the tenant's agents, the mail accounts of the tenant and of each
// member, the read-only mailboxes behind them, and the messaging channel. Every role rule is
// checked here, on every request; saved secrets are never answered, only whether one is set.
//
//   PATCH /setup                     {maxIterations?, instructions?}        (every member)
//   GET|PUT /setup/provider          super-administrator; the key is write-only (hasApiKey)
//   PUT /setup/agents                {agents} -> {agents}                   (administrators)
//   GET|POST /channel/emails-config, PUT|DELETE /channel/emails-config/<id> (administrators)
//   GET|POST /user/emails, PUT|DELETE /user/emails/<id>                   (the member's own, at most one)
//   GET /user/available-emails, GET /user/mailbox, GET /user/mailbox/<uid>
//   GET|PUT /channel/wecom/config                                          (administrators)
//
// Test controls:
//   POST /__test/settings/tools        [{id, category?}]: replace the agent tools
//   POST /__test/settings/sync-status  {usage, quota, usagePercent} or null: what /sync/status answers
//   POST /__test/settings/mailbox      {accountId?, messages}: what one mailbox (or, without an id,
//                                      every mailbox) answers; without messages, the canned ones

import { sendJson, sendError } from '../http-util.js';
import { st, tenant, gate, isAdminRole, isPlainObject, tenantAgents } from '../tenancy.js';

const PROVIDER_ID = 'deepseek';
const PROVIDER_MODELS = ['deepseek-chat', 'deepseek-reasoner'];
const PROVIDER_BASE = 'https://api.deepseek.com';
const MODES = new Set(['primary', 'subagent']);
const ACTIONS = new Set(['allow', 'deny']);
const AES_KEY_LENGTH = 43;

const DAY = 24 * 3600 * 1000;

// The canned inbox, newest first, times relative to now: a hostile subject and body, a message
// without subject or sender, attachments of 0 and 1536 bytes, more than one page of messages.
function cannedMessages(now = Date.now()) {
  const list = [
    {
      uid: 'm-1',
      from: { name: '<img src=x onerror="window.__pwned=1">攻击者', address: 'evil@example.com' },
      to: [{ name: 'Alice', address: 'alice@alpha.example' }, { address: 'team@alpha.example' }],
      subject: '<b onmouseover="window.__pwned=1">季度报告</b>',
      date: new Date(now - 5 * 60 * 1000).toISOString(),
      seen: false,
      text: '<script>window.__pwned=1</script>\n请查收附件。',
      attachments: [
        { filename: 'empty<i>.txt', size: 0, contentType: 'text/plain' },
        { filename: 'report.pdf', size: 1536, contentType: 'application/pdf' },
        { filename: 'photo.png', size: 2 * 1024 * 1024, contentType: 'image/png' },
      ],
    },
    { uid: 'm-2', from: { address: 'noreply@alpha.example' }, subject: '', date: new Date(now - 3 * DAY).toISOString(), seen: true, text: '', attachments: [] },
    { uid: 'm-3', subject: '没有发件人', date: new Date(now - 4 * DAY).toISOString(), seen: true, text: '正文', attachments: [] },
  ];
  for (let i = 4; i <= 36; i++) {
    list.push({
      uid: `m-${i}`,
      from: { name: `同事 ${i}`, address: `colleague${i}@alpha.example` },
      subject: `周报 ${i}`,
      date: new Date(now - i * DAY).toISOString(),
      seen: i % 3 !== 0,
      text: `第 ${i} 封邮件的正文。`,
      attachments: i % 5 === 0 ? [{ filename: `table-${i}.xlsx`, size: 20480, contentType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }] : [],
    });
  }
  return list;
}

function reset(ctx) {
  ctx.state.settings = {
    provider: { apiKey: null, baseURL: '', defaultModel: PROVIDER_MODELS[0] },
    // tenant id -> [account]; member id -> [account]; tenant id -> channel config
    tenantMail: new Map([
      [
        't-alpha',
        [
          {
            id: 'support',
            label: '客服邮箱',
            user: 'support@alpha.example',
            pass: 'support-secret',
            enabled: true,
            autoCreateSession: true,
            imap: { host: 'imap.alpha.example', port: 993 },
            smtp: { host: 'smtp.alpha.example', port: 465, from: 'Alpha 客服' },
            allowMembers: 'all',
          },
        ],
      ],
    ]),
    userMail: new Map([
      [
        'u-alice',
        [
          {
            id: 'alice-work',
            label: '工作邮箱',
            user: 'alice@alpha.example',
            pass: 'alice-mail-secret',
            enabled: true,
            autoCreateSession: false,
            imap: { host: 'imap.alpha.example', port: 993 },
            smtp: { host: 'smtp.alpha.example', port: 465, from: 'Alice' },
          },
        ],
      ],
    ]),
    wecom: new Map(),
    messages: null,
    // Made once per reset, so that a message keeps its time between requests.
    canned: cannedMessages(),
  };
  ctx.state.syncStatusOverride = null;
}

const S = (ctx) => ctx.state.settings;

// --- validation helpers -----------------------------------------------------------------------

const isText = (v) => typeof v === 'string';
const isNames = (v) => Array.isArray(v) && v.every(isText);
const validPort = (v) => Number.isInteger(v) && v > 0 && v < 65536;

function fail(status, message) {
  return Object.assign(new Error(message), { status });
}

// --- mail accounts ------------------------------------------------------------------------------

function accountView(a) {
  const { pass, ...rest } = a;
  return { ...structuredClone(rest), hasPassword: !!pass };
}

// A new or changed account from a request body; `old` is the stored account when it exists.
// A stored password follows the account only while its login and servers stay the same:
// otherwise it would be sent to a server it was never meant for.
function accountFrom(b, old, { tenantAccount }) {
  if (!isPlainObject(b)) throw fail(400, 'invalid body');
  const label = isText(b.label) ? b.label.trim() : '';
  const user = isText(b.user) ? b.user.trim() : '';
  if (!label || !user) throw fail(400, '标签和账户为必填项');
  const imap = isPlainObject(b.imap) ? b.imap : {};
  const smtp = isPlainObject(b.smtp) ? b.smtp : {};
  if (!isText(imap.host) || !imap.host.trim() || !isText(smtp.host) || !smtp.host.trim()) throw fail(400, 'IMAP 和 SMTP 服务器为必填项');
  if (!validPort(imap.port) || !validPort(smtp.port)) throw fail(400, '端口无效');
  if (b.pass !== undefined && (!isText(b.pass) || !b.pass)) throw fail(400, 'invalid password');
  const next = {
    id: old ? old.id : b.id,
    label,
    user,
    pass: b.pass !== undefined ? b.pass : old ? old.pass : null,
    enabled: b.enabled !== false,
    autoCreateSession: b.autoCreateSession !== false,
    imap: { host: imap.host.trim(), port: imap.port },
    smtp: { host: smtp.host.trim(), port: smtp.port, from: isText(smtp.from) ? smtp.from.trim() : '' },
  };
  if (!next.pass) throw fail(400, '新邮箱密码为必填项');
  if (old && b.pass === undefined) {
    const moved = old.user !== next.user || old.imap.host !== next.imap.host || old.imap.port !== next.imap.port || old.smtp.host !== next.smtp.host || old.smtp.port !== next.smtp.port;
    if (moved) throw fail(400, '账户或服务器已更改，请重新输入密码');
  }
  if (tenantAccount) {
    // The body says "all" or leaves the key out, which opens the account to administrators
    // only: a save without the key takes back an earlier "all".
    if (b.allowMembers !== undefined && b.allowMembers !== 'all') throw fail(400, 'allowMembers must be "all" or left out');
    if (b.allowMembers === 'all') next.allowMembers = 'all';
  }
  return next;
}

const ID_RULE = /^[a-z0-9][a-z0-9-]{0,63}$/;

// The routes of one account list: `listOf(who)` the caller's list (null: refused, answered).
function accountRoutes(router, ctx, base, { level, listOf, tenantAccount, limit }) {
  const open = (req, res, url) => {
    const who = gate(ctx, req, res, url, level);
    if (!who) return null;
    return { who, list: listOf(who, true) };
  };
  const answer = (res, fn) => {
    try {
      fn();
    } catch (err) {
      sendError(res, err.status || 500, err.message);
    }
  };
  router.get(base, (req, res, { url }) => {
    const a = open(req, res, url);
    if (a) sendJson(res, 200, a.list.map(accountView));
  });
  router.post(base, async (req, res, { url, body }) => {
    const a = open(req, res, url);
    if (!a) return;
    const b = await body();
    answer(res, () => {
      if (limit && a.list.length >= limit) throw fail(409, '每位成员只能配置一个个人邮箱');
      if (!isText(b.id) || !ID_RULE.test(b.id)) throw fail(400, 'invalid id');
      if (a.list.some((x) => x.id === b.id)) throw fail(409, '邮箱 ID 已存在');
      const account = accountFrom(b, null, { tenantAccount });
      a.list.push(account);
      sendJson(res, 200, accountView(account));
    });
  });
  router.put(`${base}/:id`, async (req, res, { url, params, body }) => {
    const a = open(req, res, url);
    if (!a) return;
    const b = await body();
    answer(res, () => {
      const i = a.list.findIndex((x) => x.id === params.id);
      if (i < 0) throw fail(404, 'account not found');
      const account = accountFrom(b, a.list[i], { tenantAccount });
      a.list[i] = account;
      sendJson(res, 200, accountView(account));
    });
  });
  router.delete(`${base}/:id`, (req, res, { url, params }) => {
    const a = open(req, res, url);
    if (!a) return;
    const i = a.list.findIndex((x) => x.id === params.id);
    if (i < 0) return sendError(res, 404, 'account not found');
    a.list.splice(i, 1);
    sendJson(res, 200, { ok: true });
  });
}

function listIn(map, key) {
  if (!map.has(key)) map.set(key, []);
  return map.get(key);
}

// The mailboxes the caller may read right now: their own, and the tenant's that are open to
// every member (all of the tenant's for an administrator).
function readable(ctx, user) {
  const s = S(ctx);
  const own = (s.userMail.get(user.id) || []).map((a) => ({ id: a.id, source: 'personal', label: a.label, address: a.user }));
  const shared = (s.tenantMail.get(user.tenantID) || [])
    .filter((a) => isAdminRole(user.role) || a.allowMembers === 'all')
    .map((a) => ({ id: a.id, source: 'tenant', label: a.label, address: a.user }));
  return [...own, ...shared];
}

function mailboxOf(ctx, user, query) {
  const id = query.get('accountId');
  const source = query.get('source');
  const box = readable(ctx, user).find((b) => b.id === id && b.source === source);
  if (!box) throw fail(404, '邮箱不存在或无权访问');
  return box;
}

// A test may give one mailbox (by id) or every mailbox a list of its own.
function messages(ctx, box) {
  const set = S(ctx).messages;
  if (set && Array.isArray(set[box.id])) return set[box.id];
  if (set && Array.isArray(set['*'])) return set['*'];
  return S(ctx).canned;
}

// --- agents -------------------------------------------------------------------------------------

function checkRules(list, where) {
  if (!Array.isArray(list)) throw fail(400, `${where}: permission must be a list`);
  for (const r of list) {
    if (!isPlainObject(r) || !isText(r.tool) || !r.tool || !ACTIONS.has(r.action)) throw fail(400, `${where}: invalid permission rule`);
  }
}

// Splits a saved list into the built-in agents' overrides and the custom agents.
function agentsFrom(ctx, body) {
  if (!isPlainObject(body) || !Array.isArray(body.agents)) throw fail(400, 'agents must be a list');
  const natives = new Map(st(ctx).agents.filter((a) => a.native).map((a) => [a.name, a]));
  const seen = new Set();
  const overrides = {};
  const custom = [];
  for (const a of body.agents) {
    if (!isPlainObject(a) || !isText(a.name) || !a.name.trim()) throw fail(400, 'every agent needs a name');
    const name = a.name.trim();
    if (seen.has(name)) throw fail(400, `智能体名称重复：${name}`);
    seen.add(name);
    for (const k of ['description', 'model', 'prompt']) if (a[k] !== undefined && !isText(a[k])) throw fail(400, `${name}: ${k} must be text`);
    if (a.skills !== undefined && !isNames(a.skills)) throw fail(400, `${name}: skills must be a list of names`);
    if (a.permission !== undefined) checkRules(a.permission, name);
    if (natives.has(name)) {
      if (a.mode !== undefined) throw fail(400, `${name}: the mode of a built-in agent cannot change`);
      const o = {};
      for (const k of ['description', 'model', 'prompt', 'skills', 'permission']) if (a[k] !== undefined) o[k] = structuredClone(a[k]);
      overrides[name] = o;
    } else {
      if (!MODES.has(a.mode)) throw fail(400, `${name}: mode must be "primary" or "subagent"`);
      custom.push({
        name,
        native: false,
        description: a.description || '',
        mode: a.mode,
        ...(a.model ? { model: a.model } : {}),
        ...(a.prompt ? { prompt: a.prompt } : {}),
        skills: structuredClone(a.skills || []),
        permission: structuredClone(a.permission || []),
      });
    }
  }
  return { overrides, custom };
}

// --- the messaging channel ----------------------------------------------------------------------

function channelOf(ctx, tenantID) {
  const s = S(ctx);
  if (!s.wecom.has(tenantID)) s.wecom.set(tenantID, { enabled: false, corpId: '', corpSecret: null, agentId: 0, token: null, encodingAESKey: null, debounceSeconds: 15 });
  return s.wecom.get(tenantID);
}

function channelView(c) {
  return {
    enabled: c.enabled,
    corpId: c.corpId,
    hasCorpSecret: !!c.corpSecret,
    agentId: c.agentId,
    hasToken: !!c.token,
    hasEncodingAESKey: !!c.encodingAESKey,
    debounceSeconds: c.debounceSeconds,
  };
}

function register(router, ctx) {
  const guarded = (fn) => async (req, res, extra) => {
    try {
      await fn(req, res, extra);
    } catch (err) {
      if (res.headersSent) throw err;
      sendError(res, err.status || 500, err.message);
    }
  };

  router.patch('/setup', guarded(async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const b = await body();
    if (!isPlainObject(b)) throw fail(400, 'invalid body');
    if (b.maxIterations !== undefined && !(Number.isInteger(b.maxIterations) && b.maxIterations >= 1 && b.maxIterations <= 500)) {
      throw fail(400, 'maxIterations must be an integer from 1 to 500');
    }
    if (b.instructions !== undefined && !isNames(b.instructions)) throw fail(400, 'instructions must be a list of strings');
    const t = tenant(ctx, who.user.tenantID);
    if (!t) throw fail(404, 'tenant not found');
    const general = t.general || { maxIterations: 100, instructions: [] };
    if (b.maxIterations !== undefined) general.maxIterations = b.maxIterations;
    if (b.instructions !== undefined) general.instructions = [...b.instructions];
    t.general = general;
    sendJson(res, 200, structuredClone(general));
  }));

  const providerView = () => {
    const p = S(ctx).provider;
    return { providers: [{ id: PROVIDER_ID, hasApiKey: !!p.apiKey, baseURL: p.baseURL, models: [...PROVIDER_MODELS] }], models: { default: p.defaultModel } };
  };
  router.get('/setup/provider', (req, res, { url }) => {
    if (gate(ctx, req, res, url, 'super')) sendJson(res, 200, providerView());
  });
  router.put('/setup/provider', guarded(async (req, res, { url, body }) => {
    if (!gate(ctx, req, res, url, 'super')) return;
    const b = await body();
    if (!isPlainObject(b) || b.providerId !== PROVIDER_ID) throw fail(400, 'unknown provider');
    if (b.apiKey !== undefined && (!isText(b.apiKey) || !b.apiKey.trim())) throw fail(400, 'invalid API key');
    if (b.baseURL !== undefined && !(isText(b.baseURL) && /^https?:\/\/[^\s]+$/.test(b.baseURL))) throw fail(400, 'invalid base URL');
    if (b.defaultModel !== undefined && !PROVIDER_MODELS.includes(b.defaultModel)) throw fail(400, 'unknown model');
    const p = S(ctx).provider;
    const baseURL = b.baseURL !== undefined ? b.baseURL : '';
    // A stored key is never sent to an address it was not saved for.
    if (p.apiKey && b.apiKey === undefined && (baseURL || PROVIDER_BASE) !== (p.baseURL || PROVIDER_BASE)) throw fail(400, '更改 Base URL 后需重新输入 API Key');
    if (b.apiKey !== undefined) p.apiKey = b.apiKey.trim();
    p.baseURL = baseURL;
    if (b.defaultModel !== undefined) p.defaultModel = b.defaultModel;
    sendJson(res, 200, providerView());
  }));

  router.put('/setup/agents', guarded(async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return;
    const t = tenant(ctx, who.user.tenantID);
    if (!t) throw fail(404, 'tenant not found');
    const { overrides, custom } = agentsFrom(ctx, await body());
    t.agentOverrides = overrides;
    t.customAgents = custom;
    sendJson(res, 200, { agents: tenantAgents(ctx, t) });
  }));

  accountRoutes(router, ctx, '/channel/emails-config', {
    level: 'admin',
    tenantAccount: true,
    listOf: (who) => listIn(S(ctx).tenantMail, who.user.tenantID),
  });
  accountRoutes(router, ctx, '/user/emails', {
    level: 'user',
    tenantAccount: false,
    limit: 1,
    listOf: (who) => listIn(S(ctx).userMail, who.user.id),
  });

  router.get('/user/available-emails', (req, res, { url }) => {
    const who = gate(ctx, req, res, url);
    if (who) sendJson(res, 200, readable(ctx, who.user));
  });
  router.get('/user/mailbox', guarded((req, res, { url, query }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const box = mailboxOf(ctx, who.user, query);
    const limit = Math.min(Math.max(Number(query.get('limit')) || 30, 1), 100);
    const emails = messages(ctx, box).slice(0, limit).map(({ uid, from, subject, date, seen }) => ({ uid, from, subject, date, seen }));
    sendJson(res, 200, { emails });
  }));
  router.get('/user/mailbox/:uid', guarded((req, res, { url, query, params }) => {
    const who = gate(ctx, req, res, url);
    if (!who) return;
    const box = mailboxOf(ctx, who.user, query);
    const m = messages(ctx, box).find((x) => x.uid === params.uid);
    if (!m) throw fail(404, 'message not found');
    sendJson(res, 200, { subject: m.subject, from: m.from, to: m.to || [], date: m.date, text: m.text, attachments: m.attachments || [] });
  }));

  router.get('/channel/wecom/config', (req, res, { url }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (who) sendJson(res, 200, channelView(channelOf(ctx, who.user.tenantID)));
  });
  router.put('/channel/wecom/config', guarded(async (req, res, { url, body }) => {
    const who = gate(ctx, req, res, url, 'admin');
    if (!who) return;
    const b = await body();
    if (!isPlainObject(b)) throw fail(400, 'invalid body');
    if (typeof b.enabled !== 'boolean') throw fail(400, 'enabled must be a boolean');
    if (b.corpId !== undefined && !isText(b.corpId)) throw fail(400, 'corpId must be text');
    if (b.agentId !== undefined && !(Number.isInteger(b.agentId) && b.agentId >= 0)) throw fail(400, 'agentId must be a number');
    if (b.debounceSeconds !== undefined && !(Number.isInteger(b.debounceSeconds) && b.debounceSeconds >= 0 && b.debounceSeconds <= 60)) throw fail(400, 'debounceSeconds must be 0 to 60');
    for (const k of ['corpSecret', 'token']) if (b[k] !== undefined && (!isText(b[k]) || !b[k])) throw fail(400, `invalid ${k}`);
    if (b.encodingAESKey !== undefined && !(isText(b.encodingAESKey) && /^[A-Za-z0-9]+$/.test(b.encodingAESKey) && b.encodingAESKey.length === AES_KEY_LENGTH)) {
      throw fail(400, 'EncodingAESKey 必须是 43 位字母或数字');
    }
    const c = channelOf(ctx, who.user.tenantID);
    c.enabled = b.enabled;
    if (b.corpId !== undefined) c.corpId = b.corpId.trim();
    if (b.agentId !== undefined) c.agentId = b.agentId;
    if (b.debounceSeconds !== undefined) c.debounceSeconds = b.debounceSeconds;
    for (const k of ['corpSecret', 'token', 'encodingAESKey']) if (b[k] !== undefined) c[k] = b[k];
    sendJson(res, 200, channelView(c));
  }));

  router.post('/__test/settings/tools', async (req, res, { body }) => {
    const b = await body();
    if (!Array.isArray(b)) return sendError(res, 400, 'tools must be a list');
    st(ctx).tools = b;
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/settings/sync-status', async (req, res, { body }) => {
    const b = await body();
    ctx.state.syncStatusOverride = isPlainObject(b) && Object.keys(b).length ? b : null;
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/settings/mailbox', async (req, res, { body }) => {
    const b = await body();
    if (!Array.isArray(b.messages)) S(ctx).messages = null;
    else S(ctx).messages = { ...(S(ctx).messages || {}), [typeof b.accountId === 'string' ? b.accountId : '*']: b.messages };
    sendJson(res, 200, { ok: true });
  });
}

export { register, reset, cannedMessages };
