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
    // A record of content that was downloaded (the server's time for it is known) and one of
    // content that was uploaded (the service's answer gives no time, so it is unknown).
    const rec = { size: 3, mtime: 100, hash: 'h-old', serverMtime: 50 };
    const sent = { size: 3, mtime: 100, hash: 'h-old', serverMtime: null };
    const same = { size: 3, mtime: 100 };
    const touched = (hash) => ({ size: 3, mtime: 200, hash });
    // A manifest entry as the service sends it, and one whose content the engine fetched.
    const srv = (mtime = 50) => ({ mtime });
    const fetched = (hash, mtime = 70) => ({ mtime, hash });
    const cases = [
      // [name, entry, expected]
      ['in step on both sides', { local: same, server: srv(), record: rec }, 'none'],
      ['edited here only', { local: touched('h-new'), server: srv(), record: rec }, 'upload'],
      ['edited there only', { local: same, server: srv(90), record: rec }, 'download'],
      ['edited on both sides', { local: touched('h-new'), server: srv(90), record: rec }, 'conflict'],
      ['edited alike on both sides', { local: touched('h-srv'), server: fetched('h-srv', 90), record: rec }, 'record'],
      ['only touched here', { local: touched('h-old'), server: srv(), record: rec }, 'none'],
      // Uploaded last time: the server's time cannot tell, its content must.
      ['uploaded, server time unknown', { local: same, server: srv(70), record: sent }, 'verify'],
      ['uploaded, edited here, server time unknown', { local: touched('h-new'), server: srv(70), record: sent }, 'verify'],
      ['uploaded, edited here, server still holds the upload', { local: touched('h-new'), server: fetched('h-old'), record: sent }, 'upload'],
      ['uploaded, edited there only', { local: same, server: fetched('h-agent'), record: sent }, 'download'],
      ['uploaded, edited on both sides', { local: touched('h-new'), server: fetched('h-agent'), record: sent }, 'conflict'],
      ['uploaded, unchanged on both sides', { local: same, server: fetched('h-old'), record: sent }, 'none'],
      ['uploaded, deleted here, server time unknown', { server: srv(70), record: sent }, 'verify'],
      ['uploaded, deleted here, unchanged there', { server: fetched('h-old'), record: sent }, 'delete-remote'],
      ['never synced, content not yet compared', { local: touched('h-x'), server: srv(999) }, 'verify'],
      ['never synced, same content', { local: touched('h-x'), server: fetched('h-x') }, 'record'],
      ['never synced, different content', { local: touched('h-a'), server: fetched('h-b') }, 'conflict'],
      ['new here', { local: same }, 'upload'],
      ['new there', { server: srv() }, 'download'],
      ['deleted here while closed', { server: srv(), record: rec }, 'delete-remote'],
      ['deleted here, edited there', { server: srv(90), record: rec }, 'download'],
      ['deleted here, not listed there', { record: rec }, 'delete-remote'],
      ['deleted on both sides', { tombstone: true, record: rec }, 'forget'],
      ['tombstone for an unchanged file', { local: same, tombstone: true, record: rec }, 'delete-local'],
      ['tombstone for an edited file', { local: touched('h-new'), tombstone: true, record: rec }, 'upload-kept'],
      ['tombstone for a file never synced', { local: touched('h-x'), tombstone: true }, 'upload-kept'],
      ['unlisted by a partial manifest', { local: same, record: rec }, 'none'],
      ['unlisted by a complete manifest', { local: same, record: rec, complete: true }, 'upload'],
    ];
    const got = await page.evaluate(async (cases) => {
      const { planPath } = await import('/js/sync-engine.js');
      return cases.map(([, e]) => planPath({ local: null, server: null, tombstone: false, record: null, complete: false, ...e }));
    }, cases);
    for (const [i, [name, , want]] of cases.entries()) assert.equal(got[i], want, name);
  });

  await t.test('a download hashed piece by piece as it arrives, here or in a worker, has the digest of the whole', async () => {
    // Sizes around the 64-byte block and the 56 bytes after which the length needs a block
    // of its own; pieces that split blocks anywhere, one byte at a time included.
    const sizes = [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 65537, 3 * 1024 * 1024 + 5];
    const pieces = [1, 7, 63, 64, 65, 4096, 1 << 20];
    const wrong = await page.evaluate(
      async ({ sizes, pieces }) => {
        const { Sha256, createHasher } = await import('/js/sync-hash.js');
        const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
        const out = [];
        for (const size of sizes) {
          const data = new Uint8Array(size);
          for (let i = 0; i < size; i++) data[i] = (i * 131) ^ (i >> 7);
          const want = hex(await crypto.subtle.digest('SHA-256', data));
          for (const piece of pieces) {
            if (piece === 1 && size > 70000) continue;
            const h = new Sha256();
            for (let at = 0; at < size; at += piece) h.update(data.subarray(at, at + piece));
            if (h.hex() !== want) out.push(`${size} bytes in pieces of ${piece}`);
          }
          // The same in a worker, which is handed the pieces (copies: they are taken over).
          const w = createHasher();
          for (let at = 0; at < size; at += 4096) w.update(data.slice(at, at + 4096));
          if ((await w.hex()) !== want) out.push(`${size} bytes in a worker`);
          w.close();
        }
        return out;
      },
      { sizes, pieces },
    );
    assert.deepEqual(wrong, []);
  });
});
