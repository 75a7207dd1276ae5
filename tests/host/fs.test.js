// The fs and dialog groups of the real program, called from the built-in page: bytes in and
// out, the watch's quiet time, the refusals (with nothing read or written), what the
// member's choice in a dialog makes reachable, and downloads of new files from the backend.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { startHost, waitFor, BACKEND_URL } from './lib/host-harness.js';
import { put, sha } from './lib/sync-lib.js';
import { login } from '../web/lib/client-page.js';
import { dialogAnswers } from './lib/dialog-answers.js';

test('bytes go in and come out unchanged; folders are listed, made and removed', async (t) => {
  const { session, home } = await startHost(t);
  const HOME = home.env.HOME;
  fs.writeFileSync(path.join(HOME, 'given.bin'), Buffer.from([0, 1, 2, 250, 255]));
  fs.writeFileSync(path.join(HOME, 'empty.bin'), '');
  const r = await session.executeAsync(async (base) => {
    const hostFs = window.__HOST__.fs;
    const bytes = new Uint8Array(300000).map((_, i) => (i * 7) % 256);
    await hostFs.mkdir(base + '/a/b/c', { recursive: true });
    await hostFs.mkdir(base + '/a/b/c', { recursive: true });
    await hostFs.writeFile(base + '/a/b/c/out.bin', bytes);
    const back = await hostFs.readFile(base + '/a/b/c/out.bin');
    const given = await hostFs.readFile(base + '/given.bin');
    const empty = await hostFs.readFile(base + '/empty.bin');
    const info = await hostFs.stat(base + '/a/b/c/out.bin');
    const listing = await hostFs.readDir(base + '/a/b/c');
    const existed = await hostFs.exists(base + '/a/b/c/out.bin');
    await hostFs.remove(base + '/a/b/c/out.bin');
    return {
      same: back instanceof Uint8Array && back.length === bytes.length && back.every((v, i) => v === bytes[i]),
      given: Array.from(given),
      empty: empty instanceof Uint8Array ? empty.length : 'not bytes',
      size: info.size,
      isFile: info.isFile,
      mtimeIsDate: info.mtime instanceof Date,
      // The listing carries each entry's size and time as a stat gives them.
      listing: listing.map((e) => ({ ...e, mtime: e.mtime instanceof Date && e.mtime.getTime() === info.mtime.getTime() })),
      existed,
      gone: !(await hostFs.exists(base + '/a/b/c/out.bin')),
    };
  }, HOME);
  assert.equal(r.same, true);
  assert.deepEqual(r.given, [0, 1, 2, 250, 255]);
  assert.equal(r.empty, 0);
  assert.equal(r.size, 300000);
  assert.equal(r.isFile, true);
  assert.equal(r.mtimeIsDate, true);
  assert.deepEqual(r.listing, [{ name: 'out.bin', isDirectory: false, isFile: true, isSymlink: false, size: 300000, mtime: true }]);
  assert.equal(r.existed, true);
  assert.equal(r.gone, true);
  assert.equal(fs.existsSync(path.join(HOME, 'a/b/c/out.bin')), false);
});

