// The folder sync across restarts of the real program, with one stand-in backend throughout:
// an empty folder filled from the server, changes made while the program was closed (on
// either side or both, to files last uploaded or last downloaded), a crash in the middle of a
// download, and a folder found emptied or missing.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/host-harness.js';
import { sha, acrossRestarts, openAs, committed, syncState, tree, put, syncRequests, uploadedPaths, write, read, control } from './lib/sync-lib.js';

test('changes while closed and a crash in a download lose nothing', async (t) => {
  const { backend, folder, start } = await acrossRestarts(t);
  const first = await start();
  await put(backend, 'alice', 'keep.txt', 'keep', { notify: false });
  await put(backend, 'alice', 'gone.txt', 'to be deleted here', { notify: false });
  await put(backend, 'alice', 'edited.txt', 'before the edit', { notify: false });
  await put(backend, 'alice', 'unchanged.txt', 'server deletes this', { notify: false });

  await openAs(first, 'alice', 'alice1234', folder);
  const s1 = await committed(first.session, 0, 'the first reconcile');
  assert.equal(read(folder, 'keep.txt'), 'keep');
  assert.equal(read(folder, 'gone.txt'), 'to be deleted here');
  assert.deepEqual(await uploadedPaths(backend), [], 'an empty folder sends nothing');
  await first.stop();

  // While the program is closed: a local deletion, a local edit of a file the server then
  // deletes, a server deletion of an unchanged file, and a new server file whose download
  // will stall half-way.
  fs.rmSync(path.join(folder, 'gone.txt'));
  write(folder, 'edited.txt', 'edited while closed');
  await control(backend, 'sync/remove', { username: 'alice', path: 'edited.txt', notify: false });
  await control(backend, 'sync/remove', { username: 'alice', path: 'unchanged.txt', notify: false });
  const big = Buffer.alloc(3 * 1024 * 1024, 'x');
  big.write('the real start', 0);
  await put(backend, 'alice', 'big.bin', undefined, { base64: big.toString('base64'), notify: false });
  const bigHash = sha(big);
  await control(backend, 'sync/stall-download', { path: 'big.bin', afterBytes: 64 * 1024 });

  await t.test('a crash in the middle of a download leaves both copies whole', async () => {
    const second = await start();
    await second.session.execute(() => document.readyState);
    await waitFor(
      async () => (await syncRequests(backend)).some((r) => r.path === '/sync/download' && r.query.path === 'big.bin'),
      'the stalled download',
      60000,
    );
    second.kill();
    await second.stop();
    assert.equal(fs.existsSync(path.join(folder, 'big.bin')), false, 'no part of the file is written');
    assert.deepEqual(
      fs.readdirSync(folder).filter((n) => n.startsWith('big')),
      [],
    );
    const files = (await tree(backend, 'alice')).files;
    assert.equal(files['big.bin'].hash, bigHash, 'the server copy is intact');
  });

  await t.test('the next start applies what happened while closed', async () => {
    const third = await start();
    await third.session.execute(() => document.readyState);
    await committed(third.session, s1.lastSyncTimestamp, 'the reconcile after the restart');
    const { files, tombstones } = await tree(backend, 'alice');
    // Deleted here while closed: deleted on the server, not downloaded again.
    assert.equal(files['gone.txt'], undefined);
    assert.ok(tombstones.includes('gone.txt'));
    assert.equal(fs.existsSync(path.join(folder, 'gone.txt')), false);
    // Edited here, deleted there: the edit is kept and sent again.
    assert.equal(read(folder, 'edited.txt'), 'edited while closed');
    assert.equal(files['edited.txt'].hash, sha('edited while closed'));
    // Unchanged here, deleted there: deleted here.
    assert.equal(fs.existsSync(path.join(folder, 'unchanged.txt')), false);
    assert.equal(files['unchanged.txt'], undefined);
    // The interrupted download, done whole this time.
    assert.equal(sha(fs.readFileSync(path.join(folder, 'big.bin'))), bigHash);
    assert.equal(read(folder, 'keep.txt'), 'keep');
    const s = await syncState(third.session);
    assert.equal(s.localPath, folder);
    assert.deepEqual(Object.keys(s.files).sort(), ['big.bin', 'edited.txt', 'keep.txt']);
    assert.equal(s.files['big.bin'].hash, bigHash);
    assert.equal(s.files['big.bin'].size, big.length);
  });
});

