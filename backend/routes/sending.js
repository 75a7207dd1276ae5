// Sending in the stand-in backend: attachments (multipart uploads), the agent conversation's
// `chat` call (a retry under the same `X-Idempotency-Key` is stored once), the first message of a new agent conversation (`web-chat`), stopping a run and
// revoking a message. Member-chat messages with their idempotency key are posted to
// `/conversations/<id>/messages` (routes/agent.js); when their echo goes out is set here.
//
// Test controls:
//   POST /__test/sending/echo  {order: "before"|"after", delayMs?}  when the echo of a member
//                              message (and of a new conversation's first message) is
//                              published: before the answer is sent (by delayMs before it), or
//                              after it (the default)

import { sendJson, sendError, readBody } from '../http-util.js';
import { stopRun, echoSetting, answerAndEcho, userMessage, publishPrompt } from './agent.js';

const MAX_FILE = 20 * 1024 * 1024;
const TITLE_MAX = 30;

// A multipart/form-data body as a list of {name, filename, mimeType, body} in order.
function parseMultipart(buf, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const delimiter = Buffer.from('--' + (m[1] || m[2]).trim());
  const fields = [];
  let pos = buf.indexOf(delimiter);
  if (pos < 0) return null;
  for (;;) {
    pos += delimiter.length;
    if (buf[pos] === 0x2d && buf[pos + 1] === 0x2d) break; // the closing delimiter
    pos += 2; // CRLF after the delimiter
    const headEnd = buf.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = buf.slice(pos, headEnd).toString('utf8');
    const next = buf.indexOf(delimiter, headEnd + 4);
    if (next < 0) return null;
    const body = buf.slice(headEnd + 4, next - 2); // the CRLF before the delimiter
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head);
    const name = disposition && /\bname="([^"]*)"/i.exec(disposition[1]);
    const filename = disposition && /\bfilename="([^"]*)"/i.exec(disposition[1]);
    const type = /content-type:\s*([^\r\n]*)/i.exec(head);
    fields.push({
      name: name ? name[1] : '',
      filename: filename ? filename[1] : null,
      mimeType: type ? type[1].trim() : 'application/octet-stream',
      body,
    });
    pos = next;
  }
  return fields;
}

async function readMultipart(req, res) {
  let fields;
  try {
    fields = parseMultipart(await readBody(req), req.headers['content-type']);
  } catch (err) {
    sendError(res, err.status || 400, err.message);
    return null;
  }
  if (!fields) {
    sendError(res, 400, 'multipart body expected');
    return null;
  }
  return fields;
}

function st(ctx) {
  return ctx.state.sending;
}

// Stores uploaded files as attachments of the conversation; answers their descriptions, in
// the order they were sent. A file over 20 MiB refuses the whole upload.
function storeFiles(ctx, cid, files) {
  if (files.some((f) => f.body.length > MAX_FILE)) return null;
  return files.map((f) => {
    const id = ctx.conversations.newId('prt_');
    const entry = { id, filename: f.filename || 'file', mimeType: f.mimeType, size: f.body.length, sessionID: cid };
    ctx.state.conversations.attachments.set(`${cid}\n${id}`, { filename: entry.filename, mimeType: f.mimeType, body: f.body });
    st(ctx).uploads.set(id, { ...entry });
    return entry;
  });
}

// The member's message in an agent conversation, stored; `echo` then publishes it to the owner
// and starts the run (the caller decides when, relative to its answer).
function storePrompt(ctx, record, who, text, attachments, replyTo) {
  const msg = userMessage(ctx, record, who, text, attachments, replyTo);
  ctx.conversations.append(record.id, msg);
  record.time = { ...(record.time || {}), updated: msg.time.created };
  const { parts, ...head } = msg;
  return () => publishPrompt(ctx, record, { message: head, text, attachments }, text);
}

