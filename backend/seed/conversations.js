// Demo conversations of the stand-in backend: agent conversations with stored histories of
// scripted turns (steps, answers, compactions, errors, an unfinished last turn, a pending
// question), member chats of more than 50 messages, and the attachments they show.
// Everything is made afresh at every reset, relative to the current time.

import zlib from 'node:zlib';

const MINUTE = 60 * 1000;

// Ids that sort in time order: a fixed-width base-36 time, then a sequence number for ids
// made in the same millisecond.
function idMaker() {
  let seq = 0;
  return (prefix, time) => `${prefix}${Math.floor(time).toString(36).padStart(9, '0')}${(seq++).toString(36).padStart(5, '0')}`;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A small gradient picture, so that attachments and thumbnails are real images.
function makePng(width, height, [r, g, b]) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const f = (x + y) / (width + height);
      raw[row + 1 + x * 3] = Math.round(r * (0.6 + 0.4 * f));
      raw[row + 2 + x * 3] = Math.round(g * (0.6 + 0.4 * f));
      raw[row + 3 + x * 3] = Math.round(b * (0.6 + 0.4 * f));
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function makePdf(title) {
  return Buffer.from(
    `%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n% ${title}\ntrailer<</Root 1 0 R>>\n%%EOF\n`,
  );
}

const PEOPLE = {
  'u-alice': 'Alice',
  'u-bob': 'Bob',
  'u-root': 'Root',
  'u-carol': 'Carol',
  'u-dave': 'Dave',
};

function participant(userID) {
  return { userID, displayName: PEOPLE[userID] || userID };
}

// Builds stored histories. `attachments` receives the files that file parts point at.
class HistoryBuilder {
  constructor(newId, attachments) {
    this.newId = newId;
    this.attachments = attachments;
  }

  part(msg, fields) {
    const p = { id: this.newId('prt_', msg.time.created), messageID: msg.id, sessionID: msg.sessionID, ...fields };
    msg.parts.push(p);
    return p;
  }

  message(conversationID, role, time, fields = {}) {
    return {
      id: this.newId('msg_', time),
      sessionID: conversationID,
      conversationID,
      role,
      parts: [],
      time: { created: time },
      ...fields,
    };
  }

  file(msg, { filename, mimeType, color }) {
    let body;
    let thumb = null;
    if (mimeType.startsWith('image/')) {
      body = makePng(320, 200, color || [80, 120, 200]);
      thumb = makePng(96, 60, color || [80, 120, 200]);
    } else body = makePdf(filename);
    const p = this.part(msg, { type: 'file', filename, mimeType, size: body.length, conversationID: msg.sessionID });
    this.attachments.set(`${msg.sessionID}\n${p.id}`, { filename, mimeType, body, thumb });
    return p;
  }
}

const TOPICS = ['周报', '数据清洗', '接口文档', '发布计划', '测试用例', '预算表', '会议纪要', '竞品分析', '用户反馈', '部署脚本'];

function richAnswer(i) {
  return [
    `## 第 ${i + 1} 轮：${TOPICS[i % TOPICS.length]}`,
    '',
    '整理结果如下：',
    '',
    '- 已读取 **3** 个文件',
    '- 生成了摘要与待办',
    '',
    '| 项目 | 状态 |',
    '| --- | --- |',
    '| 初稿 | 完成 |',
    '| 复核 | 进行中 |',
    '',
    '```js',
    `const round = ${i + 1};`,
    'console.log(`done ${round}`);',
    '```',
    '',
    `详见 [报告](/workspace/files/reports/round-${i + 1}.md) 与 [表格](plugin/notes/api/export-${i + 1}.xlsx)。`,
  ].join('\n');
}

// One agent turn of a scripted kind, appended to `out`; returns the time after it.
function agentTurn(b, out, cid, ownerID, i, kind, t, tokens) {
  const user = b.message(cid, 'user', t, { senderID: ownerID, source: { channel: 'web' } });
  b.part(user, { type: 'text', text: `请帮我处理${TOPICS[i % TOPICS.length]}（第 ${i + 1} 轮）` });
  if (kind === 'files') {
    b.file(user, { filename: `截图-${i + 1}.png`, mimeType: 'image/png', color: [200, 120, 80] });
    b.file(user, { filename: `说明-${i + 1}.pdf`, mimeType: 'application/pdf' });
  }
  out.push(user);
  let at = t + 5000;
  const step = (parts) => {
    const m = b.message(cid, 'assistant', at, { finish: 'tool-calls', tokens: { total: tokens - 500 } });
    for (const p of parts) b.part(m, p);
    out.push(m);
    at += 4000;
    return m;
  };
  const final = (fields, parts) => {
    const m = b.message(cid, 'assistant', at, { finish: 'stop', tokens: { total: tokens }, ...fields });
    for (const p of parts) b.part(m, p);
    out.push(m);
    at += 2000;
    return m;
  };
  const tool = (name, status, extra = {}) => ({
    type: 'tool',
    tool: name,
    displayName: name === 'read_file' ? '读取文件' : name === 'bash' ? '执行命令' : name,
    icon: name === 'bash' ? '💻' : '📄',
    category: name === 'bash' ? 'shell' : 'fs',
    state: { status, input: { path: `docs/${i + 1}.md` }, ...extra },
  });
  const answer = (text) => ({ type: 'text', text, isFinishMessage: true });
  const thinking = { type: 'reasoning', text: `先看看**${TOPICS[i % TOPICS.length]}**的现状。`, time: { start: at, end: at + 800 } };

  switch (kind) {
    case 'tools':
      step([thinking, tool('read_file', 'completed', { output: { type: 'text', value: '# 内容\n第一行' } })]);
      step([tool('bash', 'completed', { input: { cmd: 'wc -l docs/*.md' }, output: '  42 total' })]);
      final({}, [thinking, answer(richAnswer(i))]);
      break;
    case 'reasoning-only':
      final({}, [{ type: 'reasoning', text: '只有思考过程的回答：结论是可以发布。', time: { start: at, end: at + 300 } }]);
      break;
    case 'error':
      step([tool('bash', 'error', { error: 'command not found: deploy' })]);
      final({ finish: 'error', error: { message: '工具执行失败，已停止。' } }, []);
      break;
    case 'error-silent':
      final({ finish: 'error' }, []);
      break;
    case 'finish-in-step':
      step([tool('read_file', 'completed', { output: 'ok' }), answer(`已在执行过程中写好结果（第 ${i + 1} 轮）。`)]);
      final({}, []);
      break;
    case 'compaction': {
      final({}, [answer('好的，已完成。')]);
      const c = b.message(cid, 'assistant', at, { summary: true, finish: 'stop', tokens: { total: Math.round(tokens / 3) } });
      b.part(c, { type: 'text', text: `## 上下文摘要\n\n- 已完成前 ${i + 1} 轮的整理\n- 待办：复核预算表` });
      out.push(c);
      at += 1000;
      break;
    }
    case 'markdown':
      final({ feedback: i % 2 ? { value: 'like' } : undefined }, [answer(richAnswer(i))]);
      break;
    default:
      final({}, [answer(`第 ${i + 1} 轮的回答：${TOPICS[i % TOPICS.length]}已处理。`)]);
  }
  return at;
}

const LONG_KINDS = ['plain', 'tools', 'markdown', 'files', 'finish-in-step', 'reasoning-only', 'tools', 'compaction', 'error', 'plain', 'tools', 'error-silent'];

// An agent history of `turns` scripted turns spread evenly over `spanMs` up to `end`; with
// `unfinished` the last turn is still running (its step has no finish yet).
function agentHistory(b, { cid, ownerID, turns, end, spanMs, unfinished = false, kinds = LONG_KINDS, contextSize = 128000, lastTokens }) {
  const out = [];
  const gap = spanMs / Math.max(1, turns);
  const finished = unfinished ? turns - 1 : turns;
  for (let i = 0; i < finished; i++) {
    const tokens = Math.round(((i + 1) / turns) * (lastTokens || contextSize * 0.8));
    agentTurn(b, out, cid, ownerID, i, kinds[i % kinds.length], end - spanMs + i * gap, tokens);
  }
  if (unfinished) {
    const t = end - gap / 2;
    const user = b.message(cid, 'user', t, { senderID: ownerID, source: { channel: 'web' } });
    b.part(user, { type: 'text', text: '最后再检查一遍部署脚本' });
    out.push(user);
    const s = b.message(cid, 'assistant', t + 3000, {});
    b.part(s, { type: 'reasoning', text: '检查部署脚本……', time: { start: t + 3000 } });
    b.part(s, { type: 'tool', tool: 'bash', displayName: '执行命令', icon: '💻', category: 'shell', state: { status: 'running', input: { cmd: 'bash deploy.sh --dry-run' } } });
    out.push(s);
  }
  return out;
}

const CHAT_LINES = ['早', '周报我放到工作区了', '收到，我看一下', '第三部分的数据需要更新', '好的，下午改完', '这个接口的文档在哪？', '@Alice 帮忙看下', '可以，稍等', '已经合并了', '晚上上线吗？'];

// A member chat of `count` messages among `members`, ending at `end`.
function memberHistory(b, { cid, members, count, end, stepMs = 7 * MINUTE, withCard = false }) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const sender = members[i % members.length];
    const t = end - (count - i) * stepMs;
    const m = b.message(cid, 'user', t, {
      senderID: sender,
      source: { channel: 'web', externalUserID: sender, displayName: PEOPLE[sender] },
    });
    const text = CHAT_LINES[i % CHAT_LINES.length];
    b.part(m, { type: 'text', text: `${text}（${i + 1}）` });
    m.text = `${text}（${i + 1}）`;
    if (text.includes('@Alice')) m.mentions = ['u-alice'];
    if (i % 9 === 4 && out.length) m.replyTo = out[out.length - 1].id;
    if (i % 17 === 8) {
      b.file(m, { filename: `图-${i + 1}.png`, mimeType: 'image/png', color: [90, 170, 110] });
    }
    if (i % 23 === 11) m.revoked = true;
    if (withCard && i === count - 2) {
      b.part(m, {
        type: 'card',
        cardType: 'note',
        sourceApp: 'notes',
        sourceAppDisplayName: '笔记',
        title: '发布检查清单',
        subtitle: '共 6 项',
        description: '上线前逐项确认',
        thumbnail: 'ri-sticky-note-line',
        payload: { noteId: 'n-42' },
        actions: [{ label: '导入' }],
      });
    }
    out.push(m);
  }
  return out;
}

