// The folder sync of the real program with large files: a large download is written beside its
// file as it arrives and takes the file's name only once whole, so that a kill in the middle
// leaves nothing under that name; and the transfers under way hold no more file content at
// once than the engine's budget, while every file still goes through.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/host-harness.js';
import { sha, startSyncHost, acrossRestarts, openAs, committed, syncState, tree, put, syncRequests, control } from './lib/sync-lib.js';

const MiB = 1024 * 1024;
// The engine's budget for file content held by its transfers at once (js/sync-engine.js).
const BODY_BUDGET = 32 * MiB;

test('a large download killed in the middle leaves nothing under its name', async (t) => {
  const { backend, folder, start } = await acrossRestarts(t);
  const media = path.join(folder, 'media');
  const video = crypto.randomBytes(24 * MiB);
  await put(backend, 'alice', 'media/video.bin', undefined, { base64: video.toString('base64'), notify: false });
  await control(backend, 'sync/stall-download', { path: 'media/video.bin', afterBytes: 12 * MiB });

  const first = await start();
  await openAs(first, 'alice', 'alice1234', folder);
  // Half of it has arrived and been written, beside the file under a hidden name.
  const partial = () => (fs.existsSync(media) ? fs.readdirSync(media).filter((n) => n !== 'video.bin') : []);
  await waitFor(
    () => partial().some((n) => n.startsWith('.') && fs.statSync(path.join(media, n)).size >= 8 * MiB),
    'the first pieces of the download written beside its file',
    60000,
  );
  assert.equal(fs.existsSync(path.join(media, 'video.bin')), false, 'nothing under the name before the download is whole');
  first.kill();
  await first.stop();

  assert.equal(fs.existsSync(path.join(media, 'video.bin')), false, 'no part of the file under its name');
  for (const n of partial()) assert.ok(n.startsWith('.'), `${n} is not hidden`);
  assert.equal((await tree(backend, 'alice')).files['media/video.bin'].hash, sha(video), 'the server copy is intact');

  const second = await start();
  await second.session.execute(() => document.readyState);
  await committed(second.session, 0, 'the reconcile after the restart', 120000);
  assert.equal(sha(fs.readFileSync(path.join(media, 'video.bin'))), sha(video));
  const s = await syncState(second.session);
  assert.deepEqual([s.files['media/video.bin'].hash, s.files['media/video.bin'].size], [sha(video), video.length]);
  // What the killed program left beside the file stays local.
  assert.deepEqual(Object.keys((await tree(backend, 'alice')).files), ['media/video.bin']);
  assert.deepEqual(
    (await syncRequests(backend)).filter((r) => r.path === '/sync/upload').map((r) => r.headers['x-sync-path']),
    [],
  );
});

test('the transfers under way stay within the body budget and every file goes through', async (t) => {
  const { host, backend, session, folders: [folder] } = await startSyncHost(t, 'Sync');
  // Files that fit the budget two at a time, one larger than the budget, and small ones.
  const files = {};
  for (let i = 0; i < 6; i++) files[`big/b${i}.bin`] = crypto.randomBytes(12 * MiB);
  files['huge.bin'] = crypto.randomBytes(40 * MiB);
  for (let i = 0; i < 20; i++) files[`small/s${i}.txt`] = crypto.randomBytes(10 * 1024);
  for (const [rel, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, rel)), { recursive: true });
    fs.writeFileSync(path.join(folder, rel), data);
  }

  // The uploads the server is receiving or answering, with their sizes.
  const inFlight = new Map();
  const overBudget = [];
  let most = 0;
  const watch = (req, res) => {
    if (req.method !== 'POST' || !req.url.startsWith('/sync/upload')) return;
    const rel = decodeURIComponent(String(req.headers['x-sync-path'] || ''));
    inFlight.set(res, Number(req.headers['content-length']));
    const held = [...inFlight.values()].reduce((a, b) => a + b, 0);
    most = Math.max(most, inFlight.size);
    if (inFlight.size > 1 && held > BODY_BUDGET) overBudget.push(`${rel}: ${inFlight.size} uploads, ${(held / MiB).toFixed(0)} MiB`);
    res.on('close', () => inFlight.delete(res));
  };
  backend.server.on('request', watch);
  t.after(() => backend.server.off('request', watch));

  await openAs(host, 'alice', 'alice1234', folder);
  await committed(session, 0, 'the first reconcile', 120000);
  assert.deepEqual(overBudget, [], 'more file content under way at once than the budget');
  assert.ok(most > 1, 'the small files go beside the large ones');
  const server = (await tree(backend, 'alice')).files;
  for (const [rel, data] of Object.entries(files)) assert.equal(server[rel]?.hash, sha(data), rel);
});
