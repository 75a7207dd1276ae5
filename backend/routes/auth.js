// Sign-in endpoints of the stand-in backend: accounts, access tokens that live 15 minutes and
// rotating single-use refresh tokens, grouped per sign-in session (one session per login on a
// device). Other route modules authenticate their requests through ctx.auth.
//
// Test controls (loopback only, like the rest of /__test):
//   POST /__test/auth/expire       {username?}   expire the access tokens (of one member, or all)
//   POST /__test/auth/rate-limit   {count}       answer the next `count` refreshes with 429
//   POST /__test/auth/accounts     {initialized} false: remove every account (first-run state);
//                                                true: reseed the demo accounts
//   GET  /__test/auth/sessions                   the live sessions (member, device, token counts)

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sendJson, sendError } from '../http-util.js';

const ACCESS_TTL_MS = 15 * 60 * 1000;
const MIN_PASSWORD = 4;
const here = path.dirname(fileURLToPath(import.meta.url));
const seed = JSON.parse(fs.readFileSync(path.join(here, '../seed/accounts.json'), 'utf8'));

// Passwords are kept as salted scrypt hashes even here, so the in-memory state never holds a
// clear-text password. The seed's hashes are made once per process: reset() runs per test.
const SCRYPT = { N: 1 << 12, r: 8, p: 1 };
function hashPassword(password, salt = crypto.randomBytes(16)) {
  const hash = crypto.scryptSync(String(password), salt, 32, SCRYPT);
  return { salt, hash };
}
function checkPassword(user, password) {
  const { hash } = hashPassword(password, user.salt);
  return crypto.timingSafeEqual(hash, user.hash);
}
let seedUsers = null;
function seededUsers() {
  if (!seedUsers) {
    seedUsers = seed.users.map(({ password, ...u }) => ({ ...u, ...hashPassword(password) }));
  }
  return seedUsers.map((u) => ({ ...u, usage: { ...u.usage } }));
}

function newToken(prefix) {
  return prefix + crypto.randomBytes(24).toString('base64url');
}

function publicUser(u) {
  return {
    id: u.id,
    username: u.username,
    role: u.role,
    tenantID: u.tenantID,
    createdAt: u.createdAt,
    balance: u.balance,
    usage: { ...u.usage },
  };
}

function st(ctx) {
  return ctx.state.auth;
}

// `initialized` says that the service has been set up: it closes the first-run setup for good,
// whichever accounts are removed later.
function seedState(ctx, withAccounts) {
  ctx.state.auth = {
    initialized: withAccounts,
    tenants: withAccounts ? seed.tenants.map((t) => ({ ...t })) : [],
    users: withAccounts ? seededUsers() : [],
    sessions: new Map(), // id -> {id, userId, deviceId, refreshToken, accessTokens:Set, used:Set}
    access: new Map(), // token -> {userId, sessionId, expiresAt}
    refresh: new Map(), // current refresh token -> sessionId
    spent: new Map(), // spent refresh token -> sessionId (reuse revokes the session)
    rateLimit: 0,
  };
}

function findUser(ctx, pred) {
  return st(ctx).users.find(pred) || null;
}

function issue(ctx, session) {
  const s = st(ctx);
  const accessToken = newToken('at_');
  const refreshToken = newToken('rt_');
  s.access.set(accessToken, { userId: session.userId, sessionId: session.id, expiresAt: Date.now() + ACCESS_TTL_MS });
  session.accessTokens.add(accessToken);
  if (session.refreshToken) {
    s.refresh.delete(session.refreshToken);
    s.spent.set(session.refreshToken, session.id);
  }
  session.refreshToken = refreshToken;
  s.refresh.set(refreshToken, session.id);
  return { accessToken, refreshToken };
}

function revokeSession(ctx, sessionId) {
  const s = st(ctx);
  const session = s.sessions.get(sessionId);
  if (!session) return;
  for (const t of session.accessTokens) s.access.delete(t);
  s.refresh.delete(session.refreshToken);
  s.sessions.delete(sessionId);
  ctx.events?.disconnectSession(sessionId);
}

