// The backend's side of the local MCP relay: orders go out on the member's bridge streams
// (`mcp.bridge.request`), the relay's frames come back one per request.
//
//   POST /mcp/bridge/response  {bridgeId, connId, seq?, kind, payload, code} -> {ok}
//        404 for a bridge that was never ordered or belongs to another member, 409 when the
//        frame's connId is not the connection the bridge was started on. Numbered frames
//        ("stdout", "exit") are kept in `seq` order (duplicates and gaps noted), "spawn-ack"
//        and "spawn-error" apart, as received.
//
// An MCP client of the stand-in's own (the SDK's Client over a transport of these frames)
// reaches a member's local servers: ctx.mcp.callTool(userId, server, tool, args) starts the
// server on the member's newest bridge stream when it is not running yet, waits for its
// "spawn-ack" (15 s at most), initialises it and calls the tool; each change of a server's
// state is published as `mcp.status` to the member's session streams. The scripted agent uses
// it for tool steps that name an `mcp` server.
//
// Test control:
//   POST /__test/mcp/order  {username, order, wrap?}  sends the order (any action, any shape)
//        to the member's bridge streams; a "spawn" registers its bridge on the newest of
//        them. `wrap` sends it as {data: order}.
//   GET  /__test/mcp/frames[?bridgeId=][&since=seq]  each bridge's frames: {numbered,
//        outOfBand, duplicates, gaps, connId, userId}; `since` leaves out the numbered frames
//        before that seq
//   POST /__test/mcp/response  {status?, reset?: n}  answer the next frame posts with
//        `status`, or reset the connection of the next `n` posts
//   POST /__test/mcp/call  {username, server, tool, arguments}  calls a tool through the relay
//        as the agent would -> {result} or {error}

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { sendJson, sendError } from '../http-util.js';

const ACK_TIMEOUT_MS = 15000;
// Per backend: the open transports, outside the state that a reset wipes.
const transports = new WeakMap();
const CALL_TIMEOUT_MS = 30000;

// The local servers the stand-in knows how to order, as the program ships them.
const LOCAL_SERVERS = {
  everything: { displayName: 'Everything', args: ['{{resources}}/mcp-servers/everything/dist/index.js', 'stdio'] },
  filesystem: { displayName: '本地文件', args: ['{{resources}}/mcp-servers/filesystem/dist/index.js', '{{appData}}'] },
};

// The SDK's transport over one relay bridge: messages go out as "stdin" orders, come back
// as the bridge's "stdout" frames in `seq` order; "exit" closes it.
class BridgeTransport {
  constructor(ctx, userId, username, bridgeId, server) {
    Object.assign(this, { ctx, userId, username, bridgeId, server });
    this.next = 0;
    this.held = new Map();
    this.closed = false;
  }

  order(o) {
    return this.ctx.events.publish({ event: 'mcp.bridge.request', data: { bridgeId: this.bridgeId, ...o }, kind: 'bridge', userId: this.userId });
  }

  async start() {
    const streams = this.ctx.events.streams({ kind: 'bridge', userId: this.userId });
    if (!streams.length) throw new Error('no desktop connection');
    const newest = streams[streams.length - 1];
    const bridge = newBridge(this.userId, newest.connId);
    bridge.transport = this;
    transports.get(this.ctx).add(this);
    st(this.ctx).bridges.set(this.bridgeId, bridge);
    const acked = new Promise((resolve, reject) => {
      this.ack = { resolve, reject };
      setTimeout(() => reject(new Error('the local server did not start in time')), ACK_TIMEOUT_MS).unref();
    });
    this.order({ action: 'spawn', command: '{{runtime}}', args: this.server.args, env: {} });
    await acked;
  }

  async send(message) {
    if (this.closed) throw new Error('bridge closed');
    this.order({ action: 'stdin', payload: JSON.stringify(message) + '\n' });
  }

  async close() {
    if (this.closed) return;
    this.order({ action: 'kill' });
    this.ended();
  }

