// What a conversation may use, as its details tell the session information panel, and the
// pairing of a Word document with a conversation:
//
//   GET  /conversations/<id>  also carries scope, permission, skills, agents, word {connected,
//        documentName, platform}, mcp [{name, displayName, status, transport}], participants
//        with their roles, effectiveTools [{displayName, icon}]
//   POST /conversations/<id>/word/pair  -> {code, expiresIn} (5 minutes); 409 while a
//        document is connected
//   DELETE /conversations/<id>/word/connect  -> {ok}; `word.disconnected` {sessionID}
//   GET  /word/manifest.xml  the add-in's manifest, without authorisation; its addresses are
//        on this server
//
// Test control:
//   POST /__test/word/pair  {code, documentName?, platform?}  the add-in enters the code:
//        connects its conversation (`word.connected` {sessionID}); 404 for an unknown or
//        expired code
//   POST /__test/word/disconnect  {conversationID}  the add-in goes away
//   POST /__test/word/manifest  {xml}  serve this manifest instead ({} restores it)
//   POST /__test/conversation-info  {conversationID, ...fields}  replace fields of the details

import crypto from 'node:crypto';
import { sendJson, sendError } from '../http-util.js';

const PAIR_MS = 5 * 60 * 1000;
const CODE_CHARS = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

function st(ctx) {
  return ctx.state.conversationInfo;
}

function wordOf(ctx, id) {
  let w = st(ctx).word.get(id);
  if (!w) {
    w = { connected: false, documentName: null, platform: null, code: null, expires: 0 };
    st(ctx).word.set(id, w);
  }
  return w;
}

// The demo's details: agent conversations reach the member's files and mail, the local
// `everything` server and a remote server that fails; member chats name their roles.
function defaults(ctx, record, who) {
  if (record.kind === 'ai') {
    return {
      scope: { 'fs.root': `/workspace/${record.ownerID}`, 'outbound.allowedTargets': ['@orvel.example'], 'mcp.everything': 'on' },
      permission: [{ tool: '*', action: 'allow' }],
      skills: ['周报整理', '部署检查'],
      agents: undefined,
      mcp: [ctx.mcp ? ctx.mcp.localServer(who.user.id, 'everything') : { name: 'everything', displayName: 'Everything', status: 'disconnected', transport: 'stdio' }, { name: 'weather', displayName: '天气服务', status: 'failed', transport: 'http' }],
      effectiveTools: [
        { displayName: '执行命令', icon: '💻' },
        { displayName: '读取文件', icon: '📄' },
        { displayName: '本地 MCP：echo', icon: '🧩' },
      ],
    };
  }
  const participants = (record.participants || []).map((p, i) => ({ ...p, role: p.role || (record.kind === 'group' && i === 0 ? 'owner' : 'member') }));
  return { participants, scope: {}, permission: [], mcp: [], effectiveTools: [] };
}

function details(ctx, record, who) {
  const w = wordOf(ctx, record.id);
  const out = { ...defaults(ctx, record, who), ...(st(ctx).overrides.get(record.id) || {}) };
  out.word = { connected: w.connected, documentName: w.documentName, platform: w.platform };
  return out;
}

function manifest(host) {
  const base = `http://${host}`;
  return `<?xml version="1.0" encoding="UTF-8"?>
<OfficeApp xmlns="http://schemas.microsoft.com/office/appforoffice/1.1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="TaskPaneApp">
  <Id>5f0c8d1e-7a55-4a8e-9a51-0b3f1c9e0a11</Id>
  <Version>1.0.0.0</Version>
  <ProviderName>Orvel</ProviderName>
  <DefaultLocale>zh-CN</DefaultLocale>
  <DisplayName DefaultValue="Orvel"/>
  <Description DefaultValue="把 Word 文档配对到 Orvel 会话"/>
  <IconUrl DefaultValue="${base}/word/icon-32.png"/>
  <SupportUrl DefaultValue="${base}/word/help"/>
  <Hosts><Host Name="Document"/></Hosts>
  <DefaultSettings><SourceLocation DefaultValue="${base}/word/taskpane.html"/></DefaultSettings>
  <Permissions>ReadWriteDocument</Permissions>
</OfficeApp>
`;
}

function register(router, ctx) {
  ctx.conversationDetails = (record, who) => details(ctx, record, who);

  router.post('/conversations/:id/word/pair', (req, res, { url, params }) => {
    const v = ctx.conversations.visible(req, res, url, params.id);
    if (!v) return;
    const w = wordOf(ctx, params.id);
    if (w.connected) return sendError(res, 409, 'a document is connected');
    let code = '';
    for (const b of crypto.randomBytes(6)) code += CODE_CHARS[b % CODE_CHARS.length];
    Object.assign(w, { code, expires: Date.now() + PAIR_MS, owner: v.who.user.id });
    sendJson(res, 200, { code, expiresIn: PAIR_MS });
  });

  router.delete('/conversations/:id/word/connect', (req, res, { url, params }) => {
    const v = ctx.conversations.visible(req, res, url, params.id);
    if (!v) return;
    const w = wordOf(ctx, params.id);
    const was = w.connected;
    Object.assign(w, { connected: false, documentName: null, platform: null });
    if (was) ctx.events.publish({ event: 'word.disconnected', data: { sessionID: params.id }, userId: v.record.ownerID, kind: 'session' });
    sendJson(res, 200, { ok: true });
  });

  router.get('/word/manifest.xml', (req, res) => {
    const body = st(ctx).manifest ?? manifest(req.headers.host);
    res.writeHead(200, { 'Content-Type': 'application/xml; charset=utf-8', 'Access-Control-Allow-Origin': '*' });
    res.end(body);
  });

  router.post('/__test/word/pair', async (req, res, { body }) => {
    const b = (await body()) || {};
    for (const [id, w] of st(ctx).word) {
      if (!w.code || w.code !== b.code) continue;
      if (w.expires < Date.now()) break;
      Object.assign(w, { connected: true, documentName: b.documentName || '文档1.docx', platform: b.platform || null, code: null });
      const record = ctx.conversations.get(id);
      ctx.events.publish({ event: 'word.connected', data: { sessionID: id }, userId: record ? record.ownerID : w.owner, kind: 'session' });
      return sendJson(res, 200, { conversationID: id });
    }
    sendError(res, 404, 'unknown or expired code');
  });
  router.post('/__test/word/disconnect', async (req, res, { body }) => {
    const b = (await body()) || {};
    const w = wordOf(ctx, b.conversationID);
    Object.assign(w, { connected: false, documentName: null, platform: null });
    const record = ctx.conversations.get(b.conversationID);
    if (record) ctx.events.publish({ event: 'word.disconnected', data: { sessionID: b.conversationID }, userId: record.ownerID, kind: 'session' });
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/word/manifest', async (req, res, { body }) => {
    const b = (await body()) || {};
    st(ctx).manifest = typeof b.xml === 'string' ? b.xml : null;
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/conversation-info', async (req, res, { body }) => {
    const { conversationID, ...fields } = (await body()) || {};
    if (typeof conversationID !== 'string') return sendError(res, 400, 'conversationID required');
    st(ctx).overrides.set(conversationID, { ...(st(ctx).overrides.get(conversationID) || {}), ...fields });
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.conversationInfo = { word: new Map(), overrides: new Map(), manifest: null };
}

export { register, reset };
