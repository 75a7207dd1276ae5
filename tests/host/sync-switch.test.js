// The folder sync of the real program while the member moves between conversations: each
// switch re-points the session stream, which asks the server only for what changed since the
// last commit, without a scan, a commit or a banner when nothing moved. A real outage of the
// stream (down past its first retry) reconciles the folder in full.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib/host-harness.js';
import { startSyncHost, openAs, committed, syncState, put, syncRequests, recordBanners, write, read, control } from './lib/sync-lib.js';

const CONVERSATIONS = ['ses_demo_quick_start', 'ses_demo_weekly_report'];
// Every text the full reconcile shows, whatever it finds.
const FULL_RECONCILE = ['🔄 同步开始...', '📡 服务端: ', '📁 本地: '];

const manifests = async (backend) => (await syncRequests(backend)).filter((r) => r.path === '/sync/manifest').length;

// Opens a conversation through its list item and waits for the stream to follow it and for
// the catch-up's manifest that the re-pointing asks for.
async function switchTo(session, backend, id) {
  const asked = await manifests(backend);
  await session.execute((cid) => document.querySelector(`.conversation-item[data-conversation-id="${cid}"]`).click(), id);
  await waitFor(async () => {
    const { open } = (await control(backend, 'events/streams', null)).body;
    return open.some((s) => s.username === 'alice' && s.kind === 'session' && s.sessionID === id);
  }, `the stream of ${id}`, 20000);
  await waitFor(async () => (await manifests(backend)) > asked, `the catch-up after opening ${id}`, 20000);
}

test('conversation switches catch up without a full reconcile; a real outage reconciles in full', async (t) => {
  const { host, backend, session, folders: [folder] } = await startSyncHost(t, 'Sync');
  write(folder, 'mine.txt', 'mine');
  await put(backend, 'alice', 'theirs.txt', 'theirs', { notify: false });
  await openAs(host, 'alice', 'alice1234', folder);
  const first = await committed(session);
  await waitFor(
    () => session.execute((ids) => ids.every((id) => document.querySelector(`.conversation-item[data-conversation-id="${id}"]`)), CONVERSATIONS),
    'the conversation list',
    30000,
  );
  // One switch to settle: a catch-up learns the server's time of the file uploaded at the
  // start (the upload's answer gives none) and commits that. It may already have run (one
  // asked for while the first reconcile was under way): then this switch finds nothing to do.
  // Settled means every record knows its server time and no commit came for a second.
  await switchTo(session, backend, CONVERSATIONS[1]);
  let last = null;
  const settled = await waitFor(async () => {
    const s = await syncState(session);
    const known = s.lastSyncTimestamp >= first.lastSyncTimestamp && Object.values(s.files).every((f) => f.serverMtime !== null);
    const quiet = known && last !== null && last.lastSyncTimestamp === s.lastSyncTimestamp;
    last = known ? s : null;
    if (!quiet) await new Promise((r) => setTimeout(r, 1000));
    return quiet && s;
  }, 'the settled records', 30000);
  const banners = await recordBanners(session);
  const shownBefore = (await banners()).length;
  const since = Date.now();

  await t.test('ten switches move nothing, commit nothing and show no sync banner', async () => {
    for (let i = 0; i < 10; i++) await switchTo(session, backend, CONVERSATIONS[i % 2]);
    const log = (await syncRequests(backend)).filter((r) => r.time >= since);
    assert.deepEqual([...new Set(log.map((r) => r.path))], ['/sync/manifest'], 'only manifests were asked for');
    assert.ok(log.length >= 10, `${log.length} manifests for ten switches`);
    const shown = (await banners()).slice(shownBefore).map((b) => b.text);
    assert.deepEqual(shown, [], 'no banner at all');
    assert.equal((await syncState(session)).lastSyncTimestamp, settled.lastSyncTimestamp);
  });

  await t.test("a late echo of the engine's own upload keeps the server time it learned", async () => {
    // The server announces every upload to its sender too; on a busy machine the echo can
    // come after the engine stopped expecting it. It carries no time, the content is the same.
    const asked = Date.now();
    await control(backend, 'events/emit', { event: 'sync.file-changed', data: { relativePath: 'mine.txt', action: 'modified' }, username: 'alice', kind: 'session' });
    await waitFor(
      async () => (await syncRequests(backend)).some((r) => r.path === '/sync/download' && r.time >= asked),
      'the echo download',
      20000,
    );
    // The engine writes its records half a second after a change; give it time to have done so.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal((await syncState(session)).files['mine.txt'].serverMtime, settled.files['mine.txt'].serverMtime);
  });

  await t.test('a change missed while the stream was re-pointed arrives with the next switch', async () => {
    // Announced to nobody: only the catch-up's manifest can bring it.
    await put(backend, 'alice', 'missed.txt', 'missed while switching', { notify: false });
    await switchTo(session, backend, CONVERSATIONS[0]);
    await waitFor(() => read(folder, 'missed.txt') === 'missed while switching', 'the missed change', 20000);
    await committed(session, settled.lastSyncTimestamp, 'the catch-up commit');
    const shown = (await banners()).slice(shownBefore).map((b) => b.text);
    for (const text of FULL_RECONCILE) assert.ok(!shown.some((s) => s.startsWith(text)), `${text} in ${shown.join(' | ')}`);
  });

  await t.test('a stream down past its first retry reconciles the folder in full', async () => {
    const before = (await syncState(session)).lastSyncTimestamp;
    const seen = (await banners()).length;
    // The first reconnect is refused, the second one gets through.
    await control(backend, 'events/refuse', { count: 1 });
    await control(backend, 'events/drop', { username: 'alice', kind: 'session' });
    await waitFor(
      async () => (await banners()).slice(seen).some((b) => b.text === '🔄 同步开始...'),
      'the full reconcile after the outage',
      60000,
    );
    await committed(session, before, 'its commit');
    const shown = (await banners()).slice(seen).map((b) => b.text);
    for (const text of FULL_RECONCILE) assert.ok(shown.some((s) => s.startsWith(text)), `${text} missing in ${shown.join(' | ')}`);
  });
});
