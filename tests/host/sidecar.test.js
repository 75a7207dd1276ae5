// Sidecar runs from the real page: Command.sidecar("binaries/node", args, {env}), its output
// joined and split at line breaks, its standard input, a kill, the end of every child when
// the window closes, and the refusal of every other program with nothing started.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, waitFor } from './lib/host-harness.js';
import { running } from './lib/process-tree.js';

// Starts a sidecar run in the page and records what it delivers under window.__runs[name].
function spawnInPage(session, name, args, env) {
  return session.executeAsync(
    async (name, args, env) => {
      const { Command } = window.__HOST__.shell;
      window.__runs = window.__runs || {};
      const run = (window.__runs[name] = { stdout: [], stderr: [], close: null, errors: [] });
      const command = Command.sidecar('binaries/node', args, { env });
      command.stdout.on('data', (d) => run.stdout.push(d));
      command.stderr.on('data', (d) => run.stderr.push(d));
      command.on('close', (e) => (run.close = e));
      command.on('error', (e) => run.errors.push(e));
      window.__children = window.__children || {};
      const child = await command.spawn();
      window.__children[name] = child;
      return child.pid;
    },
    name,
    args,
    env,
  );
}

const closed = (session, name) => session.execute((n) => window.__runs[n].close !== null && window.__runs[n], name);

test('a sidecar gets its arguments and environment; its output joins into whole lines', async (t) => {
  const { session } = await startHost(t);
  const script = `
    const pieces = [process.argv.slice(1).join('|') + '\\n' + process.env.MCP_TOKEN + '\\n{"id":',
                    '1}\\n{"id"', ':2}\\n', 'tail'];
    let i = 0;
    const next = () => { if (i < pieces.length) { process.stdout.write(pieces[i++]); setTimeout(next, 30); } };
    process.stderr.write('log line\\n');
    next();`;
  const pid = await spawnInPage(session, 'echo', ['-e', script, 'first', 'with space', '中文'], {
    MCP_TOKEN: 'tok-123',
  });
  assert.ok(Number.isInteger(pid) && pid > 0);
  const run = await waitFor(() => closed(session, 'echo'), 'the child to close', 20000);
  // As the MCP relay does: join the pieces, split at line breaks.
  const lines = run.stdout.join('').split('\n');
  assert.deepEqual(lines, ['first|with space|中文', 'tok-123', '{"id":1}', '{"id":2}', 'tail']);
  assert.ok(run.stdout.every((p) => typeof p === 'string'));
  assert.deepEqual(run.stderr, ['log line\n']);
  assert.deepEqual(run.close, { code: 0, signal: null });
  assert.deepEqual(run.errors, []);
});

test('standard input reaches the child; kill ends it with a signal', async (t) => {
  const { session } = await startHost(t);
  const script = `process.stdin.on('data', (d) => process.stdout.write('got ' + d));`;
  const pid = await spawnInPage(session, 'cat', ['-e', script], {});
  await session.executeAsync(() => window.__children.cat.write('{"jsonrpc":"2.0","id":7}\n'));
  await waitFor(() => session.execute(() => window.__runs.cat.stdout.join('')), 'the echo', 20000).then((out) =>
    assert.equal(out, 'got {"jsonrpc":"2.0","id":7}\n'),
  );
  await session.executeAsync(() => window.__children.cat.kill());
  const run = await waitFor(() => closed(session, 'cat'), 'the child to close', 20000);
  assert.deepEqual(run.close, { code: null, signal: 9 });
  assert.equal(running(pid), false);
  const again = await session.executeAsync(() => window.__children.cat.kill().then(() => 'killed', (e) => e));
  assert.equal(again, `shell.kill: no running child process with id ${pid} was started by this program`);
});

test('every other program is refused and nothing starts', async (t) => {
  const { session, home } = await startHost(t);
  const marker = path.join(home.env.HOME, 'started');
  const script = `require('fs').writeFileSync(${JSON.stringify(marker)}, 'x')`;
  const r = await session.executeAsync(async (script, marker) => {
    const { Command } = window.__HOST__.shell;
    const { invoke, Channel } = window.__HOST__.core;
    const fail = (p) => p.then(() => 'started', (e) => String(e));
    return {
      node: await fail(Command.sidecar('node', ['-e', script]).spawn()),
      system: await fail(Command.sidecar('/bin/sh', ['-c', `touch ${marker}`]).spawn()),
      notSidecar: await fail(new Command('binaries/node', ['-e', script]).spawn()),
      // A process this program did not start.
      stranger: await fail(invoke('shell.kill', { pid: 1 })),
      badArgs: await fail(invoke('shell.spawn', { program: 'binaries/node', args: 'x', options: { sidecar: true }, onEvent: new Channel() })),
      execute: await fail(invoke('shell.execute', { program: 'binaries/node', args: ['-e', script] })),
    };
  }, script, marker);
  assert.equal(r.node, 'forbidden program: node');
  assert.equal(r.system, 'forbidden program: /bin/sh');
  assert.equal(r.notSidecar, 'forbidden program: binaries/node');
  assert.equal(r.stranger, 'shell.kill: no running child process with id 1 was started by this program');
  assert.equal(r.badArgs, 'shell.spawn: argument `args` must be a list of strings');
  assert.equal(r.execute, 'Command shell.execute not allowed by ACL');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(fs.existsSync(marker), false);
});

test('closing the window ends every child the page started', async (t) => {
  const { session } = await startHost(t);
  const pids = [];
  for (const name of ['a', 'b']) {
    pids.push(await spawnInPage(session, name, ['-e', 'setInterval(() => {}, 1000)'], {}));
  }
  assert.ok(pids.every(running));
  await session.command('DELETE', '/window').catch(() => {});
  await waitFor(() => pids.every((p) => !running(p)), 'the children to end', 15000);
});
