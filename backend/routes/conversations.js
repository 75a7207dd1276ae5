// Conversations of the stand-in backend: the records of agent, direct and group
// conversations, their stored histories (paged by turns for agent conversations, by a window
// of the newest messages for member chats, and from a cursor for catch-up), channel
// bindings, attachments with thumbnails, answer feedback, the model's context size, the
// input hints and plug-in icons. A member sees only the conversations they own or take part
// in. Other route modules reach the data through ctx.conversations.
//
// Test controls (loopback only, like the rest of /__test):
//   POST /__test/conversations            {record, items?, bindings?, agent?: {turns, unfinished?, ownerID?},
//                                           member?: {count, members}}  create or replace one
//   POST /__test/conversations/:id/items  {items}       append stored items (ids are kept)
//   POST /__test/input-hints              [texts]       replace the input hints (any JSON)
//   POST /__test/provider/model           {context,...} replace the model information
// A delay or a failure of any route is set with /__test/fault.

import { sendJson, sendError } from '../http-util.js';
import { seedConversations, agentHistory, memberHistory, makePng } from '../seed/conversations.js';

const DEMO_HINTS = ['帮我整理本周的工作周报', '把工作区里的预算表汇总成图表', '检查部署脚本有没有问题', '总结这次会议的待办'];
const DEMO_MODEL = { provider: 'demo', model: 'orvel-demo', context: 128000 };
const ICON_COLORS = { notes: [212, 144, 10], todo: [43, 94, 167] };

function st(ctx) {
  return ctx.state.conversations;
}

function canSee(record, userId) {
  if (!record) return false;
  // A member who deleted a member chat no longer sees it; the others still do.
  if (Array.isArray(record.hiddenFor) && record.hiddenFor.includes(userId)) return false;
  if (record.ownerID === userId) return true;
  return (record.participants || []).some((p) => p.userID === userId);
}

// The member's conversation, or null after answering 401 or 404.
function visible(ctx, req, res, url, id, opts) {
  const who = ctx.auth.requireUser(req, res, url, opts);
  if (!who) return null;
  const record = st(ctx).records.get(id);
  if (!canSee(record, who.user.id)) {
    sendError(res, 404, 'conversation not found');
    return null;
  }
  return { who, record };
}

