// The folder sync of the real program against the stand-in backend: the first reconcile of a
// filled folder with a filled server, then changes flowing both ways while it watches.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/host-harness.js';
import { sha, startSyncHost, openAs, committed, tree, put, syncRequests, uploadedPaths, write, read, control } from './lib/sync-lib.js';

test('a filled folder and a filled server meet, then changes flow both ways', async (t) => {
  const { host, backend, session, folders: [folder, outside] } = await startSyncHost(t, 'Sync', 'outside');
  write(outside, 'secret.txt', 'outside secret');
  write(outside, 'file.txt', 'outside file');

  // Local side: new files, one equal to the server's, one that differs (no record says which
  // is newer, so both must survive), an empty one, names that stay local, and links out.
  write(folder, 'local.txt', 'local one');
  write(folder, 'sub/deep.txt', 'deep local');
  write(folder, 'shared.txt', 'same on both');
  const sharedMtime = fs.statSync(path.join(folder, 'shared.txt')).mtimeMs;
  write(folder, 'both.txt', 'local version');
  write(folder, 'empty.txt', '');
  write(folder, '.hidden', 'hidden');
  write(folder, '.git/config', 'git');
  write(folder, 'part.synctmp', 'temp');
  fs.symlinkSync(outside, path.join(folder, 'link-dir'));
  fs.symlinkSync(path.join(outside, 'file.txt'), path.join(folder, 'link-file'));
  // Server side.
  await put(backend, 'alice', 'a.txt', 'server a', { notify: false });
  await put(backend, 'alice', 'docs/b.md', '# server b', { notify: false });
  await put(backend, 'alice', 'shared.txt', 'same on both', { notify: false });
  await put(backend, 'alice', 'both.txt', 'server version', { notify: false });
  // A server file under the name of a local link is not written through it.
  await put(backend, 'alice', 'link-dir/planted.txt', 'planted', { notify: false });

  await openAs(host, 'alice', 'alice1234', folder);
  const first = await committed(session);
  assert.equal(first.userId, 'u-alice');

  await t.test('the first reconcile', async () => {
    assert.equal(read(folder, 'a.txt'), 'server a');
    assert.equal(read(folder, 'docs/b.md'), '# server b');
    assert.equal(read(folder, 'shared.txt'), 'same on both');
    // Both versions kept: the server's under the name, the local one as a conflict copy.
    assert.equal(read(folder, 'both.txt'), 'server version');
    const copies = fs.readdirSync(folder).filter((n) => /^both \(冲突副本 .+\)\.txt$/.test(n));
    assert.equal(copies.length, 1, fs.readdirSync(folder).join(', '));
    assert.equal(read(folder, copies[0]), 'local version');
    assert.equal(read(outside, 'planted.txt'), null, 'nothing written through a link');

    const files = (await tree(backend, 'alice')).files;
    assert.equal(files['local.txt'].hash, sha('local one'));
    assert.equal(files['sub/deep.txt'].hash, sha('deep local'));
    assert.equal(files['empty.txt'].size, 0, 'an empty file is uploaded');
    assert.equal(files['both.txt'].hash, sha('server version'));
    assert.equal(files[copies[0]].hash, sha('local version'));
    for (const name of Object.keys(files)) {
      assert.doesNotMatch(name, /^(\.hidden|\.git\/|part\.synctmp|link-file)/, `${name} must stay local`);
      assert.ok(!name.startsWith('link-dir/') || name === 'link-dir/planted.txt', `${name} came through a link`);
    }
    // Equal content is not uploaded, nor written again here (the manifest gives no hash, so
    // the server's copy is fetched to compare it).
    const sent = await uploadedPaths(backend);
    assert.ok(!sent.includes('shared.txt'), sent.join(', '));
    assert.equal(fs.statSync(path.join(folder, 'shared.txt')).mtimeMs, sharedMtime, 'shared.txt was written again');
    assert.ok(!fs.readdirSync(folder).some((n) => n.startsWith('shared (')), 'no conflict copy of equal content');
    const log = await syncRequests(backend);
    for (const r of log) assert.equal(r.headers['x-orvel-client'], 'desktop', `${r.method} ${r.path}`);
    for (const r of log.filter((x) => x.path === '/sync/upload')) {
      assert.equal(r.headers['content-type'], 'application/octet-stream');
      assert.match(r.headers.authorization, /^Bearer .+/);
    }
  });

  await t.test('a local edit is uploaded after the quiet time', async () => {
    write(folder, 'local.txt', 'edited locally');
    write(folder, 'sub/新 文件 #1.txt', 'unicode name');
    await waitFor(async () => {
      const files = (await tree(backend, 'alice')).files;
      return files['local.txt']?.hash === sha('edited locally') && files['sub/新 文件 #1.txt']?.hash === sha('unicode name');
    }, 'the edits on the server', 20000);
  });

  await t.test('a server change is downloaded and not sent back', async () => {
    const putAt = Date.now();
    await put(backend, 'alice', 'a.txt', 'server a v2');
    await put(backend, 'alice', 'docs/new.md', 'new from the agent');
    await waitFor(() => read(folder, 'a.txt') === 'server a v2' && read(folder, 'docs/new.md') === 'new from the agent', 'the downloads', 20000);
    // A link made while watching, then a marker edit: the watch reports the downloads' own
    // writes before the marker's, so by the time the marker is on the server an echo of
    // them would have been sent too.
    fs.symlinkSync(path.join(outside, 'file.txt'), path.join(folder, 'live-link'));
    write(folder, 'marker.txt', 'marker');
    await waitFor(async () => (await tree(backend, 'alice')).files['marker.txt'], 'the marker upload', 20000);
    const sent = await uploadedPaths(backend, putAt);
    assert.deepEqual(sent, ['marker.txt']);
    assert.equal((await tree(backend, 'alice')).files['live-link'], undefined);
  });

  await t.test('deletions go both ways', async () => {
    await control(backend, 'sync/remove', { username: 'alice', path: 'docs/b.md' });
    await waitFor(() => !fs.existsSync(path.join(folder, 'docs/b.md')), 'the local deletion', 20000);
    fs.rmSync(path.join(folder, 'sub/deep.txt'));
    await waitFor(async () => !(await tree(backend, 'alice')).files['sub/deep.txt'], 'the server deletion', 20000);
    assert.equal(read(folder, 'docs/new.md'), 'new from the agent');
  });

  await t.test('a change missed while the stream was down arrives after the reconnect', async () => {
    const { open } = (await control(backend, 'events/streams', null)).body;
    const before = open.filter((x) => x.username === 'alice' && x.kind === 'session').map((x) => x.id);
    await control(backend, 'events/drop', { username: 'alice', kind: 'session' });
    // Changed while nobody listened: no event reaches the page.
    await put(backend, 'alice', 'missed.txt', 'sent while down', { notify: false });
    await waitFor(async () => {
      const now = (await control(backend, 'events/streams', null)).body.open;
      return now.some((x) => x.username === 'alice' && x.kind === 'session' && !before.includes(x.id));
    }, 'the reconnected stream', 30000);
    await waitFor(() => read(folder, 'missed.txt') === 'sent while down', 'the missed change', 30000);
  });
});