// The demo data: records, histories (messages and question items), bindings, attachments.
function seedConversations(now = Date.now()) {
  const newId = idMaker();
  const attachments = new Map();
  const b = new HistoryBuilder(newId, attachments);
  const records = [];
  const histories = new Map();
  const bindings = new Map();
  const add = (record, items, binds = [{ channel: 'web' }]) => {
    records.push({ status: 'idle', hasUnread: false, ...record });
    histories.set(record.id, items);
    bindings.set(record.id, binds);
  };

  const long = 'ses_demo_weekly_report';
  const longItems = agentHistory(b, {
    cid: long, ownerID: 'u-alice', turns: 60, end: now - 2 * MINUTE, spanMs: 9 * 24 * 60 * MINUTE,
    unfinished: true, lastTokens: 119000,
  });
  longItems.push({
    _type: 'question',
    id: newId('que_', now - MINUTE),
    sessionID: long,
    status: 'pending',
    questions: [{ question: '部署到哪个环境？', options: [{ label: '预发布' }, { label: '生产' }] }],
  });
  add({ id: long, kind: 'ai', title: '项目周报整理', ownerID: 'u-alice', participants: [participant('u-alice')] }, longItems);

  const short = 'ses_demo_quick_start';
  add(
    { id: short, kind: 'ai', title: '快速上手', ownerID: 'u-alice', participants: [participant('u-alice')] },
    agentHistory(b, { cid: short, ownerID: 'u-alice', turns: 4, end: now - 30 * MINUTE, spanMs: 60 * MINUTE, kinds: ['tools', 'markdown', 'files', 'plain'], lastTokens: 96000 }),
  );

  const wecom = 'ses_demo_wecom_sync';
  add(
    { id: wecom, kind: 'ai', title: '企业微信同步', ownerID: 'u-alice', participants: [participant('u-alice')] },
    agentHistory(b, { cid: wecom, ownerID: 'u-alice', turns: 2, end: now - 3 * 60 * MINUTE, spanMs: 30 * MINUTE, kinds: ['plain'] }),
    [{ channel: 'wecom' }],
  );

  // Its runs call a tool of the member's local MCP server (inside the program).
  const local = 'ses_demo_local_tools';
  add(
    { id: local, kind: 'ai', title: '本地工具', ownerID: 'u-alice', participants: [participant('u-alice')] },
    agentHistory(b, { cid: local, ownerID: 'u-alice', turns: 1, end: now - 50 * MINUTE, spanMs: 10 * MINUTE, kinds: ['plain'] }),
  );

  const bobs = 'ses_demo_bob_budget';
  add(
    { id: bobs, kind: 'ai', title: '预算复核', ownerID: 'u-bob', participants: [participant('u-bob')] },
    agentHistory(b, { cid: bobs, ownerID: 'u-bob', turns: 3, end: now - 10 * MINUTE, spanMs: 40 * MINUTE, kinds: ['tools', 'plain'] }),
  );

  const dm = 'dm_alice_bob';
  add(
    { id: dm, kind: 'direct', title: '', participants: [participant('u-alice'), participant('u-bob')] },
    memberHistory(b, { cid: dm, members: ['u-bob', 'u-alice'], count: 70, end: now - 5 * MINUTE }),
  );

  const team = 'grp_release_team';
  add(
    { id: team, kind: 'group', title: '发布小组', participants: ['u-alice', 'u-bob', 'u-root'].map(participant) },
    memberHistory(b, { cid: team, members: ['u-bob', 'u-root', 'u-alice'], count: 60, end: now - 20 * MINUTE, stepMs: 11 * MINUTE, withCard: true }),
  );

  return { records, histories, bindings, attachments, newId, builder: b };
}

export { seedConversations, agentHistory, memberHistory, makePng, idMaker, HistoryBuilder, participant, PEOPLE };