  ended() {
    if (this.closed) return;
    this.closed = true;
    transports.get(this.ctx)?.delete(this);
    if (this.onclose) this.onclose();
  }

  // A frame the relay posted for this bridge.
  frame(f) {
    if (f.kind === 'spawn-ack') return this.ack && this.ack.resolve();
    if (f.kind === 'spawn-error') return this.ack && this.ack.reject(new Error(String(f.payload)));
    this.held.set(f.seq, f);
    while (this.held.has(this.next)) {
      const g = this.held.get(this.next);
      this.held.delete(this.next);
      this.next += 1;
      if (g.kind === 'exit') {
        this.ended();
        continue;
      }
      let message;
      try {
        message = JSON.parse(g.payload);
      } catch {
        continue; // a line that is not a message: servers may log on standard output
      }
      if (this.onmessage) this.onmessage(message);
    }
  }
}

function newBridge(userId, connId) {
  return { userId, connId, numbered: new Map(), outOfBand: [], duplicates: [], transport: null };
}

function publishStatus(ctx, userId, name, status, error) {
  st(ctx).statuses.set(`${userId}:${name}`, status);
  const server = LOCAL_SERVERS[name];
  ctx.events.publish({ event: 'mcp.status', data: { name, displayName: server ? server.displayName : name, status, transport: 'stdio', error: error || null }, userId, kind: 'session' });
}

// One connected client per member and server, made on first use.
async function clientFor(ctx, userId, name) {
  const s = st(ctx);
  const key = `${userId}:${name}`;
  if (s.clients.has(key)) return s.clients.get(key);
  const server = LOCAL_SERVERS[name];
  if (!server) throw new Error(`unknown local server: ${name}`);
  const pending = (async () => {
    const transport = new BridgeTransport(ctx, userId, null, `mcp-${userId}-${name}-${++s.counter}`, server);
    const client = new Client({ name: 'orvel-stand-in', version: '1.0.0' });
    transport.onclose = () => {
      if (s.clients.get(key) === pending) s.clients.delete(key);
      publishStatus(ctx, userId, name, 'disconnected');
    };
    try {
      await client.connect(transport);
    } catch (err) {
      s.clients.delete(key);
      publishStatus(ctx, userId, name, 'failed', err.message);
      transport.close().catch(() => {});
      throw err;
    }
    publishStatus(ctx, userId, name, 'connected');
    return client;
  })();
  s.clients.set(key, pending);
  return pending;
}

