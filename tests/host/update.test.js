// The self-update in the real program, against the stand-in's https update server (its
// certificate from the test build's own authority): the banner offers the newer version 3 s
// after load, the install shows its progress and replaces the executable on disk with the
// verified download, and the restart runs the new version, which asks the endpoint as itself.
// A tampered download, or an older program signed in its day and offered as newer, is refused
// and the program on disk stays byte for byte what it was. Nothing newer: no banner.
//
// Each test runs a copy of the program in a folder of its own, so that the build's program is
// never the one replaced. The installers are signed here with minisign and the key pair the
// test build was made with.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createBackend } from '../../backend/server.js';
import { startHost, waitFor, PROGRAM, TEST_PORT } from './lib/host-harness.js';

const KEYS = path.join(path.dirname(PROGRAM), 'test-update');
const NEXT_PROGRAM = path.join(KEYS, 'orvel-desktop-next');
const NEXT = '0.0.56';

async function updateBackend(t) {
  const backend = await createBackend({
    port: TEST_PORT,
    updateTls: {
      port: TEST_PORT + 1000,
      key: fs.readFileSync(path.join(KEYS, 'server.key')),
      cert: fs.readFileSync(path.join(KEYS, 'server.pem')),
    },
  });
  t.after(() => backend.close());
  return backend;
}

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-update-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A copy of the build's program, installed where this user may replace it.
function installedCopy(t) {
  const file = path.join(scratch(t), 'orvel-desktop');
  fs.copyFileSync(PROGRAM, file);
  fs.chmodSync(file, 0o755);
  return file;
}

// The release's form of a minisign signature of `file`: the signature file, base64.
function sign(file, trustedComment, key = path.join(KEYS, 'update.key')) {
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', trustedComment], { stdio: 'ignore' });
  return fs.readFileSync(`${file}.minisig`).toString('base64');
}

// Offers `data` as version `version`, signed as `signature`; a later check hears 204. Sent in
// pieces a little apart, as over a real link, so that the page has frames to show progress in.
function offer(backend, data, signature, version = NEXT) {
  backend.ctx.update.file('orvel-desktop', { data, chunkBytes: 512 * 1024, delayMs: 15 });
  backend.ctx.update.answer([
    {
      status: 200,
      body: {
        version,
        notes: '同步更快，修复若干问题',
        pub_date: '2026-12-16T10:00:00Z',
        platforms: { 'linux-x86_64': { url: backend.ctx.update.fileUrl('orvel-desktop'), signature } },
      },
    },
    { status: 204 },
  ]);
}

const bannerShown = (session) =>
  waitFor(
    () => session.execute(() => !!document.querySelector('#updater-banner.show') && document.querySelector('.updater-version').textContent),
    'the updater banner',
    30000,
  );

// Clicks install and records every text the progress line shows.
async function install(session) {
  await session.execute(() => {
    window.__progressTexts = [];
    const text = document.querySelector('.updater-progress-text');
    new MutationObserver(() => window.__progressTexts.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
    document.querySelector('.updater-btn-install').click();
    return true;
  });
}

const bannerState = (session) =>
  session.execute(() => ({
    notes: document.querySelector('.updater-notes').textContent,
    install: getComputedStyle(document.querySelector('.updater-btn-install')).display !== 'none' && document.querySelector('.updater-btn-install').textContent,
    restart: getComputedStyle(document.querySelector('.updater-btn-restart')).display !== 'none',
    texts: window.__progressTexts,
  }));

test('an offered version installs over the program and the restart runs it', async (t) => {
  const backend = await updateBackend(t);
  const program = installedCopy(t);
  const before = fs.readFileSync(program);
  const next = path.join(scratch(t), 'orvel-desktop');
  fs.copyFileSync(NEXT_PROGRAM, next);
  const nextBytes = fs.readFileSync(next);
  offer(backend, nextBytes, sign(next, `version:${NEXT}`));

  const loaded = Date.now();
  const { session } = await startHost(t, { backend, program });
  assert.equal(await bannerShown(session), `v${NEXT}`);
  assert.ok(Date.now() - loaded >= 3000);
  const [asked] = backend.ctx.update.requests;
  assert.deepEqual([asked.target, asked.arch, asked.version], ['linux', 'x86_64', '0.0.55']);
  assert.equal(asked.headers.accept, 'application/json');
  assert.equal(asked.headers['user-agent'], 'orvel-desktop/0.0.55');

  await install(session);
  await waitFor(async () => (await bannerState(session)).restart, 'the restart button', 60000);
  const s = await bannerState(session);
  assert.ok(s.texts.some((x) => /^\d+%$/.test(x) && x !== '0%'), `progress shown: ${s.texts}`);
  assert.equal(s.texts.at(-1), '下载完成，正在安装…');
  assert.ok(fs.readFileSync(program).equals(nextBytes), 'the program on disk is the new one');
  assert.ok(fs.readFileSync(`${program}.previous`).equals(before), 'the old one is kept beside it');
  assert.deepEqual(fs.readdirSync(path.dirname(program)).sort(), ['orvel-desktop', 'orvel-desktop.previous']);

  await session.execute(() => {
    setTimeout(() => document.querySelector('.updater-btn-restart').click(), 100);
    return true;
  });
  await waitFor(() => backend.ctx.update.requests.some((r) => r.version === NEXT), 'the new version asking for updates', 60000);
  // The new start came up: the old program is no longer kept.
  await waitFor(() => !fs.existsSync(`${program}.previous`), 'the previous program removed', 10000);
});

test('a tampered download or an older program offered as newer is refused and nothing is replaced', async (t) => {
  const backend = await updateBackend(t);
  const next = path.join(scratch(t), 'orvel-desktop');
  fs.copyFileSync(NEXT_PROGRAM, next);
  const signature = sign(next, `version:${NEXT}`);
  const tampered = fs.readFileSync(next);
  tampered[tampered.length >> 1] ^= 0xff;
  // This very program, signed correctly as what it is, offered under a newer number.
  const older = path.join(scratch(t), 'orvel-desktop');
  fs.copyFileSync(PROGRAM, older);
  const olderSignature = sign(older, 'version:0.0.55');

  for (const [name, data, sig, error] of [
    ['tampered', tampered, signature, '更新失败: The signature verification failed'],
    ['older', fs.readFileSync(older), olderSignature, `更新失败: The signed installer is version 0.0.55, not the offered version ${NEXT}`],
  ]) {
    const program = installedCopy(t);
    const before = fs.readFileSync(program);
    offer(backend, data, sig);
    const { session, stop } = await startHost(t, { backend, program });
    await bannerShown(session);
    await install(session);
    await waitFor(async () => (await bannerState(session)).install === '重试', `${name}: the retry button`, 60000);
    const s = await bannerState(session);
    assert.equal(s.notes, error, name);
    assert.equal(s.restart, false, name);
    assert.ok(fs.readFileSync(program).equals(before), `${name}: the program on disk is byte for byte the old one`);
    assert.deepEqual(fs.readdirSync(path.dirname(program)), ['orvel-desktop'], `${name}: nothing left beside it`);
    await stop();
    backend.ctx.update.requests.length = 0;
  }
});

test('nothing newer: no banner', async (t) => {
  const backend = await updateBackend(t);
  const program = installedCopy(t);
  const { session } = await startHost(t, { backend, program });
  await waitFor(() => backend.ctx.update.requests.length === 1, 'the check', 30000);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await session.execute(() => !!document.getElementById('updater-banner')), false);
});
