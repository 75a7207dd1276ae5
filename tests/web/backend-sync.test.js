// The stand-in backend's folder sync and workspace downloads over plain HTTP: the protocol on
// real files, incremental manifests and tombstones, the quota, refused paths, the change
// events on the session stream and the test controls.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startBackend } from './lib/harness.js';
import { controlFetch } from './lib/client-page.js';

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

async function login(b, username) {
  const r = await fetch(b.url + '/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password: username + '1234' }),
  });
  assert.equal(r.status, 200);
  return (await r.json()).accessToken;
}

// A signed-in client speaking the sync protocol as the desktop engine does.
function client(b, token) {
  const headers = (extra = {}) => ({ Authorization: 'Bearer ' + token, 'X-Orvel-Client': 'desktop', ...extra });
  const json = (p, body) =>
    fetch(b.url + p, { method: 'POST', headers: headers({ 'Content-Type': 'application/json' }), body: JSON.stringify(body) });
  return {
    token,
    async manifest(body = {}) {
      const r = await json('/sync/manifest', body);
      assert.equal(r.status, 200);
      return r.json();
    },
    async commit() {
      const r = await fetch(b.url + '/sync/commit', { method: 'POST', headers: headers() });
      assert.equal(r.status, 200);
      return (await r.json()).timestamp;
    },
    upload: (rel, bytes, encoded = encodeURIComponent(rel)) =>
      fetch(b.url + '/sync/upload', {
        method: 'POST',
        headers: headers({ 'Content-Type': 'application/octet-stream', 'X-Sync-Path': encoded }),
        body: bytes,
      }),
    download: (rel) => fetch(b.url + '/sync/download?path=' + encodeURIComponent(rel), { headers: headers() }),
    remove: (rel) => json('/sync/delete', { path: rel }),
    serve: (query) => fetch(b.url + '/workspace/serve?' + query, { headers: headers() }),
  };
}

const control = async (b, p, body) => {
  const r = await controlFetch(b, '/__test/sync/' + p, { method: 'POST', body: JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
};
const tree = async (b, username) => (await controlFetch(b, '/__test/sync/tree?username=' + username)).json();

// Every file under the backend's sync directory (workspaces and staging), relative to it.
function filesUnder(dir, base = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, base), { withFileTypes: true })) {
    const rel = path.join(base, e.name);
    if (e.isDirectory()) out.push(...filesUnder(dir, rel));
    else out.push(rel);
  }
  return out.sort();
}

// The named events of one member's session stream, as they arrive.
async function openStream(b, token) {
  const controller = new AbortController();
  const r = await fetch(b.url + '/events?token=' + encodeURIComponent(token), { signal: controller.signal });
  assert.equal(r.status, 200);
  const events = [];
  const waiters = [];
  (async () => {
    const decoder = new TextDecoder();
    let buf = '';
    try {
      for await (const chunk of r.body) {
        buf += decoder.decode(chunk, { stream: true });
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          const name = /^event: (.*)$/m.exec(block)?.[1];
          const data = [...block.matchAll(/^data: (.*)$/gm)].map((m) => m[1]).join('\n');
          if (name && name !== 'heartbeat') events.push({ event: name, data: JSON.parse(data) });
          for (const w of [...waiters]) w();
        }
      }
    } catch {
      // aborted at the end of the test
    }
  })();
  return {
    events,
    // Resolves once `count` sync.file-changed events have arrived; gives them in order.
    syncEvents(count) {
      const pick = () => events.filter((e) => e.event === 'sync.file-changed').map((e) => e.data);
      return new Promise((resolve) => {
        const check = () => {
          if (pick().length < count) return;
          waiters.splice(waiters.indexOf(check), 1);
          resolve(pick());
        };
        waiters.push(check);
        check();
      });
    },
    close: () => controller.abort(),
  };
}

// Sends a raw request with a chunked body (no Content-Length), as a streaming client would.
function chunkedUpload(b, token, rel, chunks) {
  return new Promise((resolve, reject) => {
    const req = http.request(b.url + '/sync/upload', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'X-Sync-Path': encodeURIComponent(rel), 'Content-Type': 'application/octet-stream' },
    });
    req.on('response', (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    for (const c of chunks) req.write(c);
    req.end();
  });
}

