// The page API of the real program: window.__HOST__ and its namespaces in the top-level
// document only, the channel's delivery order, the folders of the path group, and that a
// sandboxed frame reaches no host operation whatever it sends.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startHost, PROGRAM } from './lib/host-harness.js';

test('the start page has the host API; the namespaces come before the page scripts', async (t) => {
  const { session, home } = await startHost(t);
  const api = await session.executeAsync(async () => {
    const host = window.__HOST__;
    return {
      internals: Object.keys(window.__HOST_INTERNALS__).sort(),
      frozen: Object.isFrozen(window.__HOST_INTERNALS__),
      namespaces: Object.keys(host),
      channel: typeof host.core.Channel,
      home: await host.path.homeDir(),
      appData: await host.path.appDataDir(),
      resource: await host.path.resourceDir(),
      badDirectory: await host.core
        .invoke('path.resolveDirectory', { directory: 'Nowhere' })
        .catch((e) => e),
      missing: await host.core.invoke('path.resolveDirectory', {}).catch((e) => e),
    };
  });
  assert.deepEqual(api.internals, ['invoke', 'runCallback', 'transformCallback', 'unregisterCallback']);
  assert.equal(api.frozen, true);
  // The core first, then the plug-in groups in their fixed order (those whose script exists).
  assert.deepEqual(
    api.namespaces.filter((n) => !['dialog', 'fs'].includes(n)),
    ['core', 'path', 'notification', 'process', 'shell', 'store', 'updater', 'windowState'],
  );
  assert.equal(api.channel, 'function');
  assert.equal(api.home, home.env.HOME);
  assert.equal(api.appData, path.join(home.env.XDG_DATA_HOME, 'com.orvel.desktop'));
  assert.equal(api.resource, path.dirname(PROGRAM));
  assert.equal(api.badDirectory, 'path.resolveDirectory: unknown directory Nowhere');
  assert.equal(api.missing, 'path.resolveDirectory: directory must be a string');
});

test('a channel hands its messages to onmessage once each, in index order', async (t) => {
  const { session } = await startHost(t);
  const seen = await session.execute(() => {
    const internals = window.__HOST_INTERNALS__;
    const channel = new window.__HOST__.core.Channel();
    const got = [];
    channel.onmessage = (m) => got.push(m);
    const [, id] = JSON.stringify({ c: channel }).match(/"__CHANNEL__:(\d+)"/);
    // The host's packets, the second and third arriving before the first.
    internals.runCallback(Number(id), { index: 1, message: 'b' });
    internals.runCallback(Number(id), { index: 2, message: { c: 3 } });
    internals.runCallback(Number(id), { index: 0, message: 'a' });
    internals.runCallback(Number(id), { index: 1, message: 'b again' });
    internals.runCallback(Number(id), { index: 3, end: true });
    internals.runCallback(Number(id), { index: 4, message: 'after the end' });
    return { got, serialised: JSON.stringify(channel) === `"__CHANNEL__:${id}"` };
  });
  assert.deepEqual(seen, { got: ['a', 'b', { c: 3 }], serialised: true });
});

test('a sandboxed frame reaches no host operation', async (t) => {
  const { session } = await startHost(t);
  const answers = await session.executeAsync(
    () =>
      new Promise((resolve) => {
        const results = {};
        addEventListener('message', (e) => {
          if (!e.data || !e.data.probe) return;
          results[e.data.probe] = e.data.result;
          if (Object.keys(results).length === 2) resolve(results);
        });
        const script = (probe) => `<script>
          const report = (result) => parent.postMessage({ probe: '${probe}', result }, '*');
          let parentBridge;
          try { parentBridge = typeof parent.__HOST_INTERNALS__; } catch (e) { parentBridge = 'blocked'; }
          fetch('ipc://localhost/path.resolveDirectory', { method: 'POST', body: '{"directory":"Home"}' })
            .then((r) => r.text().then((text) => report({ own: typeof window.__HOST__, parentBridge, status: r.status, text })))
            .catch(() => report({ own: typeof window.__HOST__, parentBridge, failed: true }));
        <\/script>`;
        for (const probe of ['scripts', 'forms']) {
          const frame = document.createElement('iframe');
          frame.sandbox = probe === 'scripts' ? 'allow-scripts' : 'allow-scripts allow-forms allow-popups';
          frame.srcdoc = script(probe);
          document.body.append(frame);
        }
        setTimeout(() => resolve({ timeout: results }), 5000);
      }),
  );
  for (const probe of ['scripts', 'forms']) {
    const r = answers[probe];
    assert.ok(r, `frame ${probe} answered: ${JSON.stringify(answers)}`);
    assert.equal(r.own, 'undefined');
    assert.equal(r.parentBridge, 'blocked');
    // The door refuses before anything runs; the frame cannot even read the refusal.
    assert.equal(r.failed, true, JSON.stringify(r));
  }
});
