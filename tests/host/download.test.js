// A download through the real program: a click on a workspace file's download link in the
// signed-in page fetches the file from the backend with the member's token, opens the save
// dialog with the suggested name and writes the file where the member chose.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHost, waitFor } from './lib/host-harness.js';
import { TEST_CONTROL, tokenMark } from '../web/lib/client-page.js';
import { dialogAnswers } from './lib/dialog-answers.js';

async function backendCall(backend, route, body) {
  const res = await fetch(`${backend.url}${route}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json', ...TEST_CONTROL },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${route}: ${res.status}`);
  return res.json();
}

test('a click on a download link saves the file through the save dialog', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-download-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const dialogs = dialogAnswers(tmp);
  const { backend, session, home } = await startHost(t, { env: dialogs.env });
  const content = crypto.randomBytes(300 * 1024);
  await backendCall(backend, '/__test/sync/put', { username: 'alice', path: 'reports/q3.bin', base64: content.toString('base64'), notify: false });
  const login = await backendCall(backend, '/auth/login', { username: 'alice', password: 'alice1234', deviceId: 'host-download' });

  // Signed in as after a restart with a remembered session.
  await session.execute((access, refresh) => {
    localStorage.setItem('orvel_access_token', access);
    localStorage.setItem('orvel_refresh_token', refresh);
  }, login.accessToken, login.refreshToken);
  await session.refresh();
  await waitFor(
    () =>
      session.executeAsync(async () => {
        const core = await import('/js/os-core.js');
        const quiet = new Promise((r) => setTimeout(() => r(false), 500));
        return Promise.race([core.whenReady().then(() => true), quiet]);
      }),
    'the signed-in page',
    60000,
  );

  const saveTo = path.join(home.env.HOME, 'Downloads', 'q3-saved.bin');
  dialogs.answer(saveTo);
  await session.execute(() => {
    window.__alerts = [];
    window.alert = (m) => window.__alerts.push(String(m));
    const a = document.createElement('a');
    a.id = 'download-link';
    a.setAttribute('download', 'q3.bin');
    a.setAttribute('href', '/workspace/serve?path=synced%2Freports%2Fq3.bin&download=1');
    a.textContent = '下载';
    a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999';
    document.body.appendChild(a);
  });
  const link = await session.command('POST', '/element', { using: 'css selector', value: '#download-link' });
  await session.command('POST', `/element/${Object.values(link)[0]}/click`, {});

  await waitFor(async () => {
    const alerts = await session.execute(() => window.__alerts);
    if (alerts.length) throw new Error(alerts.join('; '));
    return fs.existsSync(saveTo) && fs.statSync(saveTo).size === content.length;
  }, 'the saved file', 20000);
  assert.ok(fs.readFileSync(saveTo).equals(content));
  assert.deepEqual(dialogs.shown().map((d) => [d.dialog, d.defaultPath]), [['save', 'q3.bin']]);
  const log = await backendCall(backend, '/__test/requests');
  assert.deepEqual(
    log.filter((r) => r.path === '/workspace/serve').map((r) => [r.query.path, r.headers.authorization]),
    [['synced/reports/q3.bin', `Bearer ${tokenMark(login.accessToken)}`]],
  );
});