function startSession(ctx, user, deviceId) {
  const session = {
    id: 'sess_' + crypto.randomBytes(8).toString('hex'),
    userId: user.id,
    deviceId: typeof deviceId === 'string' ? deviceId : '',
    refreshToken: null,
    accessTokens: new Set(),
  };
  st(ctx).sessions.set(session.id, session);
  return { user: publicUser(user), ...issue(ctx, session) };
}

// Resolves an access token to {user, sessionId}, or null when unknown or expired.
function fromAccessToken(ctx, token) {
  if (!token) return null;
  const rec = st(ctx).access.get(token);
  if (!rec || rec.expiresAt <= Date.now()) return null;
  const user = findUser(ctx, (u) => u.id === rec.userId);
  return user ? { user, sessionId: rec.sessionId, token } : null;
}

function bearer(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') ? h.slice(7) : '';
}

// The request's member from the Authorization header (and, when allowQuery, the `token`
// query parameter that streams and file links carry).
function authenticate(ctx, req, url, { allowQuery = false } = {}) {
  let token = bearer(req);
  if (!token && allowQuery && url) token = url.searchParams.get('token') || '';
  return fromAccessToken(ctx, token);
}

// Answers 401 and returns null when the request is not signed in.
function requireUser(ctx, req, res, url, opts) {
  const who = authenticate(ctx, req, url, opts);
  if (!who) sendError(res, 401, 'unauthorized');
  return who;
}