function sortItems(items) {
  return items.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

function messagesOf(ctx, id) {
  return (st(ctx).items.get(id) || []).filter((it) => !it._type || it._type === 'message');
}

function questionsOf(ctx, id) {
  return (st(ctx).items.get(id) || []).filter((it) => it._type === 'question');
}

// Turns of an agent conversation: each starts at a member's message and holds everything
// until the next one. Messages before the first member message form a turn of their own.
function turnsOf(messages) {
  const turns = [];
  for (const m of messages) {
    if (m.role === 'user' || !turns.length) turns.push({ id: m.id, messages: [m] });
    else turns[turns.length - 1].messages.push(m);
  }
  return turns;
}

// Alternate item shapes, as the real service answers member chats: {info, parts} or plain.
function memberItem(m, i) {
  if (i % 2 === 0) return m;
  const { parts, ...info } = m;
  return { info, parts };
}

function pageByTurns(ctx, id, query) {
  const count = Math.max(1, Math.min(50, Number(query.get('turns')) || 5));
  const before = query.get('beforeTurnId');
  let turns = turnsOf(messagesOf(ctx, id));
  if (before) turns = turns.filter((t) => t.id < before);
  const page = turns.slice(-count);
  const items = page.flatMap((t) => t.messages);
  if (!before) items.push(...questionsOf(ctx, id).filter((q) => q.status === 'pending'));
  return { items, hasMore: turns.length > page.length, oldestTurnId: page.length ? page[0].id : null };
}

function register(router, ctx) {
  ctx.conversations = {
    get: (id) => st(ctx).records.get(id) || null,
    items: (id) => st(ctx).items.get(id) || [],
    canSee,
    // The signed-in member and the record when the member may see it; else answered (401, 404).
    visible: (req, res, url, id, opts) => visible(ctx, req, res, url, id, opts),
    append(id, item) {
      const list = st(ctx).items.get(id) || [];
      list.push(item);
      st(ctx).items.set(id, sortItems(list));
    },
    newId: (prefix, time = Date.now()) => st(ctx).newId(prefix, time),
  };

  router.get('/conversations/:id', (req, res, { url, params }) => {
    const v = visible(ctx, req, res, url, params.id);
    // The session details (scope, tools, servers, the Word connection) come with the record.
    if (v) sendJson(res, 200, ctx.conversationDetails ? { ...v.record, ...ctx.conversationDetails(v.record, v.who) } : v.record);
  });

  router.get('/conversations/:id/messages', (req, res, { url, params, query }) => {
    const v = visible(ctx, req, res, url, params.id);
    if (!v) return;
    if (query.has('after')) {
      const after = query.get('after') || '';
      const items = (st(ctx).items.get(params.id) || []).filter((it) => !after || it.id > after);
      return sendJson(res, 200, v.record.kind === 'ai' ? items : items.map(memberItem));
    }
    if (query.has('turns') || query.has('beforeTurnId')) return sendJson(res, 200, pageByTurns(ctx, params.id, query));
    const limit = Math.max(1, Math.min(200, Number(query.get('limit')) || 50));
    sendJson(res, 200, messagesOf(ctx, params.id).slice(-limit).map(memberItem));
  });

  router.get('/conversations/:id/binding', (req, res, { url, params }) => {
    if (visible(ctx, req, res, url, params.id)) sendJson(res, 200, st(ctx).bindings.get(params.id) || []);
  });

  // Images cannot send the authorisation header, so the token may also ride in the query.
  // An attachment is a member's content, never a page of this origin: its type is taken as
  // uploaded, without guessing, and opened directly it runs sandboxed, without scripts or this
  // origin's storage.
  router.get('/conversations/:id/attachment/:partId', (req, res, { url, params, query }) => {
    if (!visible(ctx, req, res, url, params.id, { allowQuery: true })) return;
    const file = st(ctx).attachments.get(`${params.id}\n${params.partId}`);
    if (!file) return sendError(res, 404, 'attachment not found');
    const body = query.get('thumb') === 'true' && file.thumb ? file.thumb : file.body;
    res.writeHead(200, {
      'Content-Type': file.mimeType,
      'Content-Length': body.length,
      'Content-Disposition': `inline; filename*=UTF-8''${encodeURIComponent(file.filename)}`,
      'Cache-Control': 'private, max-age=300',
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': 'sandbox',
    });
    res.end(body);
  });

  const feedbackTarget = (req, res, url, params) => {
    const v = visible(ctx, req, res, url, params.id);
    if (!v) return null;
    const msg = messagesOf(ctx, params.id).find((m) => m.id === params.messageId);
    if (!msg || msg.role !== 'assistant') {
      sendError(res, 404, 'message not found');
      return null;
    }
    return msg;
  };
  router.post('/conversations/:id/messages/:messageId/feedback', async (req, res, { url, params, body }) => {
    const msg = feedbackTarget(req, res, url, params);
    if (!msg) return;
    const b = await body();
    if (b.value !== 'like' && b.value !== 'dislike') return sendError(res, 400, 'value must be like or dislike');
    msg.feedback = { value: b.value };
    sendJson(res, 200, { ok: true, feedback: msg.feedback });
  });
  router.delete('/conversations/:id/messages/:messageId/feedback', (req, res, { url, params }) => {
    const msg = feedbackTarget(req, res, url, params);
    if (!msg) return;
    delete msg.feedback;
    sendJson(res, 200, { ok: true });
  });

  router.get('/provider/model', (req, res, { url }) => {
    if (ctx.auth.requireUser(req, res, url)) sendJson(res, 200, st(ctx).model);
  });
  router.get('/config/input-hints', (req, res, { url }) => {
    if (ctx.auth.requireUser(req, res, url)) sendJson(res, 200, st(ctx).inputHints);
  });

  // Plug-in icons are public, like any app icon. Marketplace apps have a scope segment.
  const icon = (res, name) => {
    const png = st(ctx).icons.get(name);
    if (!png) return sendError(res, 404, 'icon not found');
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': png.length, 'Cache-Control': 'public, max-age=3600' });
    res.end(png);
  };
  router.get('/plugin/:name/icon.png', (req, res, { params }) => icon(res, params.name));
  router.get('/plugin/:scope/:name/icon.png', (req, res, { params }) => icon(res, `${params.scope}/${params.name}`));

  router.post('/__test/conversations', async (req, res, { body }) => {
    const b = await body();
    const record = b.record;
    if (!record || typeof record.id !== 'string' || !['ai', 'direct', 'group'].includes(record.kind)) {
      return sendError(res, 400, 'record needs an id and a kind (ai, direct or group)');
    }
    const s = st(ctx);
    let items = Array.isArray(b.items) ? b.items : [];
    const now = Date.now();
    if (b.agent) {
      items = agentHistory(s.builder, {
        cid: record.id,
        ownerID: b.agent.ownerID || record.ownerID,
        turns: Number(b.agent.turns) || 1,
        end: now - 60000,
        spanMs: (Number(b.agent.turns) || 1) * 15 * 60000,
        unfinished: Boolean(b.agent.unfinished),
      });
    } else if (b.member) {
      items = memberHistory(s.builder, {
        cid: record.id,
        members: b.member.members || (record.participants || []).map((p) => p.userID),
        count: Number(b.member.count) || 1,
        end: now - 60000,
      });
    }
    s.records.set(record.id, { status: 'idle', hasUnread: false, ...record });
    s.items.set(record.id, sortItems([...items]));
    s.bindings.set(record.id, Array.isArray(b.bindings) ? b.bindings : [{ channel: 'web' }]);
    sendJson(res, 200, { ok: true, count: items.length, ids: items.map((it) => it.id) });
  });
  router.post('/__test/conversations/:id/items', async (req, res, { params, body }) => {
    const b = await body();
    if (!st(ctx).records.has(params.id)) return sendError(res, 404, 'conversation not found');
    for (const item of Array.isArray(b.items) ? b.items : []) ctx.conversations.append(params.id, item);
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/input-hints', async (req, res, { body }) => {
    st(ctx).inputHints = await body();
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/provider/model', async (req, res, { body }) => {
    st(ctx).model = await body();
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  const seed = seedConversations();
  const icons = new Map();
  ctx.state.conversations = {
    records: new Map(seed.records.map((r) => [r.id, r])),
    items: new Map([...seed.histories].map(([id, items]) => [id, sortItems(items)])),
    bindings: seed.bindings,
    attachments: seed.attachments,
    inputHints: [...DEMO_HINTS],
    model: { ...DEMO_MODEL },
    icons,
    newId: seed.newId,
    builder: seed.builder,
  };
  for (const [name, color] of Object.entries(ICON_COLORS)) icons.set(name, makePng(32, 32, color));
}

export { register, reset };
