// Handover requests of the stand-in backend: the agent asks the member for what only they can
// give (a confirmation, a text, a file) in tasks of a request.
//
//   GET  /handover                                   the caller's open requests, a list of
//        {id, sessionID, summary, time: {created}, tasks: [{id, title, description,
//        deliverable, required, status, result?, rejectReason?}]}
//   POST /handover/<id>/task/<taskID>/deliver        confirm {sessionID}; text {sessionID, text};
//        file: multipart with `file` and `sessionID`
//   POST /handover/<id>/task/<taskID>/reject         {sessionID, reason} (an empty reason: 400)
//   POST /handover/<id>/cancel                       {sessionID}
// Only the request's owner acts on it; the body's `sessionID` decides nothing. Each change
// publishes `handover.delivered` or `handover.completed` to the owner (a request whose every
// task is settled, or that was cancelled, is completed and leaves the list); a new request
// publishes `handover.created`. The agent opens one when its script has a `handover` option.
//
// Test controls:
//   POST /__test/handover {username, sessionID?, summary, tasks, ageMs?}  open a request
//   GET  /__test/handover                            every request, with the delivered files'
//                                                    names and sizes

import { sendJson, sendError, readBody } from '../http-util.js';
import { parseMultipart } from './sending.js';

const DELIVERABLES = new Set(['confirm', 'text', 'file']);

function st(ctx) {
  return ctx.state.handover;
}

function publicRequest(r) {
  return {
    id: r.id,
    sessionID: r.sessionID,
    summary: r.summary,
    time: { created: r.created },
    tasks: r.tasks.map((t) => ({ ...t })),
  };
}

function openRequest(ctx, ownerID, { sessionID = '', summary = '', tasks = [], ageMs = 0 } = {}) {
  const s = st(ctx);
  const id = `hnd_${++s.seq}`;
  const request = {
    id,
    ownerID,
    sessionID: String(sessionID || ''),
    summary: String(summary || ''),
    created: Date.now() - (Number(ageMs) || 0),
    state: 'open',
    files: [],
    tasks: (Array.isArray(tasks) ? tasks : []).map((t, i) => ({
      id: typeof t.id === 'string' && t.id ? t.id : `task_${i + 1}`,
      title: String(t.title || ''),
      description: String(t.description || ''),
      deliverable: String(t.deliverable || 'confirm'),
      required: Boolean(t.required),
      status: 'pending',
    })),
  };
  s.requests.push(request);
  ctx.events.publish({ event: 'handover.created', data: { requestID: id, sessionID: request.sessionID }, userId: ownerID, kind: 'session' });
  return request;
}

function settle(ctx, request, event) {
  const data = { requestID: request.id, sessionID: request.sessionID };
  ctx.events.publish({ event, data, userId: request.ownerID, kind: 'session' });
  if (request.state === 'open' && request.tasks.every((t) => t.status !== 'pending')) request.state = 'completed';
  if (request.state !== 'open') ctx.events.publish({ event: 'handover.completed', data: { ...data, state: request.state }, userId: request.ownerID, kind: 'session' });
}

// The caller's open request and its pending task, or null after answering the error.
function target(ctx, req, res, url, params, { task = true } = {}) {
  const who = ctx.auth.requireUser(req, res, url);
  if (!who) return null;
  const request = st(ctx).requests.find((r) => r.id === params.id && r.ownerID === who.user.id && r.state === 'open');
  if (!request) {
    sendError(res, 404, 'handover not found');
    return null;
  }
  if (!task) return { request };
  const t = request.tasks.find((x) => x.id === params.taskID);
  if (!t) {
    sendError(res, 404, 'task not found');
    return null;
  }
  if (t.status !== 'pending') {
    sendError(res, 409, 'task already settled');
    return null;
  }
  return { request, task: t };
}

