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
    fs: { exists: async () => true },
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

  await t.test('what may not start: every check is an allow-list', async () => {
    const cases = [
      ['a shell', { command: '/bin/sh', args: ['-c', 'id'] }, 'command not allowed: /bin/sh'],
      ['node from the path', { command: 'node', args: [SCRIPT] }, 'command not allowed: node'],
      ['a climbing command', { command: 'binaries/../x', args: [SCRIPT] }, 'command not allowed: binaries/../x'],
      ['code to evaluate', { args: ['-e', 'process.exit(7)'] }, 'node option not allowed: -e'],
      ['an open inspector', { args: ['--inspect=0.0.0.0', SCRIPT] }, 'node option not allowed: --inspect=0.0.0.0'],
      ['a preload', { args: ['--require', '/tmp/x.js', SCRIPT] }, 'node option not allowed: --require'],
      ['the test runner with more files', { args: ['--test', SCRIPT, '/tmp/evil.js'] }, 'node option not allowed: --test'],
      ['a test reporter', { args: ['--test-reporter=/tmp/evil.mjs', SCRIPT] }, 'node option not allowed: --test-reporter=/tmp/evil.mjs'],
      ['an OpenSSL configuration', { args: ['--openssl-config=/tmp/evil.cnf', SCRIPT] }, 'node option not allowed: --openssl-config=/tmp/evil.cnf'],
      ['an allowed option with a value of its own', { args: ['--max-old-space-size=64 --require=/tmp/x.js', SCRIPT] }, 'node option not allowed: --max-old-space-size=64 --require=/tmp/x.js'],
      ['the end of the options', { args: ['--', SCRIPT] }, 'node option not allowed: --'],
      ['a script elsewhere', { args: ['/tmp/evil.js'] }, 'script not allowed: /tmp/evil.js'],
      ['a climbing script', { args: [`${RESOURCES}/mcp-servers/../../tmp/evil.js`] }, `script not allowed: ${RESOURCES}/mcp-servers/../../tmp/evil.js`],
      ['a script of the data folder, which a server may write', { args: [`${APP_DATA}/servers/mine.js`] }, `script not allowed: ${APP_DATA}/servers/mine.js`],
      ['a resource outside the servers', { args: [`${RESOURCES}/other.js`] }, `script not allowed: ${RESOURCES}/other.js`],
      ['a file of a server that is no script', { args: [`${RESOURCES}/mcp-servers/x/package.json`] }, `script not allowed: ${RESOURCES}/mcp-servers/x/package.json`],
      ['no script', { args: [] }, 'script not allowed: undefined'],
      ['an argument that is no text', { args: [SCRIPT, 7] }, 'argument not allowed: 1'],
      ['NODE_OPTIONS', { env: { NODE_OPTIONS: '--require /tmp/x.js' } }, 'environment variable not allowed: NODE_OPTIONS'],
      ['LD_PRELOAD', { env: { LD_PRELOAD: '/tmp/x.so' } }, 'environment variable not allowed: LD_PRELOAD'],
      ['LD_AUDIT', { env: { LD_AUDIT: '/tmp/x.so' } }, 'environment variable not allowed: LD_AUDIT'],
      ['GCONV_PATH', { env: { GCONV_PATH: '/tmp' } }, 'environment variable not allowed: GCONV_PATH'],
      ['OPENSSL_CONF', { env: { OPENSSL_CONF: '/tmp/evil.cnf' } }, 'environment variable not allowed: OPENSSL_CONF'],
      ['NODE_PATH', { env: { NODE_PATH: '/tmp' } }, 'environment variable not allowed: NODE_PATH'],
      ['NODE_TLS_REJECT_UNAUTHORIZED', { env: { NODE_TLS_REJECT_UNAUTHORIZED: '0' } }, 'environment variable not allowed: NODE_TLS_REJECT_UNAUTHORIZED'],
      ['DYLD_INSERT_LIBRARIES', { env: { DYLD_INSERT_LIBRARIES: '/tmp/x.dylib' } }, 'environment variable not allowed: DYLD_INSERT_LIBRARIES'],
      ['a name in lower case', { env: { ld_preload: '/tmp/x.so' } }, 'environment variable not allowed: ld_preload'],
      ['PATH', { env: { PATH: '/tmp' } }, 'environment variable not allowed: PATH'],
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
    // What the backend may choose: a shipped server, an option from the short list, any
    // arguments for the script and plain environment names.
    const args = ['--max-old-space-size=256', '--no-warnings', SCRIPT, '--require', '/srv/data', 'stdio'];
    await spawn(backend, 'chosen', { args, env: { GITHUB_TOKEN: 'value', ROOTS: '{{appData}}/x' } });
    await acked(backend, 'chosen');
    assert.deepEqual((await frames(backend, 'chosen')).outOfBand.map((x) => x.kind), ['spawn-ack']);
    const kid = (await kids(page)).at(-1);
    assert.deepEqual([kid.args, kid.env], [args, { GITHUB_TOKEN: 'value', ROOTS: `${APP_DATA}/x` }]);
  });

  await t.test("a chatty bridge's backlog does not hold up another bridge's start", async () => {
    // Every upstream post takes a while, so that the chatty bridge's lines queue up.
    await control(backend, 'fault', { method: 'POST', path: '/mcp/bridge/response', delayMs: 150, times: 100000 });
    await spawn(backend, 'chatty');
    await acked(backend, 'chatty');
    const LINES = 400;
    await page.evaluate((n) => window.__kids.at(-1).out(Array.from({ length: n }, (_, i) => `{"line":${i}}\n`).join('')), LINES);
    await spawn(backend, 'quiet');
    await acked(backend, 'quiet');
    const sent = (await frames(backend, 'chatty')).numbered.length;
    assert.ok(sent < LINES / 4, `the start was answered after ${sent} of ${LINES} lines`);
    await control(backend, 'fault', { path: '/mcp/bridge/response', off: true });
    await until(null, async () => (await frames(backend, 'chatty')).numbered.length === LINES, null, { timeout: 30000, what: 'every line' });
    assert.deepEqual((await frames(backend, 'chatty')).gaps, []);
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
