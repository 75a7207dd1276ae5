// The session information panel in the real program on this system: there is no Word here,
// so installing the add-in ends in the desktop's warning box and writes nothing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { signInHost, startHost, waitFor } from './lib/host-harness.js';
import { dialogAnswers } from './lib/dialog-answers.js';

const CONV = 'ses_demo_quick_start';

test('installing the Word add-in without Word', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-word-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const dialogs = dialogAnswers(tmp);
  const { backend, session, home } = await startHost(t, { env: dialogs.env });
  await signInHost(session, backend, 'alice', 'host-word');
  await waitFor(async () => {
    await session.click(`.conversation-item[data-conversation-id="${CONV}"]`).catch(() => {});
    return session.execute((id) => document.querySelector(`.conversation-item[data-conversation-id="${id}"]`)?.classList.contains('active'), CONV);
  }, 'the conversation', 60000);
  await session.click('#im-si-toggle-btn');
  await waitFor(() => session.execute(() => document.getElementById('si-btn-install')?.textContent === '安装'), 'the panel', 30000);
  await session.click('#si-btn-install');
  const shown = await waitFor(() => dialogs.shown().length && dialogs.shown(), 'the warning box', 20000);
  assert.equal(shown.length, 1);
  assert.equal(shown[0].message ?? shown[0].text, '未检测到 Microsoft Word，请先安装 Word 后再试。');
  assert.equal(shown[0].title, 'Orvel Word 加载项');
  assert.equal(shown[0].kind, 'warning');
  await waitFor(() => session.execute(() => document.getElementById('si-btn-install')?.textContent === '安装' && !document.getElementById('si-btn-install').disabled), 'the button back', 10000);
  assert.equal(fs.existsSync(path.join(home.env.HOME, 'Library')), false, 'nothing written');
});
