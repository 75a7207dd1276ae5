// What the folder sync of the real program refuses or survives: hostile paths from the
// server, a full synced space, a passing server failure, and a change of member.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/host-harness.js';
import { sha, startSyncHost, openAs, committed, syncState, tree, put, syncRequests, uploadedPaths, recordBanners, write, read, snapshot, control } from './lib/sync-lib.js';

// Relative paths that must never reach a file operation. `victim` files exist outside the
// folder under the names the relative ones would resolve to.
function hostilePaths(home) {
  return [
    '../escape.txt',
    'sub/../../escape.txt',
    '..',
    '.',
    '',
    'sub//double.txt',
    'sub/./dot.txt',
    'trailing/',
    '/abs.txt',
    `${home}/victim.txt`,
    'C:/drive.txt',
    'c:drive.txt',
    'C:\\windows\\win.txt',
    '\\\\server\\share\\unc.txt',
    '//server/share/unc.txt',
    '..\\escape.txt',
    'back\\slash.txt',
    'nul\u0000byte.txt',
    'control\u0001.txt',
    'line\nbreak.txt',
    'del\u007f.txt',
  ];
}

test('hostile server paths are refused and nothing outside the folder changes', async (t) => {
  const { host, backend, session, HOME, folders: [folder] } = await startSyncHost(t, 'Sync');
  write(folder, 'mine.txt', 'mine');
  write(HOME, 'victim.txt', 'victim');
  write(HOME, 'escape.txt', 'do not touch');
  const hostile = hostilePaths(HOME);
  await control(backend, 'sync/hostile', { username: 'alice', files: hostile, tombstones: hostile });
  await put(backend, 'alice', 'fine.txt', 'fine', { notify: false });
  const outsideBefore = snapshot(HOME, [folder]);

  await openAs(host, 'alice', 'alice1234', folder);
  await committed(session);
  // The reconcile went on past them.
  assert.equal(read(folder, 'fine.txt'), 'fine');
  assert.equal((await tree(backend, 'alice')).files['mine.txt'].hash, sha('mine'));

  // The same paths announced as changes and deletions, then one good change: the events are
  // handled in order, so once it is here the hostile ones are behind us.
  for (const relativePath of hostile) {
    for (const action of ['created', 'deleted']) {
      await control(backend, 'events/emit', { event: 'sync.file-changed', data: { relativePath, action }, username: 'alice', kind: 'session' });
    }
  }
  await put(backend, 'alice', 'after.txt', 'after');
  await waitFor(() => read(folder, 'after.txt') === 'after', 'the good change', 20000);

  assert.deepEqual(snapshot(HOME, [folder]), outsideBefore);
  assert.deepEqual(Object.keys(snapshot(folder)).sort(), ['after.txt', 'fine.txt', 'mine.txt']);
  // Nothing was even asked for: the paths were refused before any request.
  // (mine.txt may be fetched too: after its upload the engine compares the server's copy.)
  const asked = (await syncRequests(backend)).filter((r) => r.path === '/sync/download').map((r) => r.query.path);
  assert.deepEqual([...new Set(asked)].filter((p) => p !== 'mine.txt').sort(), ['after.txt', 'fine.txt']);
});

