// Members, links and member chats of the stand-in backend:
//
//   POST   /conversations              {kind: "direct", withUserID} -> the record; one direct chat
//                                      per pair (create or get), refused (403) with a member of
//                                      another tenant who is not linked. {kind: "group",
//                                      memberIDs, title?} -> a new group of the caller and them.
//   DELETE /conversations/<id>         an agent conversation goes with its history and its run;
//                                      a member chat leaves the caller's list only (a later
//                                      direct chat with the same peer brings it back). 404 when
//                                      the caller cannot see it.
//   GET    /im/members/search?q=&scope=all&limit=  [{userID, displayName, isExternal, tenantName}]
//   GET    /im/contacts?scope=all      [{userID, displayName, tenantName}]: the caller's tenant
//                                      and the linked members of other tenants
//   GET    /im/links                   the caller's link rows, a bare list of
//                                      {user_a, user_b, status, requested_by, updated_at, peerName}
//   POST   /im/links {toUserID}        a request; `im.link-requested` to the recipient
//   PATCH  /im/links/<peer> {status: "accepted"}  only the request's recipient;
//                                      `im.link-updated` to the requester
//   DELETE /im/links/<peer>            reject, remove, or lift a block (only the blocker lifts
//                                      one); `im.link-removed` to both
//   GET    /im/share/receivers         {receivers: [{cardType, pluginName, importRoute, displayName}]}
//   POST   /plugin/notes/api/import-note  the demo receiver: {imported: true} the first time a
//                                      member imports a payload, then {reason: "duplicate"}
//
// Test controls:
//   POST /__test/im/search-delay {text, delayMs}   hold the member search for exactly that text
//   POST /__test/im/link  {user_a, user_b, status, requested_by?, ageMs?, peerName?}  a link row
//                                      made `ageMs` ago (ids need not be accounts)
//   POST /__test/im/pending {toUserID, count}      `count` requests to the member from
//                                      made-up members of another tenant
//   POST /__test/im/receivers [receivers]          replace the receiver list (any JSON)
//   GET  /__test/im/imports                        what the demo receiver imported

import { sendJson, sendError } from '../http-util.js';
import { PEOPLE } from '../seed/conversations.js';

const DAY = 24 * 60 * 60 * 1000;
const SEARCH_LIMIT_MAX = 50;
const DEMO_RECEIVERS = [{ cardType: 'note', pluginName: 'notes', importRoute: 'import-note', displayName: '笔记' }];

function st(ctx) {
  return ctx.state.im;
}

function users(ctx) {
  return ctx.state.auth.users;
}

function userById(ctx, id) {
  return users(ctx).find((u) => u.id === id) || null;
}

function displayName(user) {
  return PEOPLE[user.id] || user.username;
}

function tenantName(ctx, tenantID) {
  const t = ctx.state.auth.tenants.find((x) => x.id === tenantID);
  return t ? t.name : '';
}

function pairKey(a, b) {
  return a < b ? `${a}\n${b}` : `${b}\n${a}`;
}

function linkOf(ctx, a, b) {
  return st(ctx).links.get(pairKey(a, b)) || null;
}

function peerOf(row, me) {
  return row.user_a === me ? row.user_b : row.user_a;
}

function rowFor(ctx, row, me) {
  const peer = peerOf(row, me);
  const user = userById(ctx, peer);
  const out = { user_a: row.user_a, user_b: row.user_b, status: row.status, requested_by: row.requested_by, updated_at: row.updated_at };
  const name = user ? displayName(user) : row.peerName;
  if (name) out.peerName = name;
  return out;
}

function linked(ctx, a, b) {
  const row = linkOf(ctx, a, b);
  return Boolean(row && row.status === 'accepted');
}

// A member of another tenant is reachable only once linked.
function reachable(ctx, me, other) {
  return other.tenantID === me.tenantID || linked(ctx, me.id, other.id);
}

function participant(user) {
  return { userID: user.id, displayName: displayName(user) };
}

function publishTo(ctx, userId, event, data) {
  ctx.events.publish({ event, data, userId, kind: 'session' });
}