test('paths outside the home folder, relative paths and a literal $HOME are refused', async (t) => {
  const { session, home } = await startHost(t);
  const HOME = home.env.HOME;
  const outside = path.join(home.root, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  const cases = [
    path.join(outside, 'secret.txt'),
    `${HOME}/../outside/secret.txt`,
    'outside/secret.txt',
    '$HOME/secret.txt',
  ];
  const r = await session.executeAsync(async (paths) => {
    const hostFs = window.__HOST__.fs;
    const out = [];
    for (const p of paths) {
      const read = await hostFs.readFile(p).then(() => 'read', (e) => e);
      const write = await hostFs.writeFile(p, new Uint8Array([1])).then(() => 'written', (e) => e);
      const remove = await hostFs.remove(p).then(() => 'removed', (e) => e);
      out.push({ read, write, remove });
    }
    return out;
  }, cases);
  for (const [i, c] of cases.entries()) {
    for (const op of ['read', 'write', 'remove']) {
      assert.match(r[i][op], /^forbidden path: /, `${op} ${c}`);
    }
  }
  assert.match(r[0].read, new RegExp(`^forbidden path: ${outside}/secret.txt`));
  assert.equal(fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'secret');
  assert.equal(fs.existsSync(path.join(HOME, '$HOME')), false);
  assert.equal(fs.existsSync(path.join(HOME, 'outside')), false);
});

test('malformed arguments are refused with an error, and the host keeps answering', async (t) => {
  const { session, home } = await startHost(t);
  const r = await session.executeAsync(async (base) => {
    const { invoke } = window.__HOST__.core;
    const fail = (p) => p.then(() => 'succeeded', (e) => String(e));
    return {
      number: await fail(invoke('fs.readFile', { path: 42 })),
      missing: await fail(invoke('fs.stat', {})),
      options: await fail(invoke('fs.mkdir', { path: base + '/x', options: [1] })),
      noBytes: await fail(invoke('fs.writeFile', { path: base + '/x', data: [1, 2, 3] })),
      notAChannel: await fail(invoke('fs.watch', { path: base, onEvent: 'nope' })),
      typed: await fail(window.__HOST__.fs.writeFile(base + '/x', 'text')),
      still: await window.__HOST__.fs.exists(base),
    };
  }, home.env.HOME);
  assert.equal(r.number, 'fs.readFile: argument `path` must be a string');
  assert.equal(r.missing, 'fs.stat: argument `path` is missing');
  assert.equal(r.options, 'fs.mkdir: argument `options` must be an object');
  assert.equal(r.noBytes, 'fs.writeFile: argument `data` must be sent as bytes');
  assert.equal(r.notAChannel, 'Command fs.watch: argument onEvent is not a channel');
  assert.match(r.typed, /TypeError: fs.writeFile: the data must be a Uint8Array/);
  assert.equal(r.still, true);
  assert.equal(fs.existsSync(path.join(home.env.HOME, 'x')), false);
});

test('a watch reports a change below the folder once 2000 ms have passed without another', async (t) => {
  const { session, home } = await startHost(t);
  const root = path.join(home.env.HOME, 'sync');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  await session.executeAsync(async (folder) => {
    window.__events = [];
    window.__stop = await window.__HOST__.fs.watch(folder, (e) => window.__events.push({ at: Date.now(), ...e }), {
      recursive: true,
    });
  }, root);

  // Three saves of one file, 300 ms apart, and a file in a folder made after the watch began.
  const file = path.join(root, 'sub', 'note.md');
  // The page and this process read the same clock.
  let lastSave = 0;
  for (let i = 0; i < 3; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 300));
    lastSave = Date.now();
    fs.writeFileSync(file, `v${i}`);
  }
  fs.mkdirSync(path.join(root, 'later'));
  fs.writeFileSync(path.join(root, 'later', 'new.txt'), 'n');

  const events = await waitFor(async () => {
    const got = await session.execute(() => window.__events);
    const paths = got.flatMap((e) => e.paths);
    return paths.includes(file) && paths.includes(path.join(root, 'later', 'new.txt')) && got;
  }, 'the watch events', 15000);
  const noteEvents = events.filter((e) => e.paths.includes(file));
  assert.equal(noteEvents.length, 1, JSON.stringify(events));
  // Not before the quiet time after the last save (the time was read just before it).
  const after = noteEvents[0].at - lastSave;
  assert.ok(after >= 2000, `reported ${after} ms after the last save`);
  for (const e of events) assert.equal(typeof e.type, 'string');

  await session.executeAsync(() => window.__stop());
  await session.execute(() => (window.__events = []));
  fs.writeFileSync(path.join(root, 'after-stop.txt'), 'x');
  await new Promise((r) => setTimeout(r, 2800));
  assert.deepEqual(await session.execute(() => window.__events), []);
});