test('folder sync protocol of the stand-in backend', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());
  let alice;
  let bob;
  t.beforeEach(async () => {
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    alice = client(b, await login(b, 'alice'));
    bob = client(b, await login(b, 'bob'));
  });

  await t.test('every sync route and the workspace link answer 401 without a valid token', async () => {
    const anon = client(b, 'not-a-token');
    const calls = [
      ['manifest', () => fetch(b.url + '/sync/manifest', { method: 'POST', body: '{}' })],
      ['commit', () => fetch(b.url + '/sync/commit', { method: 'POST' })],
      ['upload', () => anon.upload('a.txt', Buffer.from('x'))],
      ['download', () => anon.download('a.txt')],
      ['delete', () => anon.remove('a.txt')],
      ['serve', () => fetch(b.url + '/workspace/serve?path=synced/a.txt&token=not-a-token')],
    ];
    for (const [name, call] of calls) assert.equal((await call()).status, 401, name);
    assert.deepEqual((await tree(b, 'alice')).files, {});
  });

  await t.test('upload, manifest, download and delete round trip on real files, with their events', async () => {
    const stream = await openStream(b, alice.token);
    t.after(() => stream.close());
    const binary = crypto.randomBytes(70000);
    const cases = [
      ['top.bin', binary],
      ['文档/周报 1.md', Buffer.from('# 周报\n')],
      ['a/b/c/empty.txt', Buffer.alloc(0)],
    ];
    for (const [rel, bytes] of cases) {
      const r = await alice.upload(rel, bytes);
      assert.equal(r.status, 200, rel);
      // The service's answer carries no time, size or hash of the stored file.
      assert.deepEqual(await r.json(), { ok: true });
    }
    // Entries hold the path and the server's time only, as the service sends them.
    const m = await alice.manifest();
    assert.deepEqual(m.files.map((f) => Object.keys(f).sort()), cases.map(() => ['mtime', 'relativePath']));
    assert.deepEqual(m.files.map((f) => f.relativePath).sort(), cases.map(([rel]) => rel).sort());
    for (const f of m.files) assert.ok(Number.isFinite(f.mtime) && f.mtime > 0, f.relativePath);
    for (const [rel, bytes] of cases) {
      const r = await alice.download(rel);
      assert.equal(r.status, 200, rel);
      assert.equal(r.headers.get('content-length'), String(bytes.length));
      assert.ok(Buffer.from(await r.arrayBuffer()).equals(bytes), rel);
    }
    const files = (await tree(b, 'alice')).files;
    assert.deepEqual(Object.keys(files).sort(), cases.map(([rel]) => rel).sort());
    for (const [rel, bytes] of cases) assert.deepEqual([files[rel].size, files[rel].hash], [bytes.length, sha(bytes)], rel);

    assert.equal((await alice.upload('top.bin', Buffer.from('v2'))).status, 200);
    assert.equal((await (await alice.download('top.bin')).text()), 'v2');
    assert.equal((await alice.remove('文档/周报 1.md')).status, 200);
    assert.equal((await alice.download('文档/周报 1.md')).status, 404);
    // Bob's change goes to his streams only: alice's next event follows her own deletion.
    assert.equal((await bob.upload('bob.txt', Buffer.from('b'))).status, 200);
    assert.equal((await alice.remove('never-there.txt')).status, 200);

    assert.deepEqual(await stream.syncEvents(6), [
      { relativePath: 'top.bin', action: 'created' },
      { relativePath: '文档/周报 1.md', action: 'created' },
      { relativePath: 'a/b/c/empty.txt', action: 'created' },
      { relativePath: 'top.bin', action: 'modified' },
      { relativePath: '文档/周报 1.md', action: 'deleted' },
      { relativePath: 'never-there.txt', action: 'deleted' },
    ]);
    // Another member's space is separate.
    assert.deepEqual((await bob.manifest()).files.map((f) => f.relativePath), ['bob.txt']);
    assert.equal((await bob.download('top.bin')).status, 404);
  });

  await t.test('deleting a folder removes and tombstones every file under it', async () => {
    for (const rel of ['d/x.txt', 'd/e/y.txt', 'dx.txt']) assert.equal((await alice.upload(rel, Buffer.from(rel))).status, 200);
    assert.equal((await alice.remove('d')).status, 200);
    const after = await tree(b, 'alice');
    assert.deepEqual(Object.keys(after.files), ['dx.txt']);
    assert.deepEqual(after.tombstones, ['d/e/y.txt', 'd/x.txt']);
  });

  await t.test('a path that collides with a file or a folder is refused without a change', async () => {
    assert.equal((await alice.upload('a', Buffer.from('file'))).status, 200);
    assert.equal((await alice.upload('a/b', Buffer.from('under a file'))).status, 409);
    assert.equal((await alice.upload('d/e', Buffer.from('in a folder'))).status, 200);
    assert.equal((await alice.upload('d', Buffer.from('over a folder'))).status, 409);
    // A deletion under a file names nothing there and leaves the file alone.
    assert.equal((await alice.remove('a/b')).status, 200);
    assert.deepEqual(Object.keys((await tree(b, 'alice')).files), ['a', 'd/e']);
    assert.deepEqual(filesUnder(b.ctx.syncRoot).filter((f) => f.startsWith('staging')), []);
  });

  await t.test('incremental manifests and tombstones after a commit timestamp', async () => {
    await control(b, 'config', { username: 'alice', manifest: 'incremental' });
    for (const rel of ['keep.txt', 'gone.txt']) assert.equal((await alice.upload(rel, Buffer.from(rel))).status, 200);
    const t1 = await alice.commit();
    assert.ok(t1 > Math.max(...(await alice.manifest()).files.map((f) => f.mtime)));
    assert.deepEqual(await alice.manifest({ lastSyncTimestamp: t1 }), { files: [], tombstones: [] });

    assert.equal((await alice.upload('new.txt', Buffer.from('n'))).status, 200);
    assert.equal((await alice.remove('gone.txt')).status, 200);
    const since = await alice.manifest({ lastSyncTimestamp: t1 });
    assert.deepEqual(since.files.map((f) => f.relativePath), ['new.txt']);
    assert.deepEqual(since.tombstones, [{ relativePath: 'gone.txt' }]);
    const all = await alice.manifest({});
    assert.deepEqual(all.files.map((f) => f.relativePath).sort(), ['keep.txt', 'new.txt']);
    assert.deepEqual(all.tombstones.map((x) => x.relativePath), ['gone.txt']);

    // The full mode lists every file but still only the tombstones after the timestamp.
    const t2 = await alice.commit();
    assert.ok(t2 > t1);
    await control(b, 'config', { username: 'alice', manifest: 'full' });
    assert.deepEqual(await alice.manifest({ lastSyncTimestamp: t2 }).then((x) => [x.files.length, x.tombstones]), [2, []]);

    // Uploading a deleted path again lifts its tombstone.
    assert.equal((await alice.upload('gone.txt', Buffer.from('back'))).status, 200);
    assert.deepEqual((await alice.manifest({})).tombstones, []);
  });

  await t.test('a file written by the agent in the past is still listed as changed after the last commit', async () => {
    await control(b, 'config', { manifest: 'incremental' });
    const t1 = await alice.commit();
    const old = Date.UTC(2020, 0, 1);
    const put = await control(b, 'put', { username: 'alice', path: 'old.txt', text: 'old', mtime: old });
    assert.equal(put.body.mtime, old);
    const m = await alice.manifest({ lastSyncTimestamp: t1 });
    assert.deepEqual(m.files.map((f) => [f.relativePath, f.mtime]), [['old.txt', old]]);
    // A time in the future still lies before the next commit's timestamp.
    const future = Date.now() + 3600_000;
    await control(b, 'put', { username: 'alice', path: 'future.txt', text: 'f', mtime: future });
    assert.ok((await alice.commit()) > future);
  });

  await t.test('the quota answers 507 and keeps the tree as it was', async () => {
    await control(b, 'config', { username: 'alice', quotaBytes: 100 });
    assert.equal((await alice.upload('a.bin', Buffer.alloc(60, 1))).status, 200);
    const refused = await alice.upload('b.bin', Buffer.alloc(50, 2));
    assert.equal(refused.status, 507);
    assert.ok((await refused.json()).error);
    // Replacing a file counts only the growth.
    assert.equal((await alice.upload('a.bin', Buffer.alloc(90, 3))).status, 200);
    // A streamed body of unknown length is cut off once it passes the quota.
    assert.equal(await chunkedUpload(b, alice.token, 'c.bin', [Buffer.alloc(8), Buffer.alloc(8)]), 507);
    assert.equal(await chunkedUpload(b, alice.token, 'c.bin', [Buffer.alloc(4), Buffer.alloc(6)]), 200);
    const files = (await tree(b, 'alice')).files;
    assert.deepEqual(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, v.size])), { 'a.bin': 90, 'c.bin': 10 });
    assert.deepEqual(filesUnder(b.ctx.syncRoot).filter((f) => f.startsWith('staging')), []);
    // The quota is the member's own.
    assert.equal((await bob.upload('b.bin', Buffer.alloc(500))).status, 200);
  });

  await t.test('hostile paths are refused with 400 and nothing is written anywhere', async () => {
    const hostile = [
      '', '..', '../escape.txt', 'a/../../escape.txt', 'a/./b', './a', 'a//b', 'a/', '/etc/passwd',
      'C:/Windows/x', 'c:x', '\\\\server\\share\\x', 'a\\..\\..\\x', 'nul\u0000.txt', 'tab\there', 'del\u007f',
      'x'.repeat(256),
    ];
    await alice.upload('inside.txt', Buffer.from('kept'));
    const before = filesUnder(b.ctx.syncRoot);
    for (const p of hostile) {
      const label = JSON.stringify(p);
      assert.equal((await alice.upload(p, Buffer.from('evil'))).status, 400, 'upload ' + label);
      assert.equal((await alice.download(p)).status, 400, 'download ' + label);
      assert.equal((await alice.remove(p)).status, 400, 'delete ' + label);
    }
    // Encodings that only decode to a climb, and a header that is no encoding at all.
    for (const raw of ['%2e%2e%2fescape.txt', '..%2Fescape.txt', '%2Fetc%2Fpasswd', '%E0%A4%A']) {
      assert.equal((await alice.upload(null, Buffer.from('evil'), raw)).status, 400, raw);
    }
    const missing = await fetch(b.url + '/sync/upload', { method: 'POST', headers: { Authorization: 'Bearer ' + alice.token }, body: 'x' });
    assert.equal(missing.status, 400);
    assert.equal((await alice.remove(42)).status, 400);
    const nullBody = await fetch(b.url + '/sync/delete', { method: 'POST', headers: { Authorization: 'Bearer ' + alice.token }, body: 'null' });
    assert.equal(nullBody.status, 400);
    assert.deepEqual(filesUnder(b.ctx.syncRoot), before);
    assert.deepEqual(Object.keys((await tree(b, 'alice')).files), ['inside.txt']);
    assert.deepEqual((await tree(b, 'alice')).tombstones, []);
  });

  await t.test('requests are logged with the client header and injected faults reach the sync routes', async () => {
    await controlFetch(b, '/__test/fault', { method: 'POST', body: JSON.stringify({ path: '/sync/upload', status: 503, times: 1 }) });
    assert.equal((await alice.upload('x.txt', Buffer.from('1'))).status, 503);
    assert.equal((await alice.upload('x.txt', Buffer.from('1'))).status, 200);
    const log = await (await controlFetch(b, '/__test/requests')).json();
    const uploads = log.filter((r) => r.path === '/sync/upload');
    assert.deepEqual(uploads.map((r) => [r.headers['x-orvel-client'], r.headers['x-sync-path']]), [
      ['desktop', 'x.txt'],
      ['desktop', 'x.txt'],
    ]);
  });

  await t.test('the desktop origin may send the sync headers', async () => {
    const r = await fetch(b.url + '/sync/upload', {
      method: 'OPTIONS',
      headers: { Origin: 'app://localhost', 'Access-Control-Request-Headers': 'x-sync-path,x-orvel-client' },
    });
    const allowed = r.headers.get('access-control-allow-headers');
    for (const h of ['X-Sync-Path', 'X-Orvel-Client', 'Authorization']) assert.ok(allowed.includes(h), h);
  });

  await t.test('a 20 MB file goes up and down intact', async () => {
    const big = crypto.randomBytes(20 * 1024 * 1024);
    const up = await alice.upload('big/video.bin', big);
    assert.equal(up.status, 200);
    assert.equal((await tree(b, 'alice')).files['big/video.bin'].hash, sha(big));
    const down = Buffer.from(await (await alice.download('big/video.bin')).arrayBuffer());
    assert.equal(sha(down), sha(big));
  });
});