function newRecord(ctx, fields) {
  const now = Date.now();
  const record = { status: 'idle', hasUnread: false, time: { created: now, updated: now }, ...fields };
  const conv = ctx.state.conversations;
  conv.records.set(record.id, record);
  conv.items.set(record.id, []);
  conv.bindings.set(record.id, [{ channel: 'web' }]);
  return record;
}

function findDirect(ctx, a, b) {
  for (const r of ctx.state.conversations.records.values()) {
    if (r.kind !== 'direct') continue;
    const ids = (r.participants || []).map((p) => p.userID);
    if (ids.length === 2 && ids.includes(a) && ids.includes(b)) return r;
  }
  return null;
}

function createDirect(ctx, me, b) {
  const peerId = b.withUserID;
  if (typeof peerId !== 'string' || !peerId) return { status: 400, error: 'withUserID is required' };
  if (peerId === me.id) return { status: 400, error: 'cannot chat with yourself' };
  const peer = userById(ctx, peerId);
  if (!peer) return { status: 404, error: 'user not found' };
  if (!reachable(ctx, me, peer)) return { status: 403, error: '对方不是你的好友' };
  // The request is handled without a pause between the look-up and the insert, so two
  // concurrent requests for one pair still end with one chat.
  let record = findDirect(ctx, me.id, peer.id);
  if (record) {
    if (Array.isArray(record.hiddenFor)) record.hiddenFor = record.hiddenFor.filter((id) => id !== me.id);
  } else {
    record = newRecord(ctx, {
      id: ctx.conversations.newId('dm_'),
      kind: 'direct',
      title: '',
      participants: [participant(me), participant(peer)],
    });
  }
  return { status: 200, record };
}

function createGroup(ctx, me, b) {
  const ids = b.memberIDs;
  if (!Array.isArray(ids) || ids.length === 0 || !ids.every((x) => typeof x === 'string' && x)) {
    return { status: 400, error: 'memberIDs must be a list of user ids' };
  }
  const members = [];
  for (const id of ids) {
    if (id === me.id || members.some((m) => m.id === id)) continue;
    const u = userById(ctx, id);
    if (!u) return { status: 404, error: `user not found: ${id}` };
    if (!reachable(ctx, me, u)) return { status: 403, error: '对方不是你的好友' };
    members.push(u);
  }
  if (!members.length) return { status: 400, error: 'a group needs another member' };
  const title = typeof b.title === 'string' && b.title ? b.title : '群聊';
  const record = newRecord(ctx, {
    id: ctx.conversations.newId('grp_'),
    kind: 'group',
    title,
    ownerID: me.id,
    participants: [me, ...members].map(participant),
  });
  return { status: 200, record };
}

function deleteConversation(ctx, record, me) {
  const conv = ctx.state.conversations;
  if (record.kind === 'ai') {
    const agent = ctx.state.agent;
    const run = agent.active.get(record.id);
    if (run) {
      run.stopped = true;
      run.log.state = 'stopped';
      agent.active.delete(record.id);
      for (const [id, w] of agent.waiting) if (w.run === run) agent.waiting.delete(id);
    }
    conv.records.delete(record.id);
    conv.items.delete(record.id);
    conv.bindings.delete(record.id);
    return;
  }
  record.hiddenFor = [...new Set([...(record.hiddenFor || []), me.id])];
}

function searchMembers(ctx, me, query) {
  const q = String(query.get('q') || '').trim().toLowerCase();
  const limit = Math.max(1, Math.min(SEARCH_LIMIT_MAX, Number(query.get('limit')) || 10));
  const all = query.get('scope') === 'all';
  if (!q) return [];
  const out = [];
  for (const u of users(ctx)) {
    if (u.id === me.id) continue;
    const external = u.tenantID !== me.tenantID;
    if (external && !all) continue;
    const name = displayName(u);
    if (![u.id, u.username, name].some((s) => String(s).toLowerCase().includes(q))) continue;
    out.push({ userID: u.id, displayName: name, isExternal: external ? 1 : 0, tenantName: tenantName(ctx, u.tenantID) });
    if (out.length >= limit) break;
  }
  return out;
}

