// A click on an image thumbnail in a member chat, in the real program: the file is fetched
// with the member's token and saved through the save dialog, and the window keeps the app
// (the start page still answers, no loading screen).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { signInHost, startHost, waitFor } from './lib/host-harness.js';
import { dialogAnswers } from './lib/dialog-answers.js';

test('a thumbnail click saves the image and keeps the app', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-thumb-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const dialogs = dialogAnswers(tmp);
  const { backend, session, home } = await startHost(t, { env: dialogs.env });
  const start = await session.execute(() => location.href);
  const tokens = await signInHost(session, backend, 'alice', 'host-thumb');
  await waitFor(() => session.execute(() => !!document.querySelector('.conversation-item[data-conversation-id="dm_alice_bob"]')), 'the conversation list', 60000);
  // The list may still be redrawn after its first paint: the click is tried until it opens.
  await waitFor(async () => {
    await session.click('.conversation-item[data-conversation-id="dm_alice_bob"]');
    return session.execute(() => document.querySelector('.conversation-item[data-conversation-id="dm_alice_bob"]').classList.contains('active'));
  }, 'the member chat', 30000);
  const href = await waitFor(
    () =>
      session.execute(() => {
        const a = document.querySelector('.im-chat-view .im-attachment a');
        if (!a) return null;
        a.scrollIntoView({ block: 'center' });
        window.__alerts = [];
        window.alert = (m) => window.__alerts.push(String(m));
        return a.getAttribute('href');
      }),
    'a thumbnail',
    30000,
  );
  const name = await session.execute(() => document.querySelector('.im-chat-view .im-attachment a').getAttribute('data-filename'));
  const saveTo = path.join(home.env.HOME, 'Pictures', 'saved.png');
  dialogs.answer(saveTo);
  await session.click('.im-chat-view .im-attachment a');

  await waitFor(async () => {
    const alerts = await session.execute(() => window.__alerts);
    if (alerts.length) throw new Error(alerts.join('; '));
    return fs.existsSync(saveTo);
  }, 'the saved image', 20000);
  const res = await fetch(backend.url + href, { headers: { Authorization: `Bearer ${tokens.accessToken}` } });
  assert.ok(fs.readFileSync(saveTo).equals(Buffer.from(await res.arrayBuffer())));
  assert.deepEqual(dialogs.shown().map((d) => [d.dialog, d.defaultPath]), [['save', name]]);
  const page = await session.execute(() => ({
    href: location.href,
    loading: !!document.getElementById('app-loading-screen'),
    app: getComputedStyle(document.getElementById('app')).display,
  }));
  assert.deepEqual(page, { href: start, loading: false, app: 'flex' });
});
