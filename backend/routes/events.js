// Server-sent event streams of the stand-in backend: the session stream `/events` (query
// `sessionID` and `token`) and the device-level bridge stream `/events/bridge` (query
// `platform` and `token`). Each stream belongs to the member of its access token; events are
// routed to the streams of one conversation (`sessionID`), one member, one kind, or all.
// Every stream gets a `heartbeat` event with data every 30 seconds; a bridge stream first gets
// `connId` {connId}, the id of that connection. A member's first stream opening and last one
// closing are told to the members sharing a chat with it (`im.presence` {userID, online}).
//
// Other route modules publish through ctx.events.publish({event, data, sessionID, userId, kind}),
// and may add to ctx.streamOpenHooks a function called with each new stream ({kind, userId,
// username, ...}) once it can be written to, and to ctx.streamCloseHooks one called with each
// stream that has ended, whichever side ended it.
//
// Test controls:
//   POST /__test/events/emit      {event?, data?, raw?, ...filter}  named when `event` is given,
//                                 else unnamed; `raw` is sent as the data text unparsed (broken
//                                 JSON, "undefined", empty)
//   POST /__test/events/drop      {...filter}          end the matching streams
//   POST /__test/events/refuse    {count, status?}     answer the next `count` stream requests
//                                                      with `status` (default 503)
//   POST /__test/events/stall     {stalled?, ...filter} keep the streams open but send nothing
//   POST /__test/events/hang      {count}              hold the next `count` stream requests
//                                                      unanswered (no headers), as a network
//                                                      that swallows them would
//   POST /__test/events/heartbeat {...filter}          send one heartbeat now
//   POST /__test/events/config    {heartbeatMs}        heartbeat period for streams opened later
//   GET  /__test/events/streams                         the open streams, those opened since
//                                                      the reset, and the held requests
// A filter holds any of `sessionID`, `username`, `userId`, `kind` ("session" or "bridge"), `id`.

import { sendJson, sendError } from '../http-util.js';

const DEFAULT_HEARTBEAT_MS = 30000;

// The open streams per backend, kept outside ctx.state: the server wipes the state before the
// modules' reset hooks run, and the streams of the old state must still be ended then.
const live = new WeakMap();
// Stream requests held unanswered (test control `hang`), per backend.
const held = new WeakMap();

function st(ctx) {
  return ctx.state.events;
}

function matches(stream, f = {}) {
  if (f.id !== undefined && stream.id !== f.id) return false;
  if (f.kind && stream.kind !== f.kind) return false;
  if (f.sessionID !== undefined && stream.sessionID !== f.sessionID) return false;
  if (f.userId && stream.userId !== f.userId) return false;
  if (f.username && stream.username !== f.username) return false;
  if (f.authSessionId && stream.authSessionId !== f.authSessionId) return false;
  return true;
}

// One event in the wire format; a multi-line data text becomes several data lines.
function frame(event, dataText) {
  let out = event ? `event: ${event}\n` : '';
  for (const line of String(dataText).split('\n')) out += `data: ${line}\n`;
  return out + '\n';
}

function write(stream, text) {
  if (stream.closed || stream.stalled) return false;
  stream.res.write(text);
  return true;
}

function heartbeat(stream) {
  return write(stream, frame('heartbeat', JSON.stringify({ timestamp: Date.now() })));
}

function closeStream(ctx, stream) {
  if (stream.closed) return;
  stream.closed = true;
  clearInterval(stream.timer);
  live.get(ctx).delete(stream);
  stream.res.end();
  if (!select(ctx, { userId: stream.userId }).length) presence(ctx, stream.userId, false);
  ended(ctx, stream);
}

function ended(ctx, stream) {
  for (const hook of ctx.streamCloseHooks || []) hook(describe(stream));
}

// Tells the members who share a direct or group chat with `userId` that it came online (its
// first stream opened) or went offline (its last one closed).
function peersOf(ctx, userId) {
  const records = ctx.state.conversations && ctx.state.conversations.records;
  const peers = new Set();
  if (!records) return peers;
  for (const r of records.values()) {
    if (r.kind !== 'direct' && r.kind !== 'group') continue;
    const ids = (r.participants || []).map((p) => p && p.userID);
    if (!ids.includes(userId)) continue;
    for (const id of ids) if (id && id !== userId) peers.add(id);
  }
  return peers;
}

function presence(ctx, userId, online) {
  for (const peer of peersOf(ctx, userId)) publish(ctx, { event: 'im.presence', data: { userID: userId, online }, userId: peer, kind: 'session' });
}

// A new session stream is told which of its member's peers are online now: a page that
// reconnected would otherwise miss who came online while it was away.
function presenceSnapshot(ctx, stream) {
  for (const peer of peersOf(ctx, stream.userId)) {
    if (select(ctx, { userId: peer }).length) write(stream, frame('im.presence', JSON.stringify({ userID: peer, online: true })));
  }
}

function select(ctx, filter) {
  return [...live.get(ctx)].filter((s) => matches(s, filter));
}

function publish(ctx, { event, data, raw, ...filter }) {
  const text = raw !== undefined ? String(raw) : JSON.stringify(data === undefined ? {} : data);
  let n = 0;
  for (const s of select(ctx, filter)) if (write(s, frame(event, text))) n += 1;
  return n;
}