test('a full space, a passing failure and a change of member', async (t) => {
  const { host, backend, session, HOME, folders: [folder] } = await startSyncHost(t, 'Sync');
  write(folder, 'big.txt', 'x'.repeat(2000));
  await control(backend, 'sync/config', { username: 'alice', quotaBytes: 100 });
  let banners;

  await t.test('a full space stops the start without a commit', async () => {
    await openAs(host, 'alice', 'alice1234', folder);
    banners = await recordBanners(session);
    const full = await waitFor(
      async () => (await banners()).find((b) => b.text.includes('同步空间已满（10GB），请整理文件夹')),
      'the quota banner',
      30000,
    );
    assert.match(full.cls, /ui-banner--critical/);
    await waitFor(async () => (await banners()).some((b) => b.text.includes('❌ 同步失败: quota exceeded')), 'the failure banner', 10000);
    assert.ok(!(await syncRequests(backend)).some((r) => r.path === '/sync/commit'), 'nothing committed');
    assert.equal((await syncState(session)).lastSyncTimestamp, 0);
  });

  await t.test('a refused manifest or upload ends the start with its text', async () => {
    await control(backend, 'sync/config', { username: 'alice', quotaBytes: 10 * 1024 ** 3 });
    const restart = () =>
      session.execute((dir) => window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } })), folder);
    const shown = (text) => waitFor(async () => (await banners()).some((b) => b.text.includes(text)), text, 20000);
    await control(backend, 'fault', { method: 'POST', path: '/sync/manifest', status: 403, times: 1 });
    await restart();
    await shown('❌ manifest 返回 403');
    await shown('❌ 同步失败: manifest failed: 403');
    // An upload refused for its token is not retried with a fresh one.
    await control(backend, 'fault', { method: 'POST', path: '/sync/upload', status: 401, times: 1 });
    await restart();
    await shown('❌ 同步失败: upload 401');
    assert.ok(!(await syncRequests(backend)).some((r) => r.path === '/sync/commit'), 'nothing committed');
    assert.equal((await tree(backend, 'alice')).files['big.txt'], undefined);
  });

  await t.test('a passing failure is retried', async () => {
    await control(backend, 'sync/config', { username: 'alice', quotaBytes: 10 * 1024 ** 3 });
    await control(backend, 'fault', { method: 'POST', path: '/sync/upload', status: 503, times: 1 });
    await control(backend, 'fault', { method: 'POST', path: '/sync/manifest', status: 502, times: 1 });
    // The member picks the folder again: a full reconcile.
    await session.execute((dir) => window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } })), folder);
    await committed(session, 0, 'the reconcile after the failures');
    assert.equal((await tree(backend, 'alice')).files['big.txt'].hash, sha('x'.repeat(2000)));
    const log = await syncRequests(backend);
    const manifests = log.filter((r) => r.path === '/sync/manifest');
    assert.ok(manifests.length >= 3, 'the refused manifest was asked again');
    assert.ok((await banners()).every((b) => !b.text.includes('manifest 返回 502')), 'a passing failure is not reported as the end');
  });

  await t.test('a manifest request that never reaches an answer ends the start with its text, and the start is tried again', async () => {
    const seen = (await banners()).length;
    const since = (await syncState(session)).lastSyncTimestamp;
    const fresh = async () => (await banners()).slice(seen).map((b) => b.text);
    // Every manifest request loses its connection, retries included.
    await control(backend, 'sync/drop', { paths: ['/sync/manifest'] });
    await session.execute((dir) => window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } })), folder);
    const failed = await waitFor(async () => (await fresh()).find((t) => t.startsWith('❌ 同步失败: ')), 'the failed start', 30000);
    const texts = await fresh();
    const asked = texts.find((t) => t.startsWith('❌ manifest 请求失败: '));
    assert.ok(asked, texts.join(' | '));
    // The browser's own words for the network error follow the text, and end the start too.
    const reason = asked.slice('❌ manifest 请求失败: '.length);
    assert.ok(reason.length > 0, asked);
    assert.equal(failed, `❌ 同步失败: ${reason}`);
    assert.ok(texts.indexOf(asked) < texts.indexOf(failed), texts.join(' | '));
    assert.ok(!texts.some((t) => t.startsWith('❌ manifest 返回')), texts.join(' | '));
    // A network error may pass: once the server answers again, the start is tried again.
    await control(backend, 'sync/drop', { paths: [] });
    const s = await committed(session, 0, 'the start after the network error', 30000);
    assert.ok(s.lastSyncTimestamp > since);
  });

  await t.test('a flush sends what is dirty, within its deadline', async () => {
    await control(backend, 'sync/config', { username: 'alice', quotaBytes: 10 });
    write(folder, 'one.txt', 'first pending file');
    write(folder, 'two.txt', 'second pending file');
    const quotaBanners = async () => (await banners()).filter((b) => b.text.includes('同步空间已满')).length;
    const shownBefore = await quotaBanners();
    // Both refused for the full space (a banner each), both stay dirty.
    await waitFor(async () => (await quotaBanners()) >= shownBefore + 2, 'two refused uploads', 30000);
    const dirty = await session.executeAsync(async () => [...(await import('/js/sync-engine.js')).getDirtyFiles().keys()].sort());
    assert.deepEqual(dirty, ['one.txt', 'two.txt']);
    await control(backend, 'sync/config', { username: 'alice', quotaBytes: 10 * 1024 ** 3 });
    const late = await session.executeAsync(async () => {
      const m = await import('/js/sync-engine.js');
      const done = await m.flushDirtyFiles(0);
      return { done, left: [...m.getDirtyFiles().keys()] };
    });
    assert.equal(late.done, false);
    assert.ok(late.left.length >= 1, 'a passed deadline leaves the rest dirty');
    const r = await session.executeAsync(async () => {
      const m = await import('/js/sync-engine.js');
      const done = await m.flushDirtyFiles();
      return { done, left: m.getDirtyFiles().size };
    });
    assert.deepEqual(r, { done: true, left: 0 });
    const files = (await tree(backend, 'alice')).files;
    assert.equal(files['one.txt'].hash, sha('first pending file'));
    assert.equal(files['two.txt'].hash, sha('second pending file'));
  });

  await t.test('after a logout another member does not sync the folder', async () => {
    const before = await tree(backend, 'alice');
    await session.execute(() => document.getElementById('btn-logout').click());
    await waitFor(() => session.execute(() => !document.getElementById('login-overlay').classList.contains('hidden')), 'the login overlay', 20000);
    write(folder, 'after-logout.txt', 'alice is gone');
    write(folder, 'big.txt', 'changed after the logout');
    const bobFolder = path.join(HOME, 'BobSync');
    write(bobFolder, 'bob.txt', 'bob');
    // Bob signs in on the same page, through the login form.
    await session.execute(() => {
      document.getElementById('overlay-username').value = 'bob';
      document.getElementById('overlay-password').value = 'bob1234';
      document.getElementById('overlay-btn-login').click();
    });
    // His stream is open: the start at his sign-in is behind us.
    await waitFor(async () => {
      const { open } = (await control(backend, 'events/streams', null)).body;
      return open.some((s) => s.username === 'bob' && s.kind === 'session');
    }, "bob's stream", 30000);
    await session.execute((dir) => {
      localStorage.setItem('orvel-sync-folder', dir);
      window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } }));
    }, bobFolder);
    const s = await committed(session, 0, "bob's reconcile");
    assert.equal(s.userId, 'u-bob');
    assert.deepEqual(Object.keys((await tree(backend, 'bob')).files), ['bob.txt']);
    assert.deepEqual((await tree(backend, 'alice')).files, before.files, "alice's space did not move after her logout");
    assert.equal(read(folder, 'big.txt'), 'changed after the logout');
  });
});