async function deliveryOf(req, res, task) {
  const type = req.headers['content-type'] || '';
  if (task.deliverable === 'file') {
    const fields = type.startsWith('multipart/form-data') ? parseMultipart(await readBody(req), type) : null;
    const file = (fields || []).find((f) => f.name === 'file' && f.filename !== null);
    if (!file) {
      sendError(res, 400, 'a file is required');
      return null;
    }
    return { result: { filename: file.filename }, file: { taskID: task.id, filename: file.filename, size: file.body.length, mimeType: file.mimeType } };
  }
  let b;
  try {
    b = JSON.parse((await readBody(req)).toString('utf8') || '{}');
  } catch {
    sendError(res, 400, 'invalid JSON body');
    return null;
  }
  if (task.deliverable === 'text') {
    const text = typeof b.text === 'string' ? b.text.trim() : '';
    if (!text) {
      sendError(res, 400, 'text is required');
      return null;
    }
    return { result: { text } };
  }
  return { result: {} };
}

function register(router, ctx) {
  ctx.handover = { open: (ownerID, fields) => openRequest(ctx, ownerID, fields) };

  router.get('/handover', (req, res, { url }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    sendJson(res, 200, st(ctx).requests.filter((r) => r.ownerID === who.user.id && r.state === 'open').map(publicRequest));
  });

  router.post('/handover/:id/task/:taskID/deliver', async (req, res, { url, params }) => {
    const t = target(ctx, req, res, url, params);
    if (!t) return;
    if (!DELIVERABLES.has(t.task.deliverable)) return sendError(res, 400, 'this task takes no delivery');
    const d = await deliveryOf(req, res, t.task);
    if (!d) return;
    // The task may have been settled while its body was read.
    if (t.task.status !== 'pending') return sendError(res, 409, 'task already settled');
    t.task.status = 'delivered';
    t.task.result = d.result;
    if (d.file) t.request.files.push(d.file);
    sendJson(res, 200, { ok: true });
    settle(ctx, t.request, 'handover.delivered');
  });

  router.post('/handover/:id/task/:taskID/reject', async (req, res, { url, params, body }) => {
    const t = target(ctx, req, res, url, params);
    if (!t) return;
    const b = await body();
    const reason = typeof b.reason === 'string' ? b.reason.trim() : '';
    if (!reason) return sendError(res, 400, 'reason is required');
    if (t.task.status !== 'pending') return sendError(res, 409, 'task already settled');
    t.task.status = 'rejected';
    t.task.rejectReason = reason;
    sendJson(res, 200, { ok: true });
    settle(ctx, t.request, 'handover.delivered');
  });

  router.post('/handover/:id/cancel', async (req, res, { url, params }) => {
    const t = target(ctx, req, res, url, params, { task: false });
    if (!t) return;
    t.request.state = 'cancelled';
    sendJson(res, 200, { ok: true });
    settle(ctx, t.request, 'handover.completed');
  });

  router.post('/__test/handover', async (req, res, { body }) => {
    const b = await body();
    const user = ctx.auth.findUser((u) => u.username === b.username);
    if (!user) return sendError(res, 404, 'no such member');
    sendJson(res, 200, publicRequest(openRequest(ctx, user.id, b)));
  });
  router.get('/__test/handover', (req, res) => sendJson(res, 200, st(ctx).requests.map((r) => ({ ...publicRequest(r), ownerID: r.ownerID, state: r.state, files: r.files }))));
}

const MINUTE = 60000;

// The demo: alice's weekly report asks for one of each deliverable.
function seedDemo(ctx) {
  const s = st(ctx);
  s.requests.push({
    id: `hnd_${++s.seq}`,
    ownerID: 'u-alice',
    sessionID: 'ses_demo_weekly_report',
    summary: '周报需要你补充三项信息：\n1. 确认发布时间\n2. 本周风险说明\n3. 上传预算表',
    created: Date.now() - 25 * MINUTE,
    state: 'open',
    files: [],
    tasks: [
      { id: 'task_1', title: '确认发布时间', description: '本周五 18:00 发布，确认后写入周报。', deliverable: 'confirm', required: true, status: 'pending' },
      { id: 'task_2', title: '本周风险', description: '用一两句话说明本周最大的风险。', deliverable: 'text', required: false, status: 'pending' },
      { id: 'task_3', title: '预算表', description: '上传最新的预算表（XLSX）。', deliverable: 'file', required: true, status: 'pending' },
    ],
  });
}

function reset(ctx) {
  ctx.state.handover = { requests: [], seq: 0 };
  seedDemo(ctx);
}

export { register, reset };
