// The folder sync's decisions, in Chromium without a host: which relative paths are refused,
// and what the reconcile does with each combination of local file, server file, tombstone and
// the record of the last sync. The real engine against real files runs in tests/host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank } from './lib/client-page.js';

test('folder sync decisions', async (t) => {
  const { backend, page } = await setup(t);
  await openBlank(page, backend);

  await t.test('relative paths', async () => {
    const accepted = ['a.txt', 'sub/deep/file.md', '新 文件 #1.txt', 'a..b', '...', 'x/.../y', 'C', 'name:with:colons'];
    const refused = [
      '', '.', '..', '../a', 'a/../../b', 'a/./b', 'a//b', 'a/', '/a', '/etc/passwd', 'C:/x', 'c:x', 'C:\\x',
      '\\\\srv\\share\\x', '//srv/share/x', 'a\\b', 'a\u0000b', 'a\u0001b', 'a\nb', 'a\u007fb', 'x'.repeat(5000),
      null, undefined, 42, {},
    ];
    const r = await page.evaluate(async ({ accepted, refused }) => {
      const { checkSyncPath } = await import('/js/sync-engine.js');
      return { accepted: accepted.map((p) => checkSyncPath(p)), refused: refused.map((p) => checkSyncPath(p)) };
    }, { accepted, refused });
    assert.deepEqual(r.accepted, accepted);
    for (const [i, p] of refused.entries()) assert.equal(r.refused[i], null, JSON.stringify(p));
  });

  await t.test('the reconcile plan', async () => {
    const rec = { size: 3, mtime: 100, hash: 'h-old', serverMtime: 50 };
    const same = { size: 3, mtime: 100 };
    const touched = (hash) => ({ size: 3, mtime: 200, hash });
    const srv = (hash, mtime = 50) => ({ mtime, size: 3, hash });
    const cases = [
      // [name, entry, expected]
      ['in step on both sides', { local: same, server: srv('h-old'), record: rec }, 'none'],
      ['edited here only', { local: touched('h-new'), server: srv('h-old'), record: rec }, 'upload'],
      ['edited there only', { local: same, server: srv('h-srv', 90), record: rec }, 'download'],
      ['edited on both sides', { local: touched('h-new'), server: srv('h-srv', 90), record: rec }, 'conflict'],
      ['edited alike on both sides', { local: touched('h-srv'), server: srv('h-srv', 90), record: rec }, 'record'],
      ['never synced, same content', { local: touched('h-x'), server: srv('h-x') }, 'record'],
      ['never synced, different content, server newer', { local: touched('h-a'), server: srv('h-b', 999) }, 'conflict'],
      ['never synced, different content, local newer', { local: touched('h-a'), server: srv('h-b', 1) }, 'conflict'],
      ['new here', { local: same }, 'upload'],
      ['new there', { server: srv('h-srv') }, 'download'],
      ['deleted here while closed', { server: srv('h-old'), record: rec }, 'delete-remote'],
      ['deleted here, edited there', { server: srv('h-srv', 90), record: rec }, 'download'],
      ['deleted here, not listed there', { record: rec }, 'delete-remote'],
      ['deleted on both sides', { tombstone: true, record: rec }, 'forget'],
      ['tombstone for an unchanged file', { local: same, tombstone: true, record: rec }, 'delete-local'],
      ['tombstone for an edited file', { local: touched('h-new'), tombstone: true, record: rec }, 'upload-kept'],
      ['tombstone for a file never synced', { local: touched('h-x'), tombstone: true }, 'upload-kept'],
      ['unlisted by a partial manifest', { local: same, record: rec }, 'none'],
      ['unlisted by a complete manifest', { local: same, record: rec, complete: true }, 'upload'],
      ['only touched here', { local: touched('h-old'), server: srv('h-old'), record: rec }, 'none'],
      ['server without hashes, newer time', { local: same, server: { mtime: 90, size: 3 }, record: rec }, 'download'],
      ['server without hashes, same time', { local: same, server: { mtime: 50, size: 3 }, record: rec }, 'none'],
    ];
    const got = await page.evaluate(async (cases) => {
      const { planPath } = await import('/js/sync-engine.js');
      return cases.map(([, e]) => planPath({ local: null, server: null, tombstone: false, record: null, complete: false, ...e }));
    }, cases);
    for (const [i, [name, , want]] of cases.entries()) assert.equal(got[i], want, name);
  });
});