test('a folder picked in the dialog opens to its direct entries; a saved file becomes writable', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-dialogs-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const dialogs = dialogAnswers(tmp);
  const { session, home } = await startHost(t, { env: dialogs.env });
  const picked = path.join(home.root, 'elsewhere', 'sync');
  fs.mkdirSync(path.join(picked, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(picked, 'top.txt'), 'top');
  fs.writeFileSync(path.join(picked, 'sub', 'deep.txt'), 'deep');
  const saveTo = path.join(home.root, 'elsewhere', 'report.txt');
  dialogs.answer(null, picked, saveTo);

  const r = await session.executeAsync(async (folder) => {
    const { dialog, fs: hostFs } = window.__HOST__;
    const text = (b) => new TextDecoder().decode(b);
    const before = await hostFs.readDir(folder).then(() => 'listed', (e) => e);
    const cancelled = await dialog.open({ directory: true, multiple: false });
    const chosen = await dialog.open({ directory: true, multiple: false });
    const listing = (await hostFs.readDir(chosen)).map((e) => e.name).sort();
    const top = text(await hostFs.readFile(chosen + '/top.txt'));
    const deep = await hostFs.readFile(chosen + '/sub/deep.txt').then(() => 'read', (e) => e);
    const target = await dialog.save({ defaultPath: 'report.txt' });
    await hostFs.writeFile(target, new TextEncoder().encode('saved'));
    await dialog.message('请先安装 Word', { title: '提示', kind: 'warning' });
    const afterAnswers = await dialog.save({ defaultPath: 'x.txt' });
    return { before, cancelled, chosen, listing, top, deep, target, afterAnswers };
  }, picked);
  assert.match(r.before, /^forbidden path: /);
  assert.equal(r.cancelled, null);
  assert.equal(r.chosen, picked);
  assert.deepEqual(r.listing, ['sub', 'top.txt']);
  assert.equal(r.top, 'top');
  assert.match(r.deep, /^forbidden path: /);
  assert.equal(r.target, saveTo);
  assert.equal(fs.readFileSync(saveTo, 'utf8'), 'saved');
  assert.equal(r.afterAnswers, null);
  const shown = dialogs.shown();
  assert.deepEqual(
    shown.map((d) => d.dialog),
    ['open', 'open', 'save', 'message', 'save'],
  );
  assert.equal(shown[2].defaultPath, 'report.txt');
  assert.deepEqual(shown[3], { dialog: 'message', message: '请先安装 Word', title: '提示', kind: 'warning' });
});

test('downloadFiles writes new files of any size from the backend in one call, each answered in its place', async (t) => {
  const { session, home, backend } = await startHost(t);
  const HOME = home.env.HOME;
  const large = crypto.randomBytes(3 * 1024 * 1024);
  await put(backend, 'alice', 'small.txt', 'small');
  await put(backend, 'alice', 'large.bin', undefined, { base64: large.toString('base64'), notify: false });
  await put(backend, 'alice', 'there.txt', 'server');
  fs.mkdirSync(path.join(HOME, 'in'));
  fs.writeFileSync(path.join(HOME, 'in', 'there.txt'), 'mine');
  const { accessToken } = await login(backend, 'alice', 'alice1234');
  const url = (rel) => `${BACKEND_URL}/sync/download?path=${encodeURIComponent(rel)}`;
  const files = [
    { path: `${HOME}/in/small.txt`, url: url('small.txt') },
    { path: `${HOME}/in/large.bin`, url: url('large.bin') },
    { path: `${HOME}/in/gone.txt`, url: url('gone.txt') },
    { path: `${HOME}/in/there.txt`, url: url('there.txt') },
  ];
  const headers = { Authorization: `Bearer ${accessToken}`, 'X-Orvel-Client': 'desktop' };
  const r = await session.executeAsync(async (files, headers, elsewhere) => {
    const hostFs = window.__HOST__.fs;
    const answers = await hostFs.downloadFiles(files, { headers });
    const refused = await hostFs.downloadFiles([{ path: files[0].path + '.2', url: elsewhere }], { headers }).then(
      () => 'downloaded',
      (e) => String(e),
    );
    const shown = (a) => (a.info ? { ...a, info: { size: a.info.size, date: a.info.mtime instanceof Date } } : a);
    return { answers: answers.map(shown), refused };
  }, files, headers, 'http://127.0.0.1:1/sync/download?path=small.txt');
  assert.deepEqual(r.answers.slice(0, 3), [
    { status: 200, size: 5, sha256: sha(Buffer.from('small')), info: { size: 5, date: true } },
    { status: 200, size: large.length, sha256: sha(large), info: { size: large.length, date: true } },
    { status: 404, size: 0 },
  ]);
  assert.match(r.answers[3].error, /exists/);
  assert.match(r.refused, /backend only/);
  assert.equal(fs.readFileSync(path.join(HOME, 'in', 'small.txt'), 'utf8'), 'small');
  assert.ok(fs.readFileSync(path.join(HOME, 'in', 'large.bin')).equals(large));
  assert.equal(fs.readFileSync(path.join(HOME, 'in', 'there.txt'), 'utf8'), 'mine');
  assert.deepEqual(fs.readdirSync(path.join(HOME, 'in')).sort(), ['large.bin', 'small.txt', 'there.txt']);
  assert.equal(fs.existsSync(files[0].path + '.2'), false);
});
