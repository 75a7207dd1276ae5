// The sync folder chosen in the settings window's workspace tab, in the real program: the
// first choice asks nothing and deletes nothing, and its files sync; a change says that the
// server copies go, empties them only once the old folder's engine has stopped, and leaves the
// old folder's files alone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, waitFor } from './lib/host-harness.js';
import { dialogAnswers } from './lib/dialog-answers.js';
import { openAs, committed, write, control, tree, syncRequests } from './lib/sync-lib.js';

// The page's confirms and alerts are answered by the test and recorded.
const recordDialogs = (session) =>
  session.execute(() => {
    window.__dialogs = [];
    window.confirm = (text) => {
      window.__dialogs.push(['confirm', text]);
      return true;
    };
    window.alert = (text) => window.__dialogs.push(['alert', text]);
  });
const shownDialogs = (session) => session.execute(() => window.__dialogs);

async function openWorkspaceTab(session) {
  await waitFor(() => session.execute(() => !!document.querySelector('.navibar-item[data-win="win-setup"]')), 'the navibar', 60000);
  await session.execute(() => {
    if (document.getElementById('win-setup').classList.contains('hidden')) document.querySelector('.navibar-item[data-win="win-setup"]').click();
  });
  await waitFor(() => session.execute(() => !!document.querySelector('#setup-secondary-nav [data-tab="workspace"]')), 'the settings window', 30000);
  await session.execute(() => document.querySelector('#setup-secondary-nav [data-tab="workspace"]').click());
  await waitFor(() => session.execute(() => !!document.getElementById('ws-change-folder-btn')), 'the folder button', 30000);
}

// The tab draws itself again when the synced files change, so the button is looked up at the
// moment of the click.
const clickFolderButton = (session) =>
  waitFor(
    () =>
      session.execute(() => {
        const button = document.getElementById('ws-change-folder-btn');
        button?.click();
        return !!button;
      }),
    'the folder button',
    30000,
  );

const folderShown = (session) => session.execute(() => (document.querySelector('#workspace-info .ws-folder-chip') || {}).textContent || '');

test('the sync folder chosen in the settings window', async (t) => {
  const dialogs = dialogAnswers(fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'orvel-settings-dialogs-')));
  const host = await startHost(t, { env: dialogs.env });
  const { session, backend } = host;
  const HOME = host.home.env.HOME;
  const first = path.join(HOME, 'First');
  const second = path.join(HOME, 'Second');
  write(first, 'keep.txt', 'keep me');
  write(second, 'fresh.txt', 'new folder');
  await openAs(host, 'alice', 'alice1234');
  await openWorkspaceTab(session);
  await recordDialogs(session);

  await t.test('the first folder: no question, nothing deleted, its files sync', async () => {
    assert.equal(await session.execute(() => document.getElementById('ws-change-folder-btn').textContent.trim()), '选择文件夹');
    dialogs.answer(first);
    await clickFolderButton(session);
    await waitFor(async () => (await folderShown(session)) === first, 'the folder shown', 20000);
    assert.deepEqual(await shownDialogs(session), []);
    assert.equal(await session.execute(() => localStorage.getItem('orvel-sync-folder')), first);
    await committed(session);
    await waitFor(async () => (await tree(backend, 'alice')).files['keep.txt'], 'keep.txt on the server', 30000);
    assert.deepEqual((await syncRequests(backend)).filter((r) => r.path === '/sync/delete-all'), []);
    await waitFor(() => session.execute(() => document.getElementById('ws-change-folder-btn')?.textContent.trim() === '更换文件夹'), 'the button offering a change', 20000);
  });

  await t.test('a failed clean-up keeps the old folder', async () => {
    await control(backend, 'fault', { method: 'POST', path: '/sync/delete-all', status: 500, times: 1 });
    dialogs.answer(second);
    await clickFolderButton(session);
    await waitFor(async () => (await shownDialogs(session)).some(([k, text]) => k === 'alert' && text === '服务端清理失败，已取消更换'), 'the failure', 20000);
    assert.equal(await session.execute(() => localStorage.getItem('orvel-sync-folder')), first);
    await recordDialogs(session);
  });

  await t.test('a change: confirmed, the server copy emptied after the old engine stopped, the old files untouched', async () => {
    const before = Date.now();
    dialogs.answer(second);
    await clickFolderButton(session);
    await waitFor(async () => (await folderShown(session)) === second, 'the new folder shown', 30000);
    const [[kind, text]] = await shownDialogs(session);
    assert.equal(kind, 'confirm');
    assert.match(text, /服务端已同步的文件副本将被删除/);
    await waitFor(async () => (await tree(backend, 'alice')).files['fresh.txt'], 'the new folder syncing', 30000);
    // The deletions the server announced had time to reach an engine that still listened.
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(fs.readFileSync(path.join(first, 'keep.txt'), 'utf8'), 'keep me');
    const server = (await tree(backend, 'alice')).files;
    assert.equal(server['keep.txt'], undefined, 'the old copy is gone from the server');
    const log = await syncRequests(backend);
    const cleared = log.find((r) => r.path === '/sync/delete-all' && r.time >= before);
    assert.ok(cleared, 'delete-all sent');
    const reuploads = log.filter((r) => r.path === '/sync/upload' && r.time >= cleared.time && decodeURIComponent(r.headers['x-sync-path']) === 'keep.txt');
    assert.deepEqual(reuploads, [], 'nothing of the old folder went up again');
    // And a file written into the old folder now stays local.
    write(first, 'late.txt', 'not synced');
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal((await tree(backend, 'alice')).files['late.txt'], undefined);
  });
});