test('test controls of the synced space', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());
  let alice;
  t.beforeEach(async () => {
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    alice = client(b, await login(b, 'alice'));
  });

  await t.test('put and remove change the server tree as the agent would, announced unless told not to', async () => {
    const stream = await openStream(b, alice.token);
    t.after(() => stream.close());
    const put = await control(b, 'put', { username: 'alice', path: 'notes/a.md', text: '你好' });
    assert.equal(put.status, 200);
    assert.deepEqual({ ...put.body, mtime: 0 }, { relativePath: 'notes/a.md', mtime: 0, size: 6, hash: sha(Buffer.from('你好')) });
    await control(b, 'put', { username: 'alice', path: 'img.png', base64: Buffer.from([0, 255, 1]).toString('base64') });
    await control(b, 'put', { username: 'alice', path: 'quiet.txt', text: 'q', notify: false });
    await control(b, 'put', { username: 'alice', path: 'notes/a.md', text: 'v2' });
    const removed = await control(b, 'remove', { username: 'alice', path: 'img.png' });
    assert.deepEqual(removed.body.tombstones, ['img.png']);
    await control(b, 'remove', { username: 'alice', path: 'quiet.txt', notify: false });
    assert.deepEqual(await stream.syncEvents(4), [
      { relativePath: 'notes/a.md', action: 'created' },
      { relativePath: 'img.png', action: 'created' },
      { relativePath: 'notes/a.md', action: 'modified' },
      { relativePath: 'img.png', action: 'deleted' },
    ]);
    assert.equal(await (await alice.download('notes/a.md')).text(), 'v2');
    assert.deepEqual(await tree(b, 'alice'), {
      files: { 'notes/a.md': { size: 2, mtime: (await alice.manifest()).files[0].mtime, hash: sha(Buffer.from('v2')) } },
      tombstones: ['img.png', 'quiet.txt'],
    });
  });

  await t.test('controls refuse unknown members, bad paths and bad settings', async () => {
    const cases = [
      ['put', { username: 'nobody', path: 'a.txt', text: 'x' }, 404],
      ['put', { username: 'alice', path: '../a.txt', text: 'x' }, 400],
      ['remove', { username: 'alice', path: '/abs' }, 400],
      ['config', { manifest: 'sometimes' }, 400],
      ['config', { quotaBytes: -1 }, 400],
      ['hostile', { username: 'nobody', files: ['../x'] }, 404],
      ['drop', { paths: '/sync/manifest' }, 400],
      ['drop', { paths: [42] }, 400],
    ];
    for (const [name, body, status] of cases) assert.equal((await control(b, name, body)).status, status, name + ' ' + JSON.stringify(body));
    assert.equal((await controlFetch(b, '/__test/sync/tree?username=nobody')).status, 404);
    assert.deepEqual(filesUnder(b.ctx.syncRoot), []);
  });

  await t.test('hostile entries are listed raw in every manifest until the reset', async () => {
    const files = ['../../outside.txt', 'C:\\Windows\\evil.dll', '/etc/passwd'];
    const tombstones = ['../victim.txt', 'a/../../b'];
    await control(b, 'hostile', { username: 'alice', files, tombstones });
    for (let i = 0; i < 2; i++) {
      const m = await alice.manifest(i ? { lastSyncTimestamp: await alice.commit() } : {});
      assert.deepEqual(m.files.map((f) => f.relativePath), files);
      assert.deepEqual(m.tombstones, tombstones.map((relativePath) => ({ relativePath })));
    }
    const r = await alice.download('../../outside.txt');
    assert.equal(r.status, 200);
    assert.equal(await r.text(), 'HOSTILE');
    // Uploading under such a path is still refused.
    assert.equal((await alice.upload('../../outside.txt', Buffer.from('x'))).status, 400);
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    alice = client(b, await login(b, 'alice'));
    assert.deepEqual(await alice.manifest(), { files: [], tombstones: [] });
  });

  await t.test('a stalled download sends its first bytes and holds the connection until the reset', async () => {
    const data = crypto.randomBytes(100_000);
    await control(b, 'put', { username: 'alice', path: 'big.bin', base64: data.toString('base64') });
    await control(b, 'stall-download', { path: 'big.bin', afterBytes: 30_000 });
    const r = await alice.download('big.bin');
    assert.equal(r.headers.get('content-length'), String(data.length));
    const reader = r.body.getReader();
    let got = 0;
    while (got < 30_000) got += (await reader.read()).value.length;
    assert.equal(got, 30_000);
    // The reset ends the held connection: the body breaks off short of its length.
    const ended = (async () => {
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return 'done';
          got += value.length;
        }
      } catch {
        return 'cut';
      }
    })();
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    assert.equal(await ended, 'cut');
    assert.equal(got, 30_000);
  });

  await t.test('a stall is used once: the next download of the path is whole', async () => {
    const held = async () => (await (await controlFetch(b, '/__test/sync/stalled')).json()).held;
    const data = crypto.randomBytes(5000);
    await control(b, 'put', { username: 'alice', path: 's.bin', base64: data.toString('base64') });
    await control(b, 'stall-download', { path: 's.bin', afterBytes: 10 });
    const controller = new AbortController();
    const stalled = await fetch(b.url + '/sync/download?path=s.bin', { headers: { Authorization: 'Bearer ' + alice.token }, signal: controller.signal });
    assert.equal(stalled.status, 200);
    assert.equal(await held(), 1);
    controller.abort();
    // The client going away ends the hold.
    for (const end = Date.now() + 10000; (await held()) !== 0; ) {
      assert.ok(Date.now() < end, 'the hold outlived its client');
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.ok(Buffer.from(await (await alice.download('s.bin')).arrayBuffer()).equals(data));
  });

  await t.test('a dropped route loses its connections until the drop ends', async () => {
    await control(b, 'put', { username: 'alice', path: 'a.txt', text: 'a' });
    assert.equal((await control(b, 'drop', { paths: ['/sync/manifest'] })).status, 200);
    await assert.rejects(alice.manifest(), TypeError);
    // Only the listed route.
    assert.equal(await (await alice.download('a.txt')).text(), 'a');
    await control(b, 'drop', { paths: [] });
    assert.deepEqual((await alice.manifest()).files.map((f) => f.relativePath), ['a.txt']);
    // The reset ends it too.
    await control(b, 'drop', { paths: ['/sync/manifest'] });
    await controlFetch(b, '/__test/reset', { method: 'POST' });
    alice = client(b, await login(b, 'alice'));
    assert.deepEqual(await alice.manifest(), { files: [], tombstones: [] });
  });
});

