// The local MCP relay in Chromium, over a scripted stand-in for the host's sidecar command:
// orders come from the stand-in backend on a real bridge stream, the relay's frames go back to
// it. Each child is driven by the test (its output in text or byte pieces, its exit).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank, login, control, api, until } from './lib/client-page.js';

const RESOURCES = '/opt/orvel/resources';
const APP_DATA = '/home/m/.local/share/com.orvel.desktop';
const SCRIPT = `${RESOURCES}/mcp-servers/x/index.js`;

// The host's sidecar command as the relay sees it; every child is kept in window.__kids.
function scriptedHost({ resources, appData }) {
  window.__kids = [];
  window.__logs = [];
  for (const level of ['log', 'warn', 'error']) {
    const orig = console[level].bind(console);
    console[level] = (...a) => {
      window.__logs.push(a.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))).join(' '));
      orig(...a);
    };
  }
  const emitter = () => {
    const h = {};
    return { on: (e, f) => ((h[e] ||= []).push(f)), emit: (e, v) => (h[e] || []).forEach((f) => f(v)) };
  };
  window.__HOST__ = {
    path: { resourceDir: async () => resources + '/', appDataDir: async () => appData },
    fs: { exists: async (p) => p === `${appData}/servers/mine.js` },
    shell: {
      Command: {
        sidecar(command, args, options) {
          const cmd = emitter();
          cmd.stdout = emitter();
          cmd.stderr = emitter();
          const kid = { command, args, env: options.env, written: [], killed: false, cmd };
          kid.out = (chunk) => cmd.stdout.emit('data', typeof chunk === 'string' ? chunk : new Uint8Array(chunk));
          kid.close = (code) => {
            kid.closed = true;
            cmd.emit('close', { code, signal: null });
          };
          window.__kids.push(kid);
          cmd.spawn = async () => ({
            write: async (bytes) => kid.written.push(new TextDecoder().decode(bytes)),
            kill: async () => {
              kid.killed = true;
              setTimeout(() => kid.close(null), 10);
            },
          });
          return cmd;
        },
      },
    },
  };
}

async function relayPage(page, backend) {
  await page.addInitScript(scriptedHost, { resources: RESOURCES.replace(/\/resources$/, ''), appData: APP_DATA });
  const tokens = await login(backend, 'alice', 'alice1234');
  await openBlank(page, backend);
  await page.evaluate(async (token) => {
    localStorage.setItem('orvel_access_token', token);
    const { auth, fetchWithAuth, API_URL } = await import('/js/auth.js');
    const { registerOsCore, emitSSEEvent } = await import('/js/os-core.js');
    registerOsCore({ auth, fetchWithAuth, API_URL });
    await import('/js/mcp-bridge.js');
    const { SSEClient } = await import('/js/sse-client.js');
    // As the conversation controller republishes the bridge stream.
    window.__bridge = new SSEClient(`${API_URL}/events/bridge`, {});
    window.__bridge.on('connId', (d) => {
      emitSSEEvent('connId', d);
      window.__connId = d;
    });
    window.__bridge.on('mcp.bridge.request', (d) => emitSSEEvent('mcp.bridge.request', d));
    window.__bridge.connect({ platform: 'desktop', token });
  }, tokens.accessToken);
  await until(null, async () => (await api(backend, '/__test/events/streams')).body.open.some((s) => s.kind === 'bridge'), null, { what: 'the bridge stream' });
  // The connection id arrives first on the stream.
  await until(page, () => window.__connId, null, { what: 'the connection id' });
  return tokens;
}

