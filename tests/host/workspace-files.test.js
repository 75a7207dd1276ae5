// The workspace window in the real program: a PDF and a DOCX shown, a previewed script that
// reaches no host call, a download through the save dialog, and the change of the sync folder
// through the folder dialog, where the server's deletions never touch the old folder and a
// failed clean-up keeps the old folder syncing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, waitFor } from './lib/host-harness.js';
import { dialogAnswers } from './lib/dialog-answers.js';
import { openAs, committed, write, control } from './lib/sync-lib.js';

async function openWorkspace(session) {
  await waitFor(() => session.execute(() => !!document.querySelector('.navibar-item[data-win="win-workspace"]')), 'the navibar', 60000);
  await session.execute(() => document.querySelector('.navibar-item[data-win="win-workspace"]').click());
  await waitFor(() => session.execute(() => !!document.querySelector('#file-explorer .file-toolbar')), 'the explorer', 30000);
}

const rowClick = (session, p, type = 'click') =>
  session.execute(
    (path, kind) => {
      const row = [...document.querySelectorAll('#file-explorer [data-path]')].find((n) => n.dataset.path === path);
      if (!row) return false;
      row.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, button: kind === 'contextmenu' ? 2 : 0, clientX: 200, clientY: 200 }));
      return true;
    },
    p,
    type,
  );

async function inFolder(session, p) {
  await waitFor(() => rowClick(session, p), `row ${p}`, 20000);
  await waitFor(
    () => session.execute((f) => [...document.querySelectorAll('#file-explorer .file-breadcrumb-segment')].pop()?.dataset.path === f && !document.querySelector('#file-explorer .file-loading'), p),
    `folder ${p}`,
    20000,
  );
}

test('workspace files in the real program', async (t) => {
  const dialogs = dialogAnswers(fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'orvel-ws-dialogs-')));
  const host = await startHost(t, { env: dialogs.env });
  const { session, backend } = host;
  const HOME = host.home.env.HOME;
  const oldFolder = path.join(HOME, 'Old');
  write(oldFolder, 'keep.txt', 'keep me');
  await control(backend, 'workspace/fixtures', { username: 'alice' });
  await openAs(host, 'alice', 'alice1234', oldFolder);
  await committed(session);
  await openWorkspace(session);

  await t.test('a PDF and a DOCX are shown; a previewed page reaches no host call', async () => {
    await inFolder(session, 'docs');
    await rowClick(session, 'docs/manual.pdf', 'dblclick');
    await waitFor(() => session.execute(() => !!document.querySelector('#fp-body .fp-pdf-page canvas')), 'a drawn PDF page', 30000);
    await session.execute(() => window.FilePreview.close());
    await new Promise((r) => setTimeout(r, 300));
    await rowClick(session, 'docs/report.docx', 'dblclick');
    await waitFor(() => session.execute(() => !!document.querySelector('#fp-body iframe.fp-iframe')), 'the DOCX frame', 30000);
    await session.execute(() => window.FilePreview.close());
    await new Promise((r) => setTimeout(r, 300));
    // The probe page reports through a window message what it could reach.
    await session.execute(() => {
      window.__probe = null;
      window.addEventListener('message', (e) => {
        if (e.data && e.data.probe) window.__probe = e.data.probe;
      });
    });
    await inFolder(session, 'docs/site');
    await rowClick(session, 'docs/site/index.html', 'dblclick');
    const probe = await waitFor(() => session.execute(() => window.__probe), 'the probe', 30000);
    assert.ok(probe.includes('host: absent'), probe.join('; '));
    assert.ok(probe.includes('storage: refused'), probe.join('; '));
    await session.execute(() => window.FilePreview.close());
  });

  await t.test('"下载" saves through the save dialog with the file name', async () => {
    await session.execute(() => document.querySelector('#file-explorer .file-breadcrumb-segment[data-path="docs"]').click());
    await waitFor(() => rowClick(session, 'docs/manual.pdf', 'contextmenu'), 'the menu', 20000);
    const target = path.join(HOME, 'Downloads', 'saved.pdf');
    dialogs.answer(target);
    await session.execute(() => [...document.querySelectorAll('.file-ctx-menu.open .file-ctx-item')].find((n) => n.textContent === '下载').click());
    await waitFor(() => fs.existsSync(target) && fs.statSync(target).size > 1000, 'the saved file', 30000);
    assert.equal(fs.readFileSync(target).subarray(0, 4).toString(), '%PDF');
    assert.deepEqual(dialogs.shown().filter((d) => d.dialog === 'save').map((d) => d.defaultPath), ['manual.pdf']);
  });

  const chooseFolderChange = async (answer) => {
    await session.execute(() => document.querySelector('.file-tab[data-tab="synced"]').click());
    await waitFor(() => session.execute(() => !!document.querySelector('#file-explorer .synced-change-folder-btn, #file-explorer .synced-change-btn')), 'the change button', 30000);
    dialogs.answer(answer);
    await session.execute(() => document.querySelector('#file-explorer .synced-change-folder-btn, #file-explorer .synced-change-btn').click());
    await waitFor(() => session.execute(() => !!document.querySelector('.synced-confirm-footer')), 'the confirmation', 10000);
    await session.execute(() => document.querySelector('.synced-confirm-footer .ui-btn--primary').click());
  };
  const status = () => session.execute(() => (document.querySelector('#file-explorer .synced-bottom-msg, #file-explorer .file-op-status') || {}).textContent || '');

  await t.test('a failed clean-up changes nothing and the old folder keeps syncing; the home folder is refused', async () => {
    await control(backend, 'fault', { method: 'POST', path: '/sync/delete-all', status: 500, times: 1 });
    await chooseFolderChange(path.join(HOME, 'Other'));
    await waitFor(async () => (await status()) === '❌ 服务端清理失败，已取消更换', 'the failure', 20000);
    assert.equal(await session.execute(() => localStorage.getItem('orvel-sync-folder')), oldFolder);
    write(oldFolder, 'after.txt', 'still syncing');
    await waitFor(async () => (await control(backend, 'sync/tree?username=alice', null)).body.files['after.txt'], 'the old folder syncing', 30000);
    await chooseFolderChange(HOME);
    await waitFor(async () => (await status()) === '❌ 不能选择用户主目录作为同步文件夹', 'the refusal', 20000);
  });

  await t.test('a change empties the server copy; its announced deletions leave the old folder alone', async () => {
    const newFolder = path.join(HOME, 'New');
    fs.mkdirSync(newFolder, { recursive: true });
    await chooseFolderChange(newFolder);
    await waitFor(async () => (await status()) === '✅ 同步文件夹已更换，同步将重新启动', 'the change', 30000);
    assert.equal(await session.execute(() => localStorage.getItem('orvel-sync-folder')), newFolder);
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(fs.readFileSync(path.join(oldFolder, 'keep.txt'), 'utf8'), 'keep me');
    assert.equal(fs.readFileSync(path.join(oldFolder, 'after.txt'), 'utf8'), 'still syncing');
    const server = (await control(backend, 'sync/tree?username=alice', null)).body.files;
    assert.deepEqual(Object.keys(server).filter((p) => p === 'keep.txt' || p === 'after.txt'), []);
  });
});
