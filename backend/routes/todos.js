// The agent's plan per conversation: `GET /conversations/<id>/todos` answers the items of the
// conversation's latest `todo.updated` (a list of {content, status, priority}), or an empty
// list. Runs record their plan through ctx.todos.
//
// Test control: POST /__test/todos {conversationID, todos}   replace one conversation's plan.

import { sendJson, sendError } from '../http-util.js';

const DEMO_PLAN = [
  { content: '汇总各组本周进展', status: 'completed', priority: 'high' },
  { content: '整理风险与阻塞项', status: 'in_progress', priority: 'high' },
  { content: '补充预算执行情况', status: 'pending', priority: 'medium' },
  { content: '生成周报并发送', status: 'pending', priority: 'low' },
];

function register(router, ctx) {
  ctx.todos = { record: (id, todos) => ctx.state.todos.set(id, todos) };

  router.get('/conversations/:id/todos', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const record = ctx.conversations.get(params.id);
    if (!ctx.conversations.canSee(record, who.user.id)) return sendError(res, 404, 'conversation not found');
    sendJson(res, 200, ctx.state.todos.get(params.id) || []);
  });
  router.post('/__test/todos', async (req, res, { body }) => {
    const b = await body();
    ctx.state.todos.set(String(b.conversationID), b.todos);
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  ctx.state.todos = new Map([['ses_demo_weekly_report', DEMO_PLAN.map((t) => ({ ...t }))]]);
}

export { register, reset };