test('workspace files served for links and downloads', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());
  await controlFetch(b, '/__test/reset', { method: 'POST' });
  const alice = client(b, await login(b, 'alice'));
  const bob = client(b, await login(b, 'bob'));
  await control(b, 'put', { username: 'alice', path: 'docs/周报.md', text: '# 周报' });
  await control(b, 'put', { username: 'bob', path: 'bob-only.txt', text: 'secret' });

  await t.test('a file of the workspace, inline or as an attachment with its base name', async () => {
    const inline = await alice.serve('path=' + encodeURIComponent('synced/docs/周报.md'));
    assert.equal(inline.status, 200);
    assert.equal(await inline.text(), '# 周报');
    assert.ok(inline.headers.get('content-type').startsWith('text/markdown'));
    assert.equal(inline.headers.get('content-disposition'), null);
    const dl = await alice.serve('path=' + encodeURIComponent('synced/docs/周报.md') + '&download=1');
    const disposition = dl.headers.get('content-disposition');
    assert.match(disposition, /^attachment; filename="[^"/]*\.md"; filename\*=UTF-8''/);
    assert.ok(disposition.endsWith("''" + encodeURIComponent('周报.md')), disposition);
    // Links carry the token in the query.
    const linked = await fetch(b.url + '/workspace/serve?path=synced/docs/%E5%91%A8%E6%8A%A5.md&token=' + alice.token);
    assert.equal(linked.status, 200);
  });

  await t.test('paths stay inside the member\'s own workspace', async () => {
    const outside = path.join(b.ctx.syncRoot, 'outside.txt');
    fs.writeFileSync(outside, 'outside');
    t.after(() => fs.rmSync(outside, { force: true }));
    const home = path.join(b.ctx.syncRoot, 'workspaces');
    const aliceDir = fs.readdirSync(home).find((d) => fs.existsSync(path.join(home, d, 'synced/docs')));
    fs.symlinkSync(outside, path.join(home, aliceDir, 'synced/link.txt'));
    const cases = [
      ['../outside.txt', 400],
      ['synced/../../outside.txt', 400],
      ['synced/../../../outside.txt', 400],
      ['synced/link.txt', 400],
      ['synced/bob-only.txt', 404],
      ['/etc/passwd', 404],
      ['synced/docs', 404],
      ['synced/missing.txt', 404],
      ['', 400],
      ['synced/a\u0000b', 400],
    ];
    for (const [p, status] of cases) {
      const r = await alice.serve('path=' + encodeURIComponent(p));
      assert.equal(r.status, status, JSON.stringify(p));
      assert.notEqual(await r.text(), 'outside');
    }
    assert.equal(await (await bob.serve('path=synced/bob-only.txt')).text(), 'secret');
  });
});