test('a reconcile of the old folder that is still running touches nothing after a folder change', async (t) => {
  const { host, backend, session, folders: [oldFolder, newFolder] } = await startSyncHost(t, 'OldSync', 'NewSync');
  write(oldFolder, 'mine.txt', 'only in the old folder');
  fs.mkdirSync(newFolder);
  const big = Buffer.alloc(64 * 1024, 'b');
  // Downloaded together; the second one stalls after its first bytes.
  await put(backend, 'alice', 'one.txt', 'one', { notify: false });
  await put(backend, 'alice', 'stalled.bin', undefined, { base64: big.toString('base64'), notify: false });
  await put(backend, 'alice', 'late.txt', 'late', { notify: false });
  await control(backend, 'sync/stall-download', { path: 'stalled.bin', afterBytes: 1024 });
  const held = async () => (await control(backend, 'sync/stalled', null)).body.held;

  await openAs(host, 'alice', 'alice1234', oldFolder);
  await waitFor(
    async () => read(oldFolder, 'one.txt') === 'one' && read(oldFolder, 'late.txt') === 'late' && (await held()) === 1,
    'the stalled download',
    30000,
  );
  await session.execute((dir) => {
    localStorage.setItem('orvel-sync-folder', dir);
    window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } }));
  }, newFolder);
  // The old run's download is dropped, not left waiting for its bytes.
  await waitFor(async () => (await held()) === 0, 'the old download to end', 10000);
  const s = await committed(session, 0, 'the reconcile of the new folder');
  assert.equal(s.localPath, newFolder);

  const expected = { 'one.txt': 'one', 'stalled.bin': big.toString(), 'late.txt': 'late' };
  assert.deepEqual(snapshot(newFolder), expected);
  // What is stored for the new folder describes the new folder's files.
  assert.deepEqual(Object.keys(s.files).sort(), Object.keys(expected).sort());
  for (const [rel, content] of Object.entries(expected)) assert.equal(s.files[rel].hash, sha(content), rel);
  // The old folder keeps what it had when the change came, and nothing more.
  assert.deepEqual(snapshot(oldFolder), { 'mine.txt': 'only in the old folder', 'one.txt': 'one', 'late.txt': 'late' });
  // Its own file, due for upload after the downloads, was never sent; nothing was deleted.
  assert.deepEqual(await uploadedPaths(backend), []);
  const server = await tree(backend, 'alice');
  assert.deepEqual(Object.keys(server.files).sort(), Object.keys(expected).sort());
  assert.deepEqual(server.tombstones, []);
});

test('a refused download does not stop the others, and nothing is committed until every one went through', async (t) => {
  const { host, backend, session, folders: [folder] } = await startSyncHost(t, 'Sync');
  fs.mkdirSync(folder);
  const names = Array.from({ length: 10 }, (_, i) => `d${i % 2}/f${i}.txt`);
  for (const n of names) await put(backend, 'alice', n, `content of ${n}`, { notify: false });
  // The first download asked for is refused; the others are answered.
  await control(backend, 'fault', { method: 'GET', path: '/sync/download', status: 403, times: 1 });

  await openAs(host, 'alice', 'alice1234', folder);
  const here = () => names.filter((n) => read(folder, n) === `content of ${n}`);
  const s = await waitFor(
    async () => {
      const state = await syncState(session);
      return here().length === names.length - 1 && state && Object.keys(state.files).length === names.length - 1 && state;
    },
    'every other download recorded',
    30000,
  );
  const [refused] = names.filter((n) => !here().includes(n));
  assert.ok(!fs.existsSync(path.join(folder, refused)), 'the refused file is not written');
  for (const n of here()) assert.equal(s.files[n].hash, sha(`content of ${n}`), n);
  assert.equal(s.lastSyncTimestamp, 0);
  assert.ok(!(await syncRequests(backend)).some((r) => r.path === '/sync/commit'), 'nothing committed');

  // The next start fetches only what is missing, then commits.
  await session.execute((dir) => window.dispatchEvent(new CustomEvent('sync-folder-changed', { detail: { path: dir } })), folder);
  const after = await committed(session, 0, 'the reconcile after the refusal');
  assert.deepEqual(Object.keys(after.files).sort(), [...names].sort());
  assert.equal(read(folder, refused), `content of ${refused}`);
});