test('edits made while the program was closed go the way of the side that changed', async (t) => {
  const { backend, folder, start } = await acrossRestarts(t);
  // [file, how it came to be synced, edited here while closed, edited on the server]
  const cases = [
    ['up-here.txt', 'uploaded', true, false],
    ['up-there.txt', 'uploaded', false, true],
    ['up-both.txt', 'uploaded', true, true],
    ['up-neither.txt', 'uploaded', false, false],
    ['down-here.txt', 'downloaded', true, false],
    ['down-there.txt', 'downloaded', false, true],
    ['down-both.txt', 'downloaded', true, true],
    ['down-neither.txt', 'downloaded', false, false],
  ];
  const v1 = (name) => `${name} as last synced`;
  const here = (name) => `${name} edited here`;
  const there = (name) => `${name} edited on the server`;
  for (const [name, how] of cases) if (how === 'downloaded') await put(backend, 'alice', name, v1(name), { notify: false });

  const first = await start();
  await openAs(first, 'alice', 'alice1234', folder);
  await committed(first.session, 0, 'the first reconcile');
  // Uploaded by the watch, after the reconcile: the last thing the engine learnt of these
  // files is its own upload, whose answer gives no server time.
  for (const [name, how] of cases) if (how === 'uploaded') write(folder, name, v1(name));
  await waitFor(async () => {
    const { files } = await tree(backend, 'alice');
    const s = await syncState(first.session);
    return cases.every(([name]) => files[name]?.hash === sha(v1(name)) && s.files[name]?.hash === sha(v1(name)));
  }, 'every file synced and recorded', 30000);
  const s1 = await syncState(first.session);
  await first.stop();

  for (const [name, , local, server] of cases) {
    if (local) write(folder, name, here(name));
    if (server) await put(backend, 'alice', name, there(name), { notify: false });
  }
  const untouched = Object.fromEntries(cases.filter(([, , local]) => !local).map(([name]) => [name, fs.statSync(path.join(folder, name)).mtimeMs]));
  const since = Date.now();

  const second = await start();
  await committed(second.session, s1.lastSyncTimestamp, 'the reconcile after the restart');
  const { files } = await tree(backend, 'alice');
  const sent = await uploadedPaths(backend, since);
  const names = fs.readdirSync(folder);
  for (const [name, how, local, server] of cases) {
    const label = `${name}, ${how} last time`;
    const stem = name.slice(0, -'.txt'.length);
    const copies = names.filter((n) => n.startsWith(`${stem} (冲突副本 `));
    const want = local && server ? there(name) : local ? here(name) : server ? there(name) : v1(name);
    assert.equal(read(folder, name), want, `${label}: the local file`);
    assert.equal(files[name].hash, sha(want), `${label}: the server's file`);
    assert.equal(sent.includes(name), local && !server, `${label}: uploaded`);
    if (local && server) {
      // Both kept: the member's edit beside the server's, on both sides.
      assert.equal(copies.length, 1, `${label}: ${names.join(', ')}`);
      assert.equal(read(folder, copies[0]), here(name));
      assert.equal(files[copies[0]].hash, sha(here(name)), `${label}: the copy on the server`);
    } else {
      assert.deepEqual(copies, [], `${label}: no conflict copy`);
    }
    if (!local && !server) assert.equal(fs.statSync(path.join(folder, name)).mtimeMs, untouched[name], `${label}: not written`);
  }
});

test('a folder found emptied or missing at start deletes nothing until the member agrees', async (t) => {
  const { backend, folder, start } = await acrossRestarts(t);
  write(folder, 'mine.txt', 'mine');
  write(folder, 'sub/deep.txt', 'deep');
  await put(backend, 'alice', 'theirs.txt', 'theirs', { notify: false });
  const first = await start();
  await openAs(first, 'alice', 'alice1234', folder);
  const s1 = await committed(first.session, 0, 'the first reconcile');
  const server = await tree(backend, 'alice');
  assert.deepEqual(Object.keys(server.files).sort(), ['mine.txt', 'sub/deep.txt', 'theirs.txt']);
  await first.stop();

  const dialog = '.sync-vanished-dialog';
  // Starts the program, waits for the question and answers it; gives the banners shown.
  const startAndAnswer = async (answer) => {
    const p = await start();
    await waitFor(() => p.session.execute((sel) => !!document.querySelector(sel), dialog), 'the question', 60000);
    const banners = await p.session.execute(() => [...document.querySelectorAll('.ui-banner')].map((b) => b.textContent));
    // What the last run committed (a catch-up after the first reconcile may have moved it).
    const stored = (await syncState(p.session)).lastSyncTimestamp;
    await p.session.execute((sel, a) => document.querySelector(`${sel} [data-sync-answer="${a}"]`).click(), dialog, answer);
    await waitFor(() => p.session.execute((sel) => !document.querySelector(sel), dialog), 'the question to close', 10000);
    return { p, banners, stored };
  };

  await t.test('an emptied folder: the member keeps the server files', async () => {
    fs.rmSync(path.join(folder, 'mine.txt'));
    fs.rmSync(path.join(folder, 'sub'), { recursive: true });
    fs.rmSync(path.join(folder, 'theirs.txt'));
    const since = Date.now();
    const { p, banners, stored } = await startAndAnswer('keep');
    assert.ok(banners.some((b) => b.includes('⚠️ 同步文件夹不存在或为空，已暂停同步')), banners.join(' | '));
    // The sync has stopped: a server change announced now is not written into the folder.
    await put(backend, 'alice', 'announced.txt', 'announced after the answer');
    const asked = (await syncRequests(backend)).filter((r) => r.time >= since).map((r) => r.path);
    assert.deepEqual([...new Set(asked)], ['/sync/manifest'], 'nothing deleted, downloaded, uploaded or committed');
    assert.deepEqual(fs.readdirSync(folder), [], 'nothing downloaded into the folder');
    const after = await tree(backend, 'alice');
    assert.deepEqual(Object.keys(after.files).sort(), ['announced.txt', 'mine.txt', 'sub/deep.txt', 'theirs.txt']);
    assert.deepEqual(after.tombstones, []);
    assert.ok(stored >= s1.lastSyncTimestamp);
    assert.equal((await syncState(p.session)).lastSyncTimestamp, stored);
    await p.stop();
  });

  await t.test('a missing folder: the member agrees to delete the server files', async () => {
    fs.rmSync(folder, { recursive: true });
    const { p, stored } = await startAndAnswer('delete');
    await committed(p.session, stored, 'the reconcile after the answer');
    const after = await tree(backend, 'alice');
    assert.deepEqual(after.tombstones, ['mine.txt', 'sub/deep.txt', 'theirs.txt']);
    // A file the last sync never saw is not among the vanished ones: it comes down.
    assert.deepEqual(Object.keys(after.files), ['announced.txt']);
    assert.deepEqual(fs.readdirSync(folder), ['announced.txt']);
  });
});
