// The agent of the stand-in backend and the conversation list.
//
// Posting a prompt to an agent conversation starts a scripted run that is published on the
// session streams of the conversation's owner: `session-status` busy, an intermediate step
// message (reasoning, tool parts moving through pending, running and completed or error),
// optionally a question that pauses the run until it is replied to or rejected, the final
// message whose answer text grows under one part id through `part-updated`, `todo.updated`,
// `suggestion-ready`, `message-completed` with `finish` and token counts, then idle. Every
// message is stored as it is produced, so a catch-up in the middle of a run finds the state
// of the moment (a streaming message without `finish`, its parts so far).
//
// A prompt posted while a run of the conversation is going on waits until that run has ended.
//
// Posting to a direct or group chat stores the message and publishes `message-created` to
// every participant.
//
// The list: `GET /conversations` grouped by the member's local day (today, yesterday, the
// last seven days, earlier) with keyset cursors {t, id} over (updated time, id) descending,
// per group, or filtered by answer feedback.
//
// Test controls:
//   POST /__test/agent/script  {conversationID?, ...script}  the script of the next runs of one
//                              conversation (without an id: of every conversation); {} restores
//                              the demo script
//   GET  /__test/agent/runs                                  the runs started since the reset
//   POST /__test/agent/seed    {username, count}             give a member `count` more
//                              conversations spread over sixty days (for paging)
// A script holds any of: delayMs (between events), reasoning (text, or false), tools (list of
// {tool, input, output, status "completed" or "error", error, or mcp {server, tool,
// arguments}: a tool of the member's local server, called through the desktop relay}), question ({questions}: pause
// for it), answer (Markdown), deltas (number of part-updated events of the answer), finish
// ("stop", "error" or "compaction"), error (message of an error finish), todos, suggestions,
// tokens, handover ({summary, tasks}: a handover request opened at the end of the answer),
// cutAfter (end the owner's session streams after that many events of the run, or after each
// of a list of counts),
// pauseAfter (hold the run after that many events until POST /__test/agent/resume
// {conversationID}).

import { sendJson, sendError } from '../http-util.js';

const DAY = 24 * 60 * 60 * 1000;
const PAGE_LIMIT_MAX = 100;
const GROUPS = ['today', 'yesterday', 'week', 'earlier'];

const DEMO_ANSWER = [
  '## 部署检查结果',
  '',
  '我读取了部署脚本并做了一次演练，结论如下：',
  '',
  '### 要点',
  '',
  '- 脚本可以在预发布环境运行',
  '- 缺少回滚步骤，建议补上',
  '- 环境变量 `DEPLOY_ENV` 需要显式设置',
  '',
  '| 检查项 | 结果 |',
  '| --- | --- |',
  '| 语法 | 通过 |',
  '| 权限 | 通过 |',
  '| 回滚 | 缺失 |',
  '',
  '```bash',
  'DEPLOY_ENV=staging bash deploy.sh --dry-run',
  'echo "rollback: git checkout $PREV_TAG"',
  '```',
  '',
  '需要我把回滚步骤直接写进脚本吗？',
].join('\n');

const DEMO_SCRIPT = {
  delayMs: 60,
  reasoning: '先读取部署脚本，再做一次演练。',
  tools: [{ tool: 'bash', input: { cmd: 'bash deploy.sh --dry-run' }, output: 'dry run finished: 12 steps, 0 errors' }],
  answer: DEMO_ANSWER,
  deltas: 24,
  finish: 'stop',
  todos: [
    { id: 't1', content: '检查部署脚本', status: 'completed' },
    { id: 't2', content: '补充回滚步骤', status: 'pending' },
  ],
  suggestions: ['把回滚步骤写进脚本', '生成部署清单'],
  tokens: 8200,
};

// The error of a message whose run the member stopped.
const STOPPED_TEXT = '已停止';

const TITLES = ['周报整理', '预算复核', '接口文档', '发布计划', '测试用例', '会议纪要', '竞品分析', '用户反馈', '部署脚本', '数据清洗'];

