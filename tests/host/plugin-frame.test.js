// A marketplace plug-in app in the real program: its page comes from the stand-in into a
// sandboxed frame of the start page, talks to the page through the in-frame SDK, and reaches
// nothing of the host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signInHost, startHost, waitFor } from './lib/host-harness.js';

test('a plug-in app inside the program', async (t) => {
  const { backend, session } = await startHost(t);
  const tokens = await signInHost(session, backend, 'alice', 'host-plugin');
  await waitFor(() => session.execute(() => !!document.querySelector('.navibar-item[data-win="win-plugin-todo"]')), 'the app in the navibar', 60000);
  await session.click('.navibar-item[data-win="win-plugin-todo"]');
  const frameEl = await waitFor(async () => {
    const loaded = await session.execute(() => {
      const f = document.querySelector('#win-plugin-todo iframe');
      return f && f.closest('.fp-docked') ? f.src : null;
    });
    return loaded ? session.command('POST', '/element', { using: 'css selector', value: '#win-plugin-todo iframe' }) : null;
  }, 'the docked frame', 30000);

  await session.command('POST', '/frame', { id: frameEl });
  await waitFor(() => session.execute(() => document.readyState === 'complete' && typeof window.OrvelApp === 'function'), 'the app page', 30000);
  const inside = await session.executeAsync(async () => {
    let ipc;
    try {
      const res = await fetch('ipc://localhost/fs.readFile', { method: 'POST', body: '{}' });
      ipc = `answered ${res.status}`;
    } catch (e) {
      ipc = 'refused';
    }
    const app = new OrvelApp('todo');
    await app.ready();
    await app.state.set('probe', { n: 7 });
    const value = await app.state.get('probe');
    const echo = await app.http.fetch('echo', { method: 'POST', headers: { 'X-App-Trace': 't1' }, body: { hello: 1 } });
    app.destroy();
    return {
      origin: self.origin,
      globals: [typeof window.__HOST__, typeof window.__HOST_INTERNALS__, typeof window.webkit],
      ipc,
      value,
      echo: [echo.status, echo.data.headers['x-app-trace'], echo.data.body, echo.data.member, 'authorization' in echo.data.headers],
    };
  });
  await session.command('POST', '/frame/parent', {});
  assert.deepEqual(inside, {
    origin: 'null',
    globals: ['undefined', 'undefined', 'undefined'],
    ipc: 'refused',
    value: { n: 7 },
    echo: [200, 't1', '{"hello":1}', 'u-alice', false],
  });
  const stored = await fetch(`${backend.url}/api/app-state/plugin-todo`, { headers: { Authorization: `Bearer ${tokens.accessToken}` } });
  assert.deepEqual((await stored.json()).data.probe, { n: 7 });

  // A read of the member's file, allowed in the dialog the start page draws over the app.
  const post = (path, body) =>
    fetch(`${backend.url}${path}`, { method: 'POST', headers: { Authorization: `Bearer ${tokens.accessToken}`, 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
  const { nonce } = await post('/plugin/todo/workspace/consent', { action: 'write', path: 'todo.txt', scope: 'member' });
  await post('/plugin/todo/workspace/write', { path: 'todo.txt', content: '写周报\n交报销', scope: 'member', nonce });
  const itemsInFrame = async () => {
    await session.command('POST', '/frame', { id: frameEl });
    const n = await session.execute(() => document.querySelectorAll('#list li').length);
    await session.command('POST', '/frame/parent', {});
    return n;
  };
  const before = await itemsInFrame();
  await session.command('POST', '/frame', { id: frameEl });
  await session.click('#import');
  await session.command('POST', '/frame/parent', {});
  const title = await waitFor(() => session.execute(() => document.querySelector('.ws-consent-title')?.textContent), 'the consent dialog', 15000);
  assert.match(title, /第三方应用「待办清单」请求【读取】文件/);
  // Clicks in the dialog's first half second do not count.
  await new Promise((resolve) => setTimeout(resolve, 600));
  await session.click('.ws-consent-allow');
  await waitFor(async () => (await itemsInFrame()) === before + 2, 'the imported items', 15000);
});