// `delivered`: what was written before the cut still reaches the client (the connection is
// closed after its data, not reset, which would let the client's network stack throw away
// data it had received but not yet read).
function drop(ctx, filter, { delivered = false } = {}) {
  const list = select(ctx, filter);
  for (const s of list) {
    s.closed = true;
    clearInterval(s.timer);
    live.get(ctx).delete(s);
    if (delivered && s.res.socket) s.res.socket.end();
    else s.res.destroy();
    ended(ctx, s);
  }
  return list.length;
}

function openStream(ctx, kind) {
  return (req, res, { url }) => {
    const s = st(ctx);
    if (s.hang > 0) {
      s.hang -= 1;
      held.get(ctx).add(res);
      res.on('close', () => held.get(ctx).delete(res));
      return;
    }
    if (s.refuse.count > 0) {
      s.refuse.count -= 1;
      return sendError(res, s.refuse.status, 'stream refused');
    }
    const who = ctx.auth.authenticate(req, url, { allowQuery: true });
    if (!who) return sendError(res, 401, 'unauthorized');
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      Connection: 'keep-alive',
      'X-Accel-Buffering': 'no',
    });
    res.flushHeaders();
    const stream = {
      id: ++s.nextId,
      kind,
      res,
      userId: who.user.id,
      username: who.user.username,
      tenantID: who.user.tenantID,
      authSessionId: who.sessionId,
      sessionID: url.searchParams.get('sessionID') || '',
      query: Object.fromEntries(url.searchParams),
      openedAt: Date.now(),
      stalled: false,
      closed: false,
    };
    // Each bridge connection has an id of its own, sent first; the relay's frames carry it.
    if (kind === 'bridge') {
      stream.connId = `conn-${stream.id}-${Math.random().toString(36).slice(2, 10)}`;
      write(stream, frame('connId', JSON.stringify({ connId: stream.connId })));
    }
    stream.timer = setInterval(() => heartbeat(stream), s.heartbeatMs);
    const first = !select(ctx, { userId: stream.userId }).length;
    live.get(ctx).add(stream);
    if (first) presence(ctx, stream.userId, true);
    if (kind === 'session') presenceSnapshot(ctx, stream);
    for (const hook of ctx.streamOpenHooks || []) hook(stream);
    s.opened.push({ id: stream.id, kind, query: stream.query, username: stream.username, time: stream.openedAt });
    res.on('close', () => closeStream(ctx, stream));
  };
}

function describe(stream) {
  const { res, timer, ...rest } = stream;
  return rest;
}

function register(router, ctx) {
  live.set(ctx, new Set());
  held.set(ctx, new Set());
  ctx.events = {
    publish: (msg) => publish(ctx, msg),
    // The open streams matching a filter (described, without their sockets).
    streams: (filter) => select(ctx, filter).map(describe),
    // Cuts the matching streams as a network failure would (the scripted agent uses it).
    drop: (filter, options) => drop(ctx, filter, options),
    // The server's disconnect order for one sign-in session (its logout, its revocation).
    disconnectSession: (authSessionId) => {
      for (const s of select(ctx, { authSessionId })) {
        write(s, frame('auth:disconnect', JSON.stringify({ reason: 'session-ended' })));
        closeStream(ctx, s);
      }
    },
  };

  router.get('/events', openStream(ctx, 'session'));
  router.get('/events/bridge', openStream(ctx, 'bridge'));

  router.post('/__test/events/emit', async (req, res, { body }) => {
    sendJson(res, 200, { delivered: publish(ctx, await body()) });
  });
  router.post('/__test/events/drop', async (req, res, { body }) => {
    sendJson(res, 200, { dropped: drop(ctx, await body()) });
  });
  router.post('/__test/events/refuse', async (req, res, { body }) => {
    const b = await body();
    st(ctx).refuse = { count: Math.max(0, Number(b.count) || 0), status: Number(b.status) || 503 };
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/events/stall', async (req, res, { body }) => {
    const { stalled = true, ...filter } = await body();
    const list = select(ctx, filter);
    for (const s of list) s.stalled = !!stalled;
    sendJson(res, 200, { stalled: list.length });
  });
  router.post('/__test/events/hang', async (req, res, { body }) => {
    st(ctx).hang = Math.max(0, Number((await body()).count) || 0);
    sendJson(res, 200, { ok: true });
  });
  router.post('/__test/events/heartbeat', async (req, res, { body }) => {
    let n = 0;
    for (const s of select(ctx, await body())) if (heartbeat(s)) n += 1;
    sendJson(res, 200, { delivered: n });
  });
  router.post('/__test/events/config', async (req, res, { body }) => {
    const b = await body();
    const ms = Number(b.heartbeatMs);
    if (!(ms >= 10)) return sendError(res, 400, 'heartbeatMs must be at least 10');
    st(ctx).heartbeatMs = ms;
    sendJson(res, 200, { ok: true });
  });
  router.get('/__test/events/streams', (req, res) => {
    sendJson(res, 200, { open: [...live.get(ctx)].map(describe), opened: st(ctx).opened, held: held.get(ctx).size });
  });
}

function reset(ctx) {
  for (const s of [...live.get(ctx)]) closeStream(ctx, s);
  for (const res of [...held.get(ctx)]) res.destroy();
  ctx.state.events = {
    opened: [],
    nextId: 0,
    heartbeatMs: DEFAULT_HEARTBEAT_MS,
    refuse: { count: 0, status: 503 },
    hang: 0,
  };
}

export { register, reset };
