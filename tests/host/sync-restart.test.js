// The folder sync across restarts of the real program, with one stand-in backend throughout:
// an empty folder filled from the server, changes made while the program was closed, and a
// crash in the middle of a download.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createBackend } from '../../backend/server.js';
import { startHost, waitFor, tempHome, TEST_PORT } from './lib/host-harness.js';
import { sha, openAs, committed, syncState, tree, put, syncRequests, uploadedPaths, write, read, control } from './lib/sync-lib.js';

test('changes while closed and a crash in a download lose nothing', async (t) => {
  // One backend and one home for every start.
  const backend = await createBackend({ port: TEST_PORT });
  const home = tempHome();
  t.after(async () => {
    await backend.close();
    fs.rmSync(home.root, { recursive: true, force: true, maxRetries: 5 });
  });
  const first = await startHost(t, { home, backend });
  const folder = path.join(home.env.HOME, 'Sync');
  fs.mkdirSync(folder);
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
    const second = await startHost(t, { home, backend });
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
    const third = await startHost(t, { home, backend });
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
  });
});