function contactsOf(ctx, me) {
  const out = [];
  for (const u of users(ctx)) {
    if (u.id === me.id) continue;
    if (u.tenantID !== me.tenantID && !linked(ctx, me.id, u.id)) continue;
    out.push({ userID: u.id, displayName: displayName(u), tenantName: tenantName(ctx, u.tenantID) });
  }
  return out;
}

function linksOf(ctx, me) {
  const out = [];
  for (const row of st(ctx).links.values()) if (row.user_a === me || row.user_b === me) out.push(rowFor(ctx, row, me));
  return out;
}

function register(router, ctx) {
  const signedIn = (req, res, url) => {
    const who = ctx.auth.requireUser(req, res, url);
    return who ? who.user : null;
  };

  router.post('/conversations', async (req, res, { url, body }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const b = await body();
    let out;
    if (b.kind === 'direct') out = createDirect(ctx, me, b);
    else if (b.kind === 'group') out = createGroup(ctx, me, b);
    else out = { status: 400, error: 'kind must be direct or group' };
    if (out.error) return sendError(res, out.status, out.error);
    sendJson(res, 200, out.record);
  });

  router.delete('/conversations/:id', (req, res, { url, params }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const record = ctx.conversations.get(params.id);
    if (!record || !ctx.conversations.canSee(record, me.id)) return sendError(res, 404, 'conversation not found');
    deleteConversation(ctx, record, me);
    sendJson(res, 200, { ok: true });
  });

  router.get('/im/members/search', async (req, res, { url, query }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const delay = st(ctx).searchDelays.get(String(query.get('q') || ''));
    if (delay) await new Promise((r) => setTimeout(r, delay));
    sendJson(res, 200, searchMembers(ctx, me, query));
  });

  router.get('/im/contacts', (req, res, { url }) => {
    const me = signedIn(req, res, url);
    if (me) sendJson(res, 200, contactsOf(ctx, me));
  });

  router.get('/im/links', (req, res, { url }) => {
    const me = signedIn(req, res, url);
    if (me) sendJson(res, 200, linksOf(ctx, me.id));
  });

  router.post('/im/links', async (req, res, { url, body }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const { toUserID } = await body();
    if (typeof toUserID !== 'string' || !toUserID) return sendError(res, 400, 'toUserID is required');
    if (toUserID === me.id) return sendError(res, 400, '不能添加自己');
    const to = userById(ctx, toUserID);
    if (!to) return sendError(res, 404, 'user not found');
    const row = linkOf(ctx, me.id, to.id);
    if (row && row.status === 'blocked') return sendError(res, 403, '无法添加该用户');
    if (row && row.status === 'accepted') return sendError(res, 409, '已经是好友');
    if (row) return sendError(res, 409, row.requested_by === me.id ? '请求已发送，等待验证' : '对方已向你发送请求');
    st(ctx).links.set(pairKey(me.id, to.id), { user_a: me.id, user_b: to.id, status: 'pending', requested_by: me.id, updated_at: Date.now() });
    publishTo(ctx, to.id, 'im.link-requested', { toUserID: to.id, fromUserName: displayName(me) });
    sendJson(res, 200, { ok: true });
  });

  router.patch('/im/links/:peer', async (req, res, { url, params, body }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const b = await body();
    if (b.status !== 'accepted') return sendError(res, 400, 'status must be accepted');
    const row = linkOf(ctx, me.id, params.peer);
    if (!row || row.status !== 'pending') return sendError(res, 404, 'no pending request');
    if (row.requested_by === me.id) return sendError(res, 403, 'only the recipient may accept');
    row.status = 'accepted';
    row.updated_at = Date.now();
    publishTo(ctx, row.requested_by, 'im.link-updated', { toUserID: row.requested_by, fromUserName: displayName(me), status: 'accepted' });
    sendJson(res, 200, { ok: true });
  });

  router.delete('/im/links/:peer', (req, res, { url, params }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const key = pairKey(me.id, params.peer);
    const row = st(ctx).links.get(key);
    if (!row) return sendError(res, 404, 'no link');
    if (row.status === 'blocked' && row.requested_by !== me.id) return sendError(res, 403, 'only the member who blocked may lift it');
    st(ctx).links.delete(key);
    for (const id of [me.id, params.peer]) publishTo(ctx, id, 'im.link-removed', { userIDs: [me.id, params.peer] });
    sendJson(res, 200, { ok: true });
  });

  router.get('/im/share/receivers', (req, res, { url }) => {
    if (signedIn(req, res, url)) sendJson(res, 200, { receivers: st(ctx).receivers });
  });

  router.post('/plugin/notes/api/import-note', async (req, res, { url, body }) => {
    const me = signedIn(req, res, url);
    if (!me) return;
    const payload = await body();
    const key = `${me.id}\n${JSON.stringify(payload)}`;
    const s = st(ctx);
    if (s.imports.some((i) => i.key === key)) return sendJson(res, 200, { reason: 'duplicate' });
    s.imports.push({ key, userId: me.id, payload });
    sendJson(res, 200, { imported: true });
  });

  router.post('/__test/im/search-delay', async (req, res, { body }) => {
    const b = await body();
    st(ctx).searchDelays.set(String(b.text ?? ''), Math.max(0, Number(b.delayMs) || 0));
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/im/link', async (req, res, { body }) => {
    const b = await body();
    if (typeof b.user_a !== 'string' || typeof b.user_b !== 'string') return sendError(res, 400, 'user_a and user_b are required');
    const row = {
      user_a: b.user_a,
      user_b: b.user_b,
      status: b.status || 'pending',
      requested_by: b.requested_by || b.user_a,
      updated_at: Date.now() - (Number(b.ageMs) || 0),
    };
    if (typeof b.peerName === 'string') row.peerName = b.peerName;
    st(ctx).links.set(pairKey(row.user_a, row.user_b), row);
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/im/pending', async (req, res, { body }) => {
    const b = await body();
    const count = Math.max(0, Math.min(5000, Number(b.count) || 0));
    const now = Date.now();
    for (let i = 0; i < count; i++) {
      const from = `u-guest-${String(i).padStart(4, '0')}`;
      st(ctx).links.set(pairKey(from, b.toUserID), { user_a: from, user_b: b.toUserID, status: 'pending', requested_by: from, updated_at: now - i * 1000, peerName: `访客 ${i + 1}` });
    }
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/im/receivers', async (req, res, { body }) => {
    st(ctx).receivers = await body();
    sendJson(res, 200, { ok: true });
  });
  router.get('/__test/im/imports', (req, res) => sendJson(res, 200, st(ctx).imports.map(({ userId, payload }) => ({ userId, payload }))));
}

// Demo links of alice: Carol of the other tenant is a friend of two days, Dave's request waits
// for her answer, her own request to a visitor waits for theirs, and one member is blocked.
function seedLinks(now) {
  const rows = [
    { user_a: 'u-carol', user_b: 'u-alice', status: 'accepted', requested_by: 'u-carol', updated_at: now - 2 * DAY },
    { user_a: 'u-dave', user_b: 'u-alice', status: 'pending', requested_by: 'u-dave', updated_at: now - 3 * 60 * 60 * 1000 },
    { user_a: 'u-alice', user_b: 'u-visitor', status: 'pending', requested_by: 'u-alice', updated_at: now - DAY, peerName: 'Visitor' },
    { user_a: 'u-alice', user_b: 'u-spam', status: 'blocked', requested_by: 'u-alice', updated_at: now - 20 * DAY, peerName: 'Spam Bot' },
  ];
  return new Map(rows.map((r) => [pairKey(r.user_a, r.user_b), r]));
}

function reset(ctx) {
  ctx.state.im = {
    links: seedLinks(Date.now()),
    searchDelays: new Map(),
    receivers: DEMO_RECEIVERS.map((r) => ({ ...r })),
    imports: [],
  };
}

export { register, reset };