function st(ctx) {
  return ctx.state.agent;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function recordTime(ctx, record) {
  if (record.time && typeof record.time.updated === 'number') return record.time.updated;
  const items = ctx.conversations.items(record.id);
  for (let i = items.length - 1; i >= 0; i--) {
    const t = items[i].time && items[i].time.created;
    if (typeof t === 'number') return t;
  }
  return 0;
}

function touch(record, time = Date.now()) {
  record.time = { ...(record.time || {}), updated: time };
}

// The member's listed conversations, newest first (sub-agent children are never listed).
function listed(ctx, userId) {
  const out = [];
  for (const record of ctx.state.conversations.records.values()) {
    if (record.parentID || !ctx.conversations.canSee(record, userId)) continue;
    out.push({ record, t: recordTime(ctx, record) });
  }
  out.sort((a, b) => b.t - a.t || (a.record.id < b.record.id ? 1 : a.record.id > b.record.id ? -1 : 0));
  return out;
}

function dayOf(t, tzOffset) {
  return Math.floor((t - tzOffset * 60000) / DAY);
}

function groupOf(t, now, tzOffset) {
  const d = dayOf(now, tzOffset) - dayOf(t, tzOffset);
  if (d <= 0) return 'today';
  if (d === 1) return 'yesterday';
  if (d < 7) return 'week';
  return 'earlier';
}

// The record as the list shows it: the time it sorts by and the avatars' participants.
function listRecord(entry) {
  const r = entry.record;
  return {
    ...r,
    time: { ...(r.time || {}), updated: entry.t },
    _participants: (r.participants || []).map((p) => ({ userId: p.userID, kind: p.kind || 'human', displayName: p.displayName })),
  };
}

// One keyset page of `entries` (sorted newest first) after the cursor (before, beforeId).
function page(entries, limit, before, beforeId) {
  let rest = entries;
  if (before !== null) {
    rest = entries.filter((e) => e.t < before || (e.t === before && beforeId !== null && e.record.id < beforeId));
  }
  const items = rest.slice(0, limit);
  const last = items[items.length - 1];
  const nextCursor = rest.length > limit && last ? { t: last.t, id: last.record.id } : null;
  return { items: items.map(listRecord), nextCursor };
}

function numberParam(query, name) {
  if (!query.has(name) || query.get(name) === '') return null;
  const n = Number(query.get(name));
  return Number.isFinite(n) ? n : null;
}

function listConversations(ctx, who, query) {
  const limit = Math.max(1, Math.min(PAGE_LIMIT_MAX, Number(query.get('limit')) || 20));
  const tzOffset = numberParam(query, 'tzOffset') || 0;
  const now = Date.now();
  const all = listed(ctx, who.user.id);
  const feedback = query.get('feedback');
  if (feedback === 'like' || feedback === 'dislike') {
    const hits = all.filter((e) => ctx.conversations.items(e.record.id).some((m) => m.feedback && m.feedback.value === feedback));
    return page(hits, limit, numberParam(query, 'before'), query.get('beforeId'));
  }
  const byGroup = Object.fromEntries(GROUPS.map((g) => [g, []]));
  for (const e of all) byGroup[groupOf(e.t, now, tzOffset)].push(e);
  const group = query.get('group');
  if (group) {
    if (!GROUPS.includes(group)) return null;
    return page(byGroup[group], limit, numberParam(query, 'before'), query.get('beforeId'));
  }
  // The first grouped page: today and yesterday are paged; the older groups are loaded only
  // when the member opens them. Every group is counted.
  const groups = {};
  const counts = {};
  const cursors = {};
  for (const g of GROUPS) {
    if (g === 'today' || g === 'yesterday') {
      const p = page(byGroup[g], limit, null, null);
      groups[g] = p.items;
      counts[g] = byGroup[g].length;
      cursors[g] = p.nextCursor;
    } else {
      groups[g] = [];
      counts[g] = byGroup[g].length;
    }
  }
  return { groups, counts, cursors };
}

// --- runs -------------------------------------------------------------------------------

// Demo conversations whose runs differ from the demo script.
const DEMO_SCRIPTS = {
  ses_demo_local_tools: {
    reasoning: '用本地 MCP 服务回显一段文字。',
    tools: [
      {
        tool: 'echo',
        displayName: '本地 MCP：echo',
        icon: '🧩',
        category: 'mcp',
        input: { message: '来自本地 MCP 服务的问候' },
        mcp: { server: 'everything', tool: 'echo', arguments: { message: '来自本地 MCP 服务的问候' } },
      },
    ],
    answer: '本地 MCP 服务 `everything` 已经回显了这段文字。在浏览器里打开时没有本地服务，这一步会失败。',
    deltas: 6,
    todos: null,
    suggestions: [],
  },
};

function scriptFor(ctx, id) {
  const s = st(ctx);
  return { ...DEMO_SCRIPT, ...(DEMO_SCRIPTS[id] || {}), ...(s.scripts.get('*') || {}), ...(s.scripts.get(id) || {}) };
}

// Splits `text` into `n` growing prefixes (the last is the whole text).
function prefixes(text, n) {
  const count = Math.max(1, Math.min(n, text.length || 1));
  const out = [];
  for (let i = 1; i <= count; i++) out.push(text.slice(0, Math.round((text.length * i) / count)));
  return out;
}

class Run {
  constructor(ctx, record, script, prompt) {
    this.ctx = ctx;
    this.record = record;
    this.cid = record.id;
    this.owner = record.ownerID;
    this.script = script;
    this.prompt = prompt;
    this.events = 0;
    this.log = { conversationID: this.cid, prompt, events: [], state: 'running' };
  }

  newId(prefix) {
    return this.ctx.conversations.newId(prefix, Date.now());
  }

  async emit(event, data) {
    // A stopped run publishes nothing more; throwing ends it where it stands.
    if (this.stopped) throw Object.assign(new Error('run stopped'), { stopped: true });
    this.events += 1;
    this.log.events.push(event);
    this.ctx.events.publish({ event, data, userId: this.owner, kind: 'session' });
    const cuts = [].concat(this.script.cutAfter || []).map(Number);
    // The cut comes right after this event, which the client has been sent.
    if (cuts.includes(this.events)) this.ctx.events.drop({ userId: this.owner, kind: 'session' }, { delivered: true });
    if (this.script.pauseAfter && this.events === Number(this.script.pauseAfter)) {
      const state = this.log.state;
      this.log.state = 'paused';
      await new Promise((resolve) => st(this.ctx).paused.set(this.cid, resolve));
      this.log.state = state;
    }
    await sleep(Number(this.script.delayMs) || 0);
  }

  message(fields = {}) {
    const msg = { id: this.newId('msg_'), sessionID: this.cid, conversationID: this.cid, role: 'assistant', parts: [], time: { created: Date.now() }, ...fields };
    this.ctx.conversations.append(this.cid, msg);
    this.openMessage = msg;
    return msg;
  }

  // Stores the part in its message (replacing the earlier state) and publishes it.
  async part(msg, part) {
    const i = msg.parts.findIndex((p) => p.id === part.id);
    const copy = JSON.parse(JSON.stringify(part));
    if (i >= 0) msg.parts[i] = copy;
    else msg.parts.push(copy);
    await this.emit('part-updated', part);
  }

  async complete(msg, fields) {
    Object.assign(msg, fields);
    if (this.openMessage === msg) this.openMessage = null;
    touch(this.record);
    await this.emit('message-completed', { message: msg });
  }

  async steps() {
    const { reasoning, tools } = this.script;
    if (!reasoning && !(Array.isArray(tools) && tools.length)) return;
    const step = this.message();
    this.stepMessage = step;
    await this.emit('message-created', { message: { ...step, parts: [] }, text: '' });
    const base = { messageID: step.id, sessionID: this.cid };
    if (reasoning) {
      const part = { ...base, id: this.newId('prt_'), type: 'reasoning', text: '', time: { start: Date.now() } };
      for (const text of prefixes(String(reasoning), 3)) await this.part(step, { ...part, text });
      await this.part(step, { ...part, text: String(reasoning), time: { start: part.time.start, end: Date.now() } });
    }
    for (const t of Array.isArray(tools) ? tools : []) {
      const id = this.newId('prt_');
      const tool = { ...base, id, type: 'tool', tool: t.tool || 'bash', displayName: t.displayName || (t.tool === 'read_file' ? '读取文件' : '执行命令'), icon: t.icon || '💻', category: t.category || 'shell' };
      await this.part(step, { ...tool, state: { status: 'pending', input: t.input || {} } });
      await this.part(step, { ...tool, state: { status: 'running', input: t.input || {} } });
      let end = t.status === 'error'
        ? { status: 'error', input: t.input || {}, error: t.error || 'tool failed' }
        : { status: 'completed', input: t.input || {}, output: t.output === undefined ? 'ok' : t.output };
      // A tool of one of the member's local servers runs for real, through the relay.
      if (t.mcp) {
        try {
          end = { status: 'completed', input: t.input || {}, output: await this.ctx.mcp.callTool(this.owner, t.mcp.server, t.mcp.tool, t.mcp.arguments) };
        } catch (err) {
          end = { status: 'error', input: t.input || {}, error: err.message };
        }
      }
      await this.part(step, { ...tool, state: end, time: { end: Date.now() } });
    }
    await this.complete(step, { finish: 'tool-calls', tokens: { total: Math.max(0, (Number(this.script.tokens) || 0) - 500) } });
  }

  // Pauses until the member replies to or rejects the question; answers the outcome.
  async question() {
    const q = this.script.question;
    if (!q) return null;
    const item = { _type: 'question', id: this.newId('que_'), sessionID: this.cid, status: 'pending', questions: q.questions || [], time: { created: Date.now() } };
    this.ctx.conversations.append(this.cid, item);
    const outcome = new Promise((resolve) => st(this.ctx).waiting.set(item.id, { item, resolve, run: this }));
    await this.emit('question.asked', { ...item });
    return outcome;
  }

  async answer(outcome) {
    const s = this.script;
    const final = this.message();
    await this.emit('message-created', { message: { ...final, parts: [] }, text: '' });
    let text = String(s.answer || '');
    if (outcome && outcome.answers) text = `你选择了：${outcome.answers.map((a) => (a || []).map((x) => x.label).join('、')).join('；')}\n\n${text}`;
    if (outcome && outcome.rejected) text = '好的，已取消。';
    const finish = s.finish === 'error' ? 'error' : 'stop';
    if (text && finish !== 'error') {
      const part = { id: this.newId('prt_'), messageID: final.id, sessionID: this.cid, type: 'text', isFinishMessage: true };
      for (const t of prefixes(text, Number(s.deltas) || 1)) await this.part(final, { ...part, text: t });
    }
    if (Array.isArray(s.todos) && s.todos.length) {
      this.ctx.todos?.record(this.cid, s.todos);
      await this.emit('todo.updated', { sessionID: this.cid, todos: s.todos });
    }
    if (s.handover) this.ctx.handover?.open(this.owner, { ...s.handover, sessionID: this.cid });
    if (Array.isArray(s.suggestions) && s.suggestions.length) {
      // Kept with the answer too, so that a client that was away when they were published
      // finds them when it catches up.
      final.parts.push({ id: this.newId('prt_'), messageID: final.id, sessionID: this.cid, type: 'suggestion', items: [...s.suggestions] });
      await this.emit('suggestion-ready', { sessionID: this.cid, messageID: final.id, items: s.suggestions });
    }
    const fields = { finish, tokens: { total: Number(s.tokens) || 0 } };
    if (finish === 'error') fields.error = { message: s.error || '运行失败' };
    this.answered = true;
    await this.complete(final, fields);
    if (s.finish === 'compaction') {
      const c = this.message({ summary: true });
      const part = { id: this.newId('prt_'), messageID: c.id, sessionID: this.cid, type: 'text', text: '## 上下文摘要\n\n- 已完成部署检查' };
      c.parts.push(part);
      await this.emit('message-created', { message: { ...c, parts: [] }, text: '' });
      await this.complete(c, { finish: 'stop', tokens: { total: Math.round((Number(s.tokens) || 0) / 3) } });
    }
  }

  // Goes on with a turn that a question paused before this server held a run for it (the demo
  // data's question): the turn's unfinished step finishes, then the answer follows.
  async resume(outcome) {
    this.record.status = 'busy';
    await this.emit('session-status', { sessionID: this.cid, status: { type: 'busy' } });
    const items = this.ctx.conversations.items(this.cid);
    const open = items.filter((m) => !m._type && m.role === 'assistant' && !m.finish && !m.summary).pop();
    if (open) {
      for (const p of [...open.parts]) {
        if (p.type === 'reasoning' && !(p.time && p.time.end)) await this.part(open, { ...p, messageID: open.id, sessionID: this.cid, time: { ...p.time, end: Date.now() } });
        if (p.type === 'tool' && p.state && (p.state.status === 'running' || p.state.status === 'pending')) {
          await this.part(open, { ...p, messageID: open.id, sessionID: this.cid, state: { ...p.state, status: 'completed', output: 'ok' }, time: { end: Date.now() } });
        }
      }
      await this.complete(open, { finish: 'tool-calls' });
    }
    await this.answer(outcome);
    this.record.status = 'idle';
    this.log.state = 'done';
    await this.emit('session-status', { sessionID: this.cid, status: { type: 'idle' } });
  }

  async start() {
    this.started = true;
    this.record.status = 'busy';
    await this.emit('session-status', { sessionID: this.cid, status: { type: 'busy' } });
    await this.steps();
    const outcome = await this.question();
    await this.answer(outcome);
    this.log.state = 'done';
    // The conversation stays busy when a prompt waits for this run: its run follows at once.
    if (st(this.ctx).queued.get(this.cid)?.length) return;
    this.record.status = 'idle';
    await this.emit('session-status', { sessionID: this.cid, status: { type: 'idle' } });
  }
}

// A conversation runs one turn at a time: a prompt sent while the agent still answers waits
// until that run has ended (or is dropped by a stop), as a busy session of the agent does.
function startRun(ctx, record, prompt) {
  const s = st(ctx);
  if (s.active.has(record.id)) {
    if (!s.queued.has(record.id)) s.queued.set(record.id, []);
    s.queued.get(record.id).push(prompt);
    return;
  }
  const run = new Run(ctx, record, scriptFor(ctx, record.id), prompt);
  s.runs.push(run.log);
  s.active.set(record.id, run);
  const next = () => {
    if (s.active.get(record.id) !== run) return;
    s.active.delete(record.id);
    const waiting = s.queued.get(record.id);
    if (waiting && waiting.length) startRun(ctx, record, waiting.shift());
  };
  run.start().then(next).catch((err) => {
    if (err && err.stopped) return;
    run.log.state = 'failed';
    console.error('[agent] run failed:', err);
    next();
  });
}

// Ends the turn of a stopped run as it stands: its running tools fail, the step it was in is
// finished as a step, and its answer (the one it was writing, else an empty one) ends with an
// error saying that it was stopped. A run that had already answered is left as it is.
function endStoppedTurn(ctx, record, run) {
  if (!run.started || run.answered) return;
  const publish = (event, data) => ctx.events.publish({ event, data, userId: record.ownerID, kind: 'session' });
  const open = run.openMessage;
  run.openMessage = null;
  let answer = open && open !== run.stepMessage ? open : null;
  if (open && open === run.stepMessage) {
    for (const p of open.parts) {
      if (p.type !== 'tool' || !p.state || (p.state.status !== 'running' && p.state.status !== 'pending')) continue;
      p.state = { ...p.state, status: 'error', error: STOPPED_TEXT };
      p.time = { ...(p.time || {}), end: Date.now() };
      publish('part-updated', { ...p, messageID: open.id, sessionID: record.id });
    }
    open.finish = 'tool-calls';
    publish('message-completed', { message: open });
  }
  if (!answer) {
    answer = { id: run.newId('msg_'), sessionID: record.id, conversationID: record.id, role: 'assistant', parts: [], time: { created: Date.now() } };
    ctx.conversations.append(record.id, answer);
    publish('message-created', { message: { ...answer }, text: '' });
  }
  Object.assign(answer, { finish: 'error', error: { message: STOPPED_TEXT } });
  touch(record);
  publish('message-completed', { message: answer });
}

// Stops the conversation's running run: its pending questions and the prompts waiting for it
// are dropped, the message it was writing ends as it stands with an error saying it was
// stopped (stored and published, so that the turn is closed for a client watching it and for
// one that opens it later), and the conversation goes idle.
function stopRun(ctx, record) {
  const s = st(ctx);
  const run = s.active.get(record.id);
  s.active.delete(record.id);
  s.queued.delete(record.id);
  if (run) {
    run.stopped = true;
    run.log.state = 'stopped';
    for (const [id, w] of s.waiting) if (w.run === run) s.waiting.delete(id);
    endStoppedTurn(ctx, record, run);
  }
  record.status = 'idle';
  ctx.events.publish({ event: 'session-status', data: { sessionID: record.id, status: { type: 'idle' } }, userId: record.ownerID, kind: 'session' });
}

// When the echo of a member's message goes out relative to the send's answer.
function echoSetting(ctx) {
  return st(ctx).echo;
}

// Sends the answer of a send and runs `echo` (which publishes the message) in the order the
// echo setting asks for: by default after the answer; "before" publishes first and holds the
// answer `delayMs` longer.
async function answerAndEcho(ctx, res, answer, echo) {
  const { order, delayMs } = echoSetting(ctx);
  if (order === 'before') {
    echo();
    if (delayMs) await sleep(delayMs);
    sendJson(res, 200, answer);
  } else {
    sendJson(res, 200, answer);
    echo();
  }
}

// A member's message as every send path stores it: a text part when there is text, then one
// part per attached file (descriptions as the upload stored them), and `replyTo` when given.
function userMessage(ctx, record, who, text, attachments = [], replyTo = null, now = Date.now()) {
  const msg = {
    id: ctx.conversations.newId('msg_', now),
    sessionID: record.id,
    conversationID: record.id,
    role: 'user',
    senderID: who.user.id,
    source: { channel: 'web', externalUserID: who.user.id, displayName: who.user.username },
    time: { created: now },
    parts: [],
  };
  if (text) msg.parts.push({ id: ctx.conversations.newId('prt_', now), messageID: msg.id, sessionID: record.id, type: 'text', text });
  for (const a of attachments) msg.parts.push({ ...a, messageID: msg.id, type: 'file' });
  if (typeof replyTo === 'string' && replyTo) msg.replyTo = replyTo;
  return msg;
}

// The echo of a member's message in an agent conversation goes to its owner; the agent's run
// on it starts at once.
function publishPrompt(ctx, record, payload, text) {
  ctx.events.publish({ event: 'message-created', data: payload, userId: record.ownerID, kind: 'session' });
  startRun(ctx, record, text);
}

// A pending question of the stored data that no run of this server asked (the demo data's):
// the run that asked it is taken up, and goes on when the question is answered.
function adoptQuestion(ctx, requestID) {
  for (const record of ctx.state.conversations.records.values()) {
    const item = ctx.conversations.items(record.id).find((it) => it._type === 'question' && it.id === requestID && it.status === 'pending');
    if (!item) continue;
    const run = new Run(ctx, record, { ...scriptFor(ctx, record.id), question: null }, '');
    const entry = {
      item,
      run,
      resolve: (outcome) => {
        st(ctx).runs.push(run.log);
        st(ctx).active.set(record.id, run);
        run.resume(outcome).then(() => {
          if (st(ctx).active.get(record.id) === run) st(ctx).active.delete(record.id);
        }).catch((err) => {
          if (err && err.stopped) return;
          run.log.state = 'failed';
          console.error('[agent] resumed run failed:', err);
        });
      },
    };
    st(ctx).waiting.set(requestID, entry);
    return entry;
  }
  return null;
}

// The questions a member may answer: their own conversations' pending ones.
function waitingQuestion(ctx, who, requestID, res) {
  const w = st(ctx).waiting.get(requestID) || adoptQuestion(ctx, requestID);
  const item = w ? w.item : null;
  if (!item || !ctx.conversations.canSee(ctx.conversations.get(item.sessionID), who.user.id)) {
    sendError(res, 404, 'question not found');
    return null;
  }
  return w;
}

function seedMember(ctx, userId, count, now = Date.now()) {
  const conv = ctx.state.conversations;
  for (let i = 0; i < count; i++) {
    // Denser near today, so that every group has several pages.
    const age = i < 30 ? i * 40 * 60000 : i < 60 ? DAY + (i - 30) * 20 * 60000 : 2 * DAY + ((i - 60) / Math.max(1, count - 60)) * 58 * DAY;
    const id = `ses_page_${userId}_${String(i).padStart(4, '0')}`;
    const record = { id, kind: 'ai', title: `${TITLES[i % TITLES.length]} ${i + 1}`, ownerID: userId, participants: [{ userID: userId, displayName: userId }], status: 'idle', hasUnread: false, time: { updated: now - age } };
    conv.records.set(id, record);
    conv.items.set(id, []);
  }
}

function ensureSeed(ctx) {
  const s = st(ctx);
  if (s.seeded) return;
  s.seeded = true;
  seedMember(ctx, 'u-carol', 300);
}

function register(router, ctx) {
  router.get('/conversations', (req, res, { url, query }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    ensureSeed(ctx);
    const answer = listConversations(ctx, who, query);
    if (!answer) return sendError(res, 400, 'unknown group');
    sendJson(res, 200, answer);
  });

  router.post('/conversations/:id/messages', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const record = ctx.conversations.get(params.id);
    if (!record || !ctx.conversations.canSee(record, who.user.id)) return sendError(res, 404, 'conversation not found');
    const b = await body();
    const text = typeof b.text === 'string' ? b.text : '';
    if (!text.trim()) return sendError(res, 400, 'text is required');
    const s = st(ctx);
    const key = req.headers['x-idempotency-key'];
    if (key && s.idempotency.has(`${who.user.id}\n${key}`)) return sendJson(res, 200, { id: s.idempotency.get(`${who.user.id}\n${key}`), idempotent: true });
    const msg = userMessage(ctx, record, who, text, [], b.replyTo);
    msg.text = text;
    // Only participants can be mentioned: a forged id notifies no one.
    const members = new Set((record.participants || []).map((p) => p && p.userID));
    if (Array.isArray(b.mentions)) msg.mentions = [...new Set(b.mentions.filter((m) => typeof m === 'string' && members.has(m)))];
    ctx.conversations.append(record.id, msg);
    touch(record, msg.time.created);
    if (key) s.idempotency.set(`${who.user.id}\n${key}`, msg.id);

    const { parts, ...head } = msg;
    const payload = { message: head, text };
    await answerAndEcho(ctx, res, { id: msg.id, idempotent: false }, () => {
      if (record.kind === 'ai') {
        publishPrompt(ctx, record, payload, text);
      } else {
        for (const p of record.participants || []) ctx.events.publish({ event: 'message-created', data: payload, userId: p.userID, kind: 'session' });
      }
    });
  });

  router.post('/conversations/:id/read', (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const record = ctx.conversations.get(params.id);
    if (!record || !ctx.conversations.canSee(record, who.user.id)) return sendError(res, 404, 'conversation not found');
    record.hasUnread = false;
    sendJson(res, 200, { ok: true });
  });

  router.post('/session/:sid/question/:rid/reply', async (req, res, { url, params, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const w = waitingQuestion(ctx, who, params.rid, res);
    if (!w) return;
    if (w.item.sessionID !== params.sid) return sendError(res, 404, 'question not found');
    const b = await body();
    if (!Array.isArray(b.answers)) return sendError(res, 400, 'answers must be a list');
    st(ctx).waiting.delete(params.rid);
    w.item.status = 'replied';
    w.item.answers = b.answers;
    sendJson(res, 200, { ok: true });
    await w.run.emit('question.replied', { sessionID: w.item.sessionID, requestID: w.item.id, answers: b.answers });
    w.resolve({ answers: b.answers });
  });

  router.post('/question/:rid/reject', async (req, res, { url, params }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const w = waitingQuestion(ctx, who, params.rid, res);
    if (!w) return;
    st(ctx).waiting.delete(params.rid);
    w.item.status = 'rejected';
    sendJson(res, 200, { ok: true });
    await w.run.emit('question.rejected', { sessionID: w.item.sessionID, requestID: w.item.id });
    w.resolve({ rejected: true });
  });

  router.post('/__test/agent/script', async (req, res, { body }) => {
    const { conversationID, ...script } = await body();
    const s = st(ctx);
    if (!conversationID && Object.keys(script).length === 0) s.scripts.clear();
    else s.scripts.set(conversationID || '*', script);
    sendJson(res, 200, { ok: true });
  });
  router.get('/__test/agent/runs', (req, res) => sendJson(res, 200, st(ctx).runs));
  router.post('/__test/agent/resume', async (req, res, { body }) => {
    const { conversationID } = await body();
    const resume = st(ctx).paused.get(conversationID);
    st(ctx).paused.delete(conversationID);
    if (resume) resume();
    sendJson(res, 200, { resumed: Boolean(resume) });
  });
  router.post('/__test/agent/seed', async (req, res, { body }) => {
    const b = await body();
    const user = (ctx.auth.users ? ctx.auth.users() : []).find((u) => u.username === b.username);
    const userId = user ? user.id : `u-${b.username}`;
    ensureSeed(ctx);
    seedMember(ctx, userId, Math.max(0, Math.min(20000, Number(b.count) || 0)));
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  // Runs of the previous state stop publishing: their questions are dropped with it.
  ctx.state.agent = { scripts: new Map(), runs: [], waiting: new Map(), idempotency: new Map(), seeded: false, active: new Map(), queued: new Map(), paused: new Map(), echo: { order: 'after', delayMs: 0 } };
}

export { register, reset, startRun, stopRun, echoSetting, answerAndEcho, userMessage, publishPrompt, DEMO_SCRIPT };
