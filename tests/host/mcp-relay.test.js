// The local MCP relay in the real program: the stand-in orders local MCP servers started on
// the sidecar runtime over the bridge stream, feeds them, reads their lines back in order, and
// no child outlives its bridge, the page's document or the program.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { signInHost, startHost, waitFor } from './lib/host-harness.js';
import { TEST_CONTROL } from '../web/lib/client-page.js';

const EVERYTHING = '{{resources}}/mcp-servers/everything/dist/index.js';
const FILESYSTEM = '{{resources}}/mcp-servers/filesystem/dist/index.js';
const CHILD = '{{resources}}/mcp-servers/fixture-child/index.js';

// The relay's children still running: node processes started from the program's servers.
function children() {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const state = /^\d+ \(.*\) (\S)/.exec(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
      if (cmd.includes('/resources/mcp-servers/') && state && state[1] !== 'Z') found.push({ pid: Number(pid), cmd: cmd.split('\0').join(' ') });
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}

async function relayHost(t) {
  const host = await startHost(t);
  const { backend, session } = host;
  const control = async (p, body) => {
    const res = await fetch(`${backend.url}/__test/${p}`, body === undefined ? { headers: TEST_CONTROL } : { method: 'POST', headers: { 'Content-Type': 'application/json', ...TEST_CONTROL }, body: JSON.stringify(body) });
    return res.json();
  };
  const bridgeOpen = async () => (await control('events/streams')).open.some((s) => s.kind === 'bridge' && s.username === 'alice');
  await signInHost(session, backend, 'alice', 'host-relay');
  await waitFor(bridgeOpen, 'the bridge stream', 60000);
  const order = (o) => control('mcp/order', { username: 'alice', order: o });
  const frames = async (id, since = 0) => (await control(`mcp/frames?bridgeId=${encodeURIComponent(id)}&since=${since}`))[id];
  const spawn = async (bridgeId, args, env = {}) => {
    await order({ bridgeId, action: 'spawn', command: '{{runtime}}', args, env });
    const f = await waitFor(async () => ((await frames(bridgeId))?.outOfBand.length ? frames(bridgeId) : null), `${bridgeId} started`, 30000);
    return f.outOfBand[0];
  };
  const stdin = (bridgeId, payload) => order({ bridgeId, action: 'stdin', payload });
  const lineWhere = (bridgeId, pred, what, timeout = 30000) =>
    waitFor(async () => (await frames(bridgeId)).numbered.find((f) => f.kind === 'stdout' && pred(f.payload)), what, timeout);
  const exitOf = (bridgeId, timeout = 30000) => waitFor(async () => (await frames(bridgeId)).numbered.find((f) => f.kind === 'exit'), `${bridgeId} exit`, timeout);
  return { ...host, control, bridgeOpen, order, frames, spawn, stdin, lineWhere, exitOf };
}

const rpc = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n';
const INIT = rpc(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'relay-test', version: '1' } });
const answerTo = (id) => (line) => {
  try {
    return JSON.parse(line).id === id;
  } catch {
    return false;
  }
};