function register(router, ctx) {
  ctx.auth = {
    authenticate: (req, url, opts) => authenticate(ctx, req, url, opts),
    requireUser: (req, res, url, opts) => requireUser(ctx, req, res, url, opts),
    publicUser,
    findUser: (pred) => findUser(ctx, pred),
    // For the administration routes: accounts made, re-keyed and removed by administrators.
    users: () => st(ctx).users,
    tenants: () => st(ctx).tenants,
    createUser: ({ username, password, role, tenantID }) => {
      const user = {
        id: 'u-' + crypto.randomBytes(6).toString('hex'),
        username,
        role,
        tenantID,
        createdAt: new Date().toISOString(),
        balance: 0,
        usage: { inputTokens: 0, outputTokens: 0 },
        ...hashPassword(password),
      };
      st(ctx).users.push(user);
      return user;
    },
    setPassword: (user, password) => Object.assign(user, hashPassword(password)),
    removeUser: (id) => {
      const s = st(ctx);
      for (const session of [...s.sessions.values()]) if (session.userId === id) revokeSession(ctx, session.id);
      s.users = s.users.filter((u) => u.id !== id);
    },
  };

  router.get('/health', (req, res) => {
    sendJson(res, 200, { ok: true, initialized: st(ctx).initialized });
  });

  router.post('/auth/login', async (req, res, { body }) => {
    const b = await body();
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    if (!username || !password) return sendError(res, 400, '用户名和密码不能为空');
    const user = findUser(ctx, (u) => u.username === username);
    if (!user || !checkPassword(user, password)) return sendError(res, 401, '用户名或密码错误');
    sendJson(res, 200, startSession(ctx, user, b.deviceId || req.headers['x-device-id']));
  });

  router.post('/auth/setup', async (req, res, { body }) => {
    const b = await body();
    if (st(ctx).initialized) return sendError(res, 409, 'System already initialized');
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    if (!username || !password) return sendError(res, 400, '用户名和密码不能为空');
    if (password.length < MIN_PASSWORD) return sendError(res, 400, '密码太短');
    if (!st(ctx).tenants.some((t) => t.id === 't-default')) st(ctx).tenants.push({ id: 't-default', name: '默认租户' });
    const user = {
      id: 'u-' + crypto.randomBytes(6).toString('hex'),
      username,
      role: 'super-admin',
      tenantID: 't-default',
      createdAt: new Date().toISOString(),
      balance: 0,
      usage: { inputTokens: 0, outputTokens: 0 },
      ...hashPassword(password),
    };
    st(ctx).users.push(user);
    st(ctx).initialized = true;
    sendJson(res, 200, startSession(ctx, user, b.deviceId || req.headers['x-device-id']));
  });

  router.post('/auth/refresh', async (req, res, { body }) => {
    const s = st(ctx);
    const b = await body();
    if (s.rateLimit > 0) {
      s.rateLimit -= 1;
      return sendError(res, 429, 'too many refresh requests');
    }
    const token = typeof b.refreshToken === 'string' ? b.refreshToken : '';
    const sessionId = s.refresh.get(token);
    if (!sessionId) {
      // A refresh token used a second time means it leaked or two clients raced: end the
      // whole session, as a rotating scheme must.
      const spentFor = s.spent.get(token);
      if (spentFor) revokeSession(ctx, spentFor);
      return sendError(res, 401, 'invalid refresh token');
    }
    const session = s.sessions.get(sessionId);
    if (!findUser(ctx, (u) => u.id === session.userId)) return sendError(res, 401, 'invalid refresh token');
    sendJson(res, 200, issue(ctx, session));
  });

  router.post('/auth/logout', async (req, res, { body }) => {
    const b = await body();
    const s = st(ctx);
    const token = typeof b.refreshToken === 'string' ? b.refreshToken : '';
    const sessionId = s.refresh.get(token) || s.spent.get(token);
    if (sessionId) revokeSession(ctx, sessionId);
    sendJson(res, 200, { ok: true });
  });

  router.get('/auth/me', (req, res, { url }) => {
    const who = requireUser(ctx, req, res, url);
    if (who) sendJson(res, 200, { user: publicUser(who.user) });
  });

  router.put('/auth/password', async (req, res, { url, body }) => {
    const who = requireUser(ctx, req, res, url);
    if (!who) return;
    const b = await body();
    if (typeof b.oldPassword !== 'string' || typeof b.newPassword !== 'string' || !b.oldPassword || !b.newPassword) {
      return sendError(res, 400, '请填写所有字段');
    }
    if (!checkPassword(who.user, b.oldPassword)) return sendError(res, 400, '当前密码错误');
    if (b.newPassword.length < MIN_PASSWORD) return sendError(res, 400, '密码太短');
    Object.assign(who.user, hashPassword(b.newPassword));
    sendJson(res, 200, { ok: true });
  });

  router.post('/__test/auth/expire', async (req, res, { body }) => {
    const b = await body();
    const user = b.username ? findUser(ctx, (u) => u.username === b.username) : null;
    let n = 0;
    for (const rec of st(ctx).access.values()) {
      if (user && rec.userId !== user.id) continue;
      rec.expiresAt = 0;
      n += 1;
    }
    sendJson(res, 200, { expired: n });
  });

  router.post('/__test/auth/rate-limit', async (req, res, { body }) => {
    const b = await body();
    st(ctx).rateLimit = Math.max(0, Number(b.count) || 0);
    sendJson(res, 200, { ok: true });
  });

  router.post('/__test/auth/accounts', async (req, res, { body }) => {
    const b = await body();
    for (const id of [...st(ctx).sessions.keys()]) revokeSession(ctx, id);
    seedState(ctx, b.initialized !== false);
    sendJson(res, 200, { ok: true });
  });

  router.get('/__test/auth/sessions', (req, res) => {
    const s = st(ctx);
    sendJson(
      res,
      200,
      [...s.sessions.values()].map((x) => ({
        id: x.id,
        username: findUser(ctx, (u) => u.id === x.userId)?.username,
        deviceId: x.deviceId,
        accessTokens: x.accessTokens.size,
      })),
    );
  });
}

function reset(ctx) {
  seedState(ctx, true);
}

export { register, reset };