// Calls `tool` of the member's local server `name`; answers the tool's text.
async function callTool(ctx, userId, name, tool, args) {
  const client = await clientFor(ctx, userId, name);
  const result = await client.callTool({ name: tool, arguments: args || {} }, undefined, { timeout: CALL_TIMEOUT_MS });
  const text = (result.content || []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
  if (result.isError) throw new Error(text || 'tool failed');
  return text;
}

function st(ctx) {
  return ctx.state.mcpBridge;
}

function bridgeView(b, since = 0) {
  const seqs = [...b.numbered.keys()].sort((x, y) => x - y);
  const gaps = [];
  for (let i = 0; i < seqs.length - 1; i++) for (let s = seqs[i] + 1; s < seqs[i + 1]; s++) gaps.push(s);
  return {
    userId: b.userId,
    connId: b.connId,
    numbered: seqs.filter((s) => s >= since).map((s) => b.numbered.get(s)),
    outOfBand: b.outOfBand,
    duplicates: b.duplicates,
    gaps,
  };
}

function register(router, ctx) {
  // The relay's side of a bridge lives as long as the bridge stream it was started on: when
  // that stream ends (a logout, a reload, a cut), the relay has stopped its children, so the
  // servers started over it are gone and the next call starts them again.
  ctx.streamCloseHooks = ctx.streamCloseHooks || [];
  ctx.streamCloseHooks.push((stream) => {
    if (stream.kind !== 'bridge') return;
    for (const t of [...(transports.get(ctx) || [])]) {
      const bridge = st(ctx).bridges.get(t.bridgeId);
      if (bridge && bridge.connId === stream.connId) t.ended();
    }
  });
  ctx.mcp = {
    callTool: (userId, server, tool, args) => callTool(ctx, userId, server, tool, args),
    // A member's local server as the conversation details list it.
    localServer: (userId, name) => ({ name, displayName: LOCAL_SERVERS[name]?.displayName || name, status: st(ctx).statuses.get(`${userId}:${name}`) || 'disconnected', transport: 'stdio' }),
  };
  router.post('/mcp/bridge/response', async (req, res, { url, body }) => {
    const who = ctx.auth.requireUser(req, res, url);
    if (!who) return;
    const s = st(ctx);
    if (s.reset > 0) {
      s.reset -= 1;
      req.socket.destroy();
      return;
    }
    if (s.status) return sendError(res, s.status, 'injected');
    const f = (await body()) || {};
    const bridge = typeof f.bridgeId === 'string' ? s.bridges.get(f.bridgeId) : null;
    if (!bridge || bridge.userId !== who.user.id) return sendError(res, 404, 'unknown bridge');
    if (f.connId !== bridge.connId) return sendError(res, 409, 'stale connection');
    if (f.kind === 'spawn-ack' || f.kind === 'spawn-error') {
      bridge.outOfBand.push(f);
    } else if (f.kind === 'stdout' || f.kind === 'exit') {
      if (!Number.isInteger(f.seq) || f.seq < 0) return sendError(res, 400, 'seq required');
      if (bridge.numbered.has(f.seq)) bridge.duplicates.push(f.seq);
      else bridge.numbered.set(f.seq, f);
    } else {
      return sendError(res, 400, 'unknown kind');
    }
    sendJson(res, 200, { ok: true });
    if (bridge.transport) bridge.transport.frame(f);
  });

  router.post('/__test/mcp/order', async (req, res, { body }) => {
    const b = (await body()) || {};
    const streams = ctx.events.streams({ kind: 'bridge', username: b.username });
    const order = b.order;
    if (order && order.action === 'spawn' && typeof order.bridgeId === 'string' && streams.length) {
      const newest = streams[streams.length - 1];
      st(ctx).bridges.set(order.bridgeId, newBridge(newest.userId, newest.connId));
    }
    const delivered = ctx.events.publish({ event: 'mcp.bridge.request', data: b.wrap ? { data: order } : order, kind: 'bridge', username: b.username });
    sendJson(res, 200, { delivered });
  });
  router.get('/__test/mcp/frames', (req, res, { url }) => {
    const id = url.searchParams.get('bridgeId');
    const since = Number(url.searchParams.get('since')) || 0;
    const out = {};
    for (const [k, v] of st(ctx).bridges) if (!id || k === id) out[k] = bridgeView(v, since);
    sendJson(res, 200, out);
  });
  router.post('/__test/mcp/call', async (req, res, { body }) => {
    const b = (await body()) || {};
    const user = ctx.auth.findUser((u) => u.username === b.username);
    if (!user) return sendError(res, 404, 'no such user');
    try {
      sendJson(res, 200, { result: await callTool(ctx, user.id, b.server, b.tool, b.arguments) });
    } catch (err) {
      sendJson(res, 200, { error: err.message });
    }
  });
  router.post('/__test/mcp/response', async (req, res, { body }) => {
    const b = (await body()) || {};
    st(ctx).status = Number(b.status) || 0;
    st(ctx).reset = Math.max(0, Number(b.reset) || 0);
    sendJson(res, 200, { ok: true });
  });
}

function reset(ctx) {
  // The server has wiped the state already; the transports of the old one are kept apart.
  for (const t of transports.get(ctx) || []) t.close().catch(() => {});
  transports.set(ctx, new Set());
  ctx.state.mcpBridge = { bridges: new Map(), status: 0, reset: 0, clients: new Map(), counter: 0, statuses: new Map() };
}

export { register, reset };