const order = (backend, o, extra = {}) => control(backend, 'mcp/order', { username: 'alice', order: o, ...extra });
const frames = async (backend, id) => (await control(backend, `mcp/frames?bridgeId=${id}`, null)).body[id];
const kids = (page) => page.evaluate(() => window.__kids.map((k) => ({ command: k.command, args: k.args, env: k.env, written: k.written, killed: k.killed })));
const spawn = (backend, bridgeId, extra = {}) => order(backend, { bridgeId, action: 'spawn', command: '{{runtime}}', args: ['{{resources}}/mcp-servers/x/index.js', 'stdio'], env: {}, ...extra });
const acked = (backend, id) => until(null, async () => (await frames(backend, id))?.outOfBand.length > 0, null, { what: `${id} answered` });
const lines = (f) => f.numbered.map((x) => [x.seq, x.kind, x.kind === 'exit' ? x.code : x.payload]);

test('the local MCP relay', async (t) => {
  const { backend, page } = await setup(t);
  await relayPage(page, backend);

  await t.test('placeholders resolved; the output cut into numbered lines', async () => {
    await spawn(backend, 'b1', { env: { TOKEN: 'secret-value-1', HOME_DIR: '{{appData}}/h' } });
    await acked(backend, 'b1');
    const [kid] = await kids(page);
    assert.deepEqual([kid.command, kid.args, kid.env], ['binaries/node', [SCRIPT, 'stdio'], { TOKEN: 'secret-value-1', HOME_DIR: `${APP_DATA}/h` }]);
    const f0 = await frames(backend, 'b1');
    assert.deepEqual(f0.outOfBand.map((x) => [x.kind, 'seq' in x]), [['spawn-ack', false]]);
    await page.evaluate(() => {
      const k = window.__kids[0];
      k.out('{"a":1}\n{"b":2}\n');
      k.out('{"c"');
      k.out(':3');
      k.out('}\n\n\n');
      // "é" and "世" split across byte pieces.
      k.out([0x7b, 0x22, 0x64, 0x22, 0x3a, 0x22, 0xc3]);
      k.out([0xa9, 0xe4, 0xb8]);
      k.out([0x96, 0x22, 0x7d, 0x0a]);
      k.out('  tail without newline  ');
      k.close(3);
    });
    const f = await until(null, async () => ((await frames(backend, 'b1')).numbered.some((x) => x.kind === 'exit') ? frames(backend, 'b1') : null), null, { what: 'exit' });
    assert.deepEqual(lines(f), [
      [0, 'stdout', '{"a":1}'],
      [1, 'stdout', '{"b":2}'],
      [2, 'stdout', '{"c":3}'],
      [3, 'stdout', '{"d":"é世"}'],
      [4, 'stdout', 'tail without newline'],
      [5, 'exit', 3],
    ]);
    assert.deepEqual([f.duplicates, f.gaps], [[], []]);
    const logs = await page.evaluate(() => window.__logs.join('\n'));
    assert.ok(logs.includes('TOKEN') && !logs.includes('secret-value-1'), 'environment names only');
  });

  await t.test('input: dropped before the start, written as it is after; logged by length only', async () => {
    await order(backend, { bridgeId: 'nobody', action: 'stdin', payload: 'lost' });
    await spawn(backend, 'b2');
    await acked(backend, 'b2');
    await order(backend, { bridgeId: 'b2', action: 'stdin', payload: '{"jsonrpc":"2.0","params":{"key":"sk-payload"}}\n' });
    await until(page, () => window.__kids[1].written.length === 1, null, { what: 'written' });
    assert.deepEqual((await kids(page))[1].written, ['{"jsonrpc":"2.0","params":{"key":"sk-payload"}}\n']);
    const logs = await page.evaluate(() => window.__logs.join('\n'));
    assert.ok(!logs.includes('sk-payload') && !logs.includes('lost'), 'no payload in any log');
  });

  await t.test('kill: the exit is numbered after the last line; a second start ends the first child', async () => {
    await page.evaluate(() => window.__kids[1].out('one\ntwo\n'));
    await until(null, async () => (await frames(backend, 'b2')).numbered.length === 2, null, { what: 'two lines' });
    await order(backend, { bridgeId: 'b2', action: 'kill' });
    await until(null, async () => (await frames(backend, 'b2')).numbered.length === 3, null, { what: 'exit' });
    assert.deepEqual(lines(await frames(backend, 'b2')), [[0, 'stdout', 'one'], [1, 'stdout', 'two'], [2, 'exit', null]]);

    await spawn(backend, 'b3');
    await acked(backend, 'b3');
    await page.evaluate(() => window.__kids[2].out('first\n'));
    await spawn(backend, 'b3');
    await until(page, () => window.__kids.length === 4, null, { what: 'the second child' });
    const all = await kids(page);
    assert.equal(all[2].killed, true, 'the first child was ended');
  });

  await t.test('what may not start', async () => {
    const cases = [
      ['a shell', { command: '/bin/sh', args: ['-c', 'id'] }, 'command not allowed: /bin/sh'],
      ['node from the path', { command: 'node', args: [SCRIPT] }, 'command not allowed: node'],
      ['a climbing command', { command: 'binaries/../x', args: [SCRIPT] }, 'command not allowed: binaries/../x'],
      ['code to evaluate', { args: ['-e', 'process.exit(7)'] }, 'node option not allowed: -e'],
      ['an open inspector', { args: ['--inspect=0.0.0.0', SCRIPT] }, 'node option not allowed: --inspect=0.0.0.0'],
      ['a preload', { args: ['--require', '/tmp/x.js', SCRIPT] }, 'node option not allowed: --require'],
      ['a script elsewhere', { args: ['/tmp/evil.js'] }, 'script not allowed: /tmp/evil.js'],
      ['a climbing script', { args: [`${RESOURCES}/../../tmp/evil.js`] }, `script not allowed: ${RESOURCES}/../../tmp/evil.js`],
      ['a missing script in the data folder', { args: [`${APP_DATA}/servers/none.js`] }, `script not found: ${APP_DATA}/servers/none.js`],
      ['NODE_OPTIONS', { env: { NODE_OPTIONS: '--require /tmp/x.js' } }, 'environment variable not allowed: NODE_OPTIONS'],
      ['LD_PRELOAD', { env: { LD_PRELOAD: '/tmp/x.so' } }, 'environment variable not allowed: LD_PRELOAD'],
    ];
    const before = (await kids(page)).length;
    for (const [what, o, reason] of cases) {
      const id = `refused-${what}`;
      await spawn(backend, id, o);
      await acked(backend, id);
      const f = await frames(backend, id);
      assert.deepEqual(f.outOfBand.map((x) => [x.kind, x.payload, 'seq' in x]), [['spawn-error', reason, false]], what);
    }
    assert.equal((await kids(page)).length, before, 'nothing started');
    // A script of the member's data folder that exists may start.
    await spawn(backend, 'mine', { args: [`${APP_DATA}/servers/mine.js`] });
    await acked(backend, 'mine');
    assert.deepEqual((await frames(backend, 'mine')).outOfBand.map((x) => x.kind), ['spawn-ack']);
  });

  await t.test('wrapped orders are taken, malformed ones dropped', async () => {
    await order(backend, { bridgeId: 'wrapped', action: 'spawn', command: '{{runtime}}', args: ['{{resources}}/mcp-servers/x/index.js'] }, { wrap: true });
    await acked(backend, 'wrapped');
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    for (const bad of [null, 'text', 7, [1], { action: 'spawn' }, { bridgeId: 5, action: 'kill' }]) await order(backend, bad);
    // Still answering orders after them.
    await spawn(backend, 'after-bad');
    await acked(backend, 'after-bad');
    assert.deepEqual(errors, []);
    assert.ok((await page.evaluate(() => window.__logs.filter((l) => l.includes('malformed order dropped')).length)) >= 6);
  });

  await t.test('a lost stream ends every child', async () => {
    await page.evaluate(async () => (await import('/js/os-core.js')).emitSSEEvent('bridge.disconnected', {}));
    await until(page, () => window.__kids.every((k) => k.killed || k.closed), null, { what: 'every child ended' });
  });
});