function register(router, ctx) {
  ctx.addCorsHeader('X-Idempotency-Key');

  const ownConversation = (req, res, url, id) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return null;
    const record = ctx.conversations.get(id);
    if (!record || !ctx.conversations.canSee(record, who.user.id)) {
      sendError(res, 404, 'conversation not found');
      return null;
    }
    return { who, record };
  };

  router.post('/conversations/:id/attachment', async (req, res, { url, params }) => {
    const v = ownConversation(req, res, url, params.id);
    if (!v) return;
    const fields = await readMultipart(req, res);
    if (!fields) return;
    const files = fields.filter((f) => f.name === 'files' && f.filename !== null);
    if (!files.length) return sendError(res, 400, 'no files');
    const stored = storeFiles(ctx, v.record.id, files);
    if (!stored) return sendError(res, 413, 'file too large (20 MiB at most)');
    sendJson(res, 200, stored);
  });

  router.post('/conversations/:id/chat', async (req, res, { url, params, body }) => {
    const v = ownConversation(req, res, url, params.id);
    if (!v) return;
    if (v.record.kind !== 'ai') return sendError(res, 400, 'not an agent conversation');
    const b = await body();
    const text = typeof b.text === 'string' ? b.text : '';
    const ids = Array.isArray(b.fileIds) ? b.fileIds : [];
    const attachments = [];
    for (const id of ids) {
      const a = st(ctx).uploads.get(id);
      if (!a || a.sessionID !== v.record.id) return sendError(res, 400, `unknown file ${id}`);
      attachments.push(a);
    }
    if (!text.trim() && !attachments.length) return sendError(res, 400, 'text or files required');
    // A key seen before is a retried send: it is answered, and stored only the first time.
    const key = req.headers['x-idempotency-key'];
    const seen = key ? `${v.who.user.id}\n${key}` : null;
    if (seen && st(ctx).chatKeys.has(seen)) return sendJson(res, 200, { ok: true });
    if (seen) st(ctx).chatKeys.add(seen);
    sendJson(res, 200, { ok: true });
    storePrompt(ctx, v.record, v.who, text, attachments, b.replyTo)();
  });

  router.post('/conversations/web-chat', async (req, res, { url }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const fields = await readMultipart(req, res);
    if (!fields) return;
    const message = fields.find((f) => f.name === 'message' && f.filename === null);
    const text = message ? message.body.toString('utf8') : '';
    const files = fields.filter((f) => f.name === 'attachments' && f.filename !== null);
    if (!text.trim() && !files.length) return sendError(res, 400, 'message or attachments required');
    const id = ctx.conversations.newId('ses_');
    const record = {
      id, kind: 'ai', title: text.slice(0, TITLE_MAX) || '新会话', ownerID: who.user.id, status: 'idle', hasUnread: false,
      participants: [{ userID: who.user.id, displayName: who.user.username }], time: { updated: Date.now() },
    };
    const stored = storeFiles(ctx, id, files);
    if (!stored) return sendError(res, 413, 'file too large (20 MiB at most)');
    ctx.state.conversations.records.set(id, record);
    ctx.state.conversations.items.set(id, []);
    ctx.state.conversations.bindings.set(id, [{ channel: 'web' }]);
    st(ctx).created.push(id);
    // The page has no stream for the new conversation yet: it catches up from the start. With
    // the echo set to "before", its blank page's stream sees the first message before the id.
    await answerAndEcho(ctx, res, { sessionID: id }, storePrompt(ctx, record, who, text, stored, null));
  });

  router.post('/conversations/:id/stop', (req, res, { url, params }) => {
    const v = ownConversation(req, res, url, params.id);
    if (!v) return;
    stopRun(ctx, v.record);
    sendJson(res, 200, { ok: true });
  });

  // Members revoke only their own messages.
  router.delete('/messages/:id', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    for (const record of ctx.state.conversations.records.values()) {
      if (!ctx.conversations.canSee(record, who.user.id)) continue;
      const msg = ctx.conversations.items(record.id).find((m) => m.id === params.id && (!m._type || m._type === 'message'));
      if (!msg) continue;
      if (msg.senderID !== who.user.id) return sendError(res, 403, 'only the sender may revoke a message');
      msg.revoked = true;
      sendJson(res, 200, { ok: true });
      const targets = new Set([record.ownerID, ...(record.participants || []).map((p) => p.userID)].filter(Boolean));
      for (const userId of targets) {
        ctx.events.publish({ event: 'im.message-revoked', data: { messageID: msg.id, conversationID: record.id }, userId, kind: 'session' });
      }
      return;
    }
    sendError(res, 404, 'message not found');
  });

  router.post('/__test/sending/echo', async (req, res, { body }) => {
    const b = await body();
    Object.assign(echoSetting(ctx), { order: b.order === 'before' ? 'before' : 'after', delayMs: Number(b.delayMs) || 0 });
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.sending = { uploads: new Map(), created: [], chatKeys: new Set() };
}

export { register, reset, parseMultipart };