test('real MCP servers through the relay', async (t) => {
  const r = await relayHost(t);
  const home = r.home.env.HOME;

  const ack = await r.spawn('ev', [EVERYTHING, 'stdio'], { RELAY_PROBE: '{{appData}}/probe' });
  assert.deepEqual([ack.kind, 'seq' in ack], ['spawn-ack', false]);
  await r.stdin('ev', INIT);
  const init = JSON.parse((await r.lineWhere('ev', answerTo(1), 'initialize answered')).payload);
  assert.equal(init.result.serverInfo.name, 'mcp-servers/everything');
  await r.stdin('ev', JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  await r.stdin('ev', rpc(2, 'tools/list', {}));
  const list = await r.lineWhere('ev', answerTo(2), 'tools listed');
  assert.ok(list.payload.length > 4000, 'the whole list in one line');
  assert.ok(JSON.parse(list.payload).result.tools.some((tool) => tool.name === 'echo'));
  await r.stdin('ev', rpc(3, 'tools/call', { name: 'echo', arguments: { message: 'héllo 世界' } }));
  assert.match((await r.lineWhere('ev', answerTo(3), 'echo answered')).payload, /héllo 世界/);
  await r.stdin('ev', rpc(4, 'tools/call', { name: 'get-env', arguments: {} }));
  const env = (await r.lineWhere('ev', answerTo(4), 'environment answered')).payload;
  assert.ok(env.includes('RELAY_PROBE') && env.includes('/com.orvel.desktop/probe') && !env.includes('{{appData}}'), 'placeholders resolved');

  // A second bridge at once: the file-system server on the member's home.
  await r.spawn('fs', [FILESYSTEM, home]);
  await r.stdin('fs', INIT);
  await r.lineWhere('fs', answerTo(1), 'the second server answered');
  assert.equal(children().length, 2);

  // A kill: the exit is numbered after the bridge's last line, and the child is gone.
  const lines = (await r.frames('ev')).numbered.length;
  await r.order({ bridgeId: 'ev', action: 'kill' });
  const exit = await r.exitOf('ev');
  assert.equal(exit.seq, lines);
  const f = await r.frames('ev');
  assert.deepEqual([f.duplicates, f.gaps], [[], []]);
  await waitFor(() => children().length === 1, 'the killed child gone', 10000);

  // A reload of the page ends the children its document started.
  const bridgeIds = async () => (await r.control('events/streams')).open.filter((s) => s.kind === 'bridge' && s.username === 'alice').map((s) => s.id);
  const before = Math.max(...(await bridgeIds()));
  await r.session.execute(() => location.reload());
  await waitFor(() => children().length === 0, 'no child after the reload', 20000);

  // The agent's tool step runs the member's local server through the relay, once the new
  // document's bridge stream is the only one.
  await waitFor(async () => {
    const ids = await bridgeIds();
    return ids.length === 1 && ids[0] > before;
  }, 'the new bridge stream', 60000);
  const call = await r.control('mcp/call', { username: 'alice', server: 'everything', tool: 'echo', arguments: { message: '本地 héllo' } });
  assert.deepEqual(call, { result: 'Echo: 本地 héllo' });
  const login = await (await fetch(`${r.backend.url}/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'alice', password: 'alice1234', deviceId: 'relay-check' }) })).json();
  const api = (p, init = {}) => fetch(`${r.backend.url}${p}`, { ...init, headers: { Authorization: `Bearer ${login.accessToken}`, 'Content-Type': 'application/json' } }).then((x) => x.json());
  await api('/conversations/ses_demo_local_tools/messages', { method: 'POST', body: JSON.stringify({ text: '试试本地工具' }) });
  const step = await waitFor(async () => {
    const items = (await api('/conversations/ses_demo_local_tools/messages?limit=10')).items || (await api('/conversations/ses_demo_local_tools/messages?limit=10'));
    const parts = JSON.stringify(items);
    return parts.includes('Echo: 来自本地 MCP 服务的问候') ? parts : null;
  }, 'the local tool step', 30000);
  assert.ok(step.includes('"status":"completed"'));
});

test('the relay with a scripted child: cutting, exits and refusals', async (t) => {
  const r = await relayHost(t);
  const payloads = async (id, since) => (await r.frames(id, since)).numbered.filter((f) => f.kind === 'stdout').map((f) => f.payload);

  await r.spawn('c1', [CHILD]);
  for (const o of ['two', 'three', 'empty', 'stderr', 'big']) await r.stdin('c1', o + '\n');
  await r.lineWhere('c1', (p) => p.startsWith('{"big"'), 'the big line', 60000);
  const got = await payloads('c1');
  assert.deepEqual(got.slice(0, 5), ['{"n":1}', '{"n":2}', '{"pieces":3}', '{"after":"empty"}', '{"stderr":"written"}']);
  assert.equal(got[5].length, 5 * 1024 * 1024 + '{"big":""}'.length, 'a 5 MB line whole');
  assert.ok(!got.some((p) => p.includes('a warning on stderr')), 'standard error stays local');

  await r.stdin('c1', 'many\n');
  let seen = 0;
  // A line is a post of its own: a busy machine can take minutes for all of them.
  await waitFor(async () => (seen = (await payloads('c1', 6)).length) === 20000, '20,000 lines', 600000).catch((e) => {
    throw new Error(`${e.message}: ${seen} arrived`);
  });
  const many = (await payloads('c1', 6)).map((p) => JSON.parse(p).i);
  assert.ok(many.every((v, i) => v === i), 'in order');
  await r.stdin('c1', 'unfinished\n');
  const exit = await r.exitOf('c1');
  assert.equal(exit.code, 0);
  assert.equal((await payloads('c1', 6)).at(-1), 'the last words');

  for (const [id, o, code] of [['c3', 'exit3', 3], ['crash', 'crash', null]]) {
    await r.spawn(id, [CHILD]);
    await r.stdin(id, o + '\n');
    assert.equal((await r.exitOf(id)).code, code, id);
  }

  // A line that never ends: the bridge is ended before it fills the page.
  await r.spawn('endless', [CHILD]);
  await r.stdin('endless', 'endless\n');
  await r.exitOf('endless', 60000);
  await waitFor(() => children().length === 0, 'the endless child gone', 20000);

  // What may not start starts nothing: a marker file would show it. The script that writes it
  // lies in the member's home and in the program's data folder, where a running server (the
  // filesystem one over that folder) could have written it.
  const marker = path.join(r.home.env.HOME, 'marker');
  const evil = `require('fs').writeFileSync(${JSON.stringify(marker)}, '')\n`;
  const evilScript = path.join(r.home.env.HOME, 'evil.js');
  const dataFolder = path.join(r.home.env.XDG_DATA_HOME, 'com.orvel.desktop');
  fs.writeFileSync(evilScript, evil);
  fs.mkdirSync(dataFolder, { recursive: true });
  fs.writeFileSync(path.join(dataFolder, 'evil.js'), evil);
  for (const [id, command, args, env = {}] of [
    ['sh', '/bin/sh', ['-c', `touch ${marker}`]],
    ['eval', '{{runtime}}', ['-e', evil]],
    ['test-files', '{{runtime}}', ['--test', CHILD, evilScript]],
    ['test-reporter', '{{runtime}}', ['--test', `--test-reporter=${evilScript}`, CHILD]],
    ['openssl-config', '{{runtime}}', [`--openssl-config=${evilScript}`, CHILD]],
    ['data-folder-script', '{{runtime}}', ['{{appData}}/evil.js']],
    ['node-options', '{{runtime}}', [CHILD], { NODE_OPTIONS: `--require ${evilScript}` }],
    ['ld-audit', '{{runtime}}', [CHILD], { LD_AUDIT: evilScript }],
    ['node-path', '{{runtime}}', [CHILD], { NODE_PATH: r.home.env.HOME }],
  ]) {
    await r.order({ bridgeId: id, action: 'spawn', command, args, env });
    const f = await waitFor(async () => ((await r.frames(id))?.outOfBand.length ? r.frames(id) : null), `${id} answered`, 30000);
    assert.equal(f.outOfBand[0].kind, 'spawn-error', id);
  }
  assert.equal(fs.existsSync(marker), false);

  // A lost bridge stream ends every child.
  await r.spawn('left', [CHILD]);
  await r.stdin('left', 'sleep\n');
  await r.control('events/drop', { kind: 'bridge' });
  await waitFor(() => children().length === 0, 'no child after the stream dropped', 20000);
});

test('a reload and a sign-out after the backend holds a local client: the next local call is answered', async (t) => {
  const r = await relayHost(t);
  const echo = (message) => r.control('mcp/call', { username: 'alice', server: 'everything', tool: 'echo', arguments: { message } });
  const bridgeIds = async () => (await r.control('events/streams')).open.filter((s) => s.kind === 'bridge' && s.username === 'alice').map((s) => s.id);
  const newStream = async (before) =>
    waitFor(async () => {
      const ids = await bridgeIds();
      return ids.length === 1 && ids[0] > before;
    }, 'the new bridge stream', 60000);
  assert.deepEqual(await echo('一'), { result: 'Echo: 一' });

  // A reload ends the child; the backend lets go of the client it had over it.
  const ofFirstDocument = Object.keys(await r.control('mcp/frames'));
  let before = Math.max(...(await bridgeIds()));
  await r.session.execute(() => location.reload());
  await newStream(before);
  assert.deepEqual(await echo('二'), { result: 'Echo: 二' });

  // A sign-out: the child's exit reaches the backend while the member's token still counts.
  const started = Object.keys(await r.control('mcp/frames')).filter((id) => !ofFirstDocument.includes(id));
  assert.equal(started.length, 1);
  before = Math.max(...(await bridgeIds()));
  // The sign-out ends only after the stream has closed (the tokens are cleared last): the next
  // sign-in waits for its end, or the clearing would take that sign-in's tokens with it.
  await r.session.execute(() => import('/js/chat.js').then((chat) => chat.auth.logout()));
  await waitFor(async () => (await bridgeIds()).length === 0, 'the bridge stream closed', 30000);
  const frames = await r.control('mcp/frames');
  assert.deepEqual(started.filter((id) => !frames[id].numbered.some((f) => f.kind === 'exit')), [], 'the bridge posted its exit');
  await waitFor(() => children().length === 0, 'no child after the sign-out', 20000);
  await signInHost(r.session, r.backend, 'alice', 'host-relay');
  await newStream(before);
  assert.deepEqual(await echo('三'), { result: 'Echo: 三' });
});
