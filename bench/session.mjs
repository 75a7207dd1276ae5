// Runs by bench/session.sh under Xvfb. Starts the test build on the stand-in backend, signs
// alice in and repeats one fixed round of ordinary use until the time is up:
//   1. a conversation is opened from the list and a message sent; the agent's answer streams
//      in (a reasoning step, a tool, the answer, the plan and the suggestions) until the turn
//      closes. The round alternates between two conversations;
//   2. the workspace window opens, a PDF and a DOCX are previewed and the previews closed, and
//      the window closes;
//   3. two more windows (settings, app center) open and close;
//   4. the display mode switches to the desktop and back to the function panel.
// After every round, once the page has been idle for a moment, it prints the summed PSS and
// dirty private memory of the program's processes (the program, its web and network
// processes), and at the end their growth and the low points of each quarter of the rounds.
// Then the member logs out through the account window and signs in again through the login
// overlay, and the memory after that is set against a freshly started program after the same
// sign-in.
//
// The round is driven as the host tests drive the program: through WebDriver, page scripts
// clicking what a member clicks.

import fs from 'node:fs';
import path from 'node:path';
import { startHost, waitFor } from '../tests/host/lib/host-harness.js';
import { createBackend } from '../backend/server.js';
import { control } from '../tests/web/lib/client-page.js';
import { descendants } from '../tests/host/lib/process-tree.js';

const MINUTES = Number(process.env.ORVEL_BENCH_MINUTES || 30);
const TEST_PORT = Number(process.env.ORVEL_TEST_PORT || 8791);
// The rounds whose figures are the baseline of the growth: the first ones warm the caches.
const WARM_ROUNDS = 3;
// How long the page is left alone before each reading, so that the engine's deferred work
// (collection, freeing of decoded images and documents) has run.
const SETTLE_MS = 5000;
const PROGRAM_PROCESSES = new Set(['orvel-desktop', 'WebKitWebProcess', 'WebKitNetworkProcess']);
// A seeded agent conversation, and one that the benchmark adds, empty at the start.
const CONVERSATIONS = ['ses_demo_quick_start', 'ses_bench_session'];
const USER = { username: 'alice', password: 'alice1234' };
// The program's version: the release notes of this version count as seen, so that they do not
// cover the page at each sign-in.
const VERSION = JSON.parse(fs.readFileSync(new URL('../host/host.conf.json', import.meta.url), 'utf8')).version;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kib) => (kib / 1024).toFixed(1) + ' MiB';

// The memory, in KiB, of the program's processes below this one, summed: their PSS, and their
// dirty private memory (written pages that no other process maps: heaps, caches, the page's
// objects). On a machine where other programs of the same engine come and go, the PSS moves
// with them, by their share of the engine's libraries (tens of MiB), while the dirty private
// memory is this program's alone.
function programMemoryKiB() {
  const sum = { pss: 0, own: 0 };
  for (const pid of descendants(process.pid)) {
    try {
      const argv0 = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      if (!PROGRAM_PROCESSES.has(path.basename(argv0))) continue;
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number((rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
      sum.pss += field('Pss');
      sum.own += field('Private_Dirty');
    } catch {
      // the process ended between the listing and the read
    }
  }
  return sum;
}

async function settledMemory() {
  await sleep(SETTLE_MS);
  return programMemoryKiB();
}

const shown = (m) => `PSS ${mib(m.pss)}, dirty private ${mib(m.own)}`;

// The growth of one figure over the rounds after the warm-up, and the lowest reading of each
// quarter of the rounds: a rise of the low points shows memory that is held.
function growthLine(name, values) {
  const base = values.length > WARM_ROUNDS ? values[WARM_ROUNDS - 1] : values[0];
  const last = values[values.length - 1];
  const quarter = Math.max(1, Math.ceil(values.length / 4));
  const lows = [];
  for (let i = 0; i < values.length; i += quarter) lows.push(mib(Math.min(...values.slice(i, i + quarter))));
  const growth = (last / base - 1) * 100;
  return `${name}: growth after round ${Math.min(WARM_ROUNDS, values.length)}: ${mib(base)} -> ${mib(last)} over ${values.length} rounds, ${growth.toFixed(1)} % (aim <= 10 %); low points by quarter ${lows.join(' -> ')}`;
}

const signedIn = (session) =>
  waitFor(() => session.execute(() => !!document.querySelector('.conversation-item') && !!document.querySelector('.navibar-item[data-win="win-workspace"]')), 'the signed-in page', 60000);

// Signs in through the login overlay, as a member does. The overlay shows before the page has
// bound its form: a press that came too early is pressed again while the overlay stays.
async function overlaySignIn(session) {
  await waitFor(() => session.execute(() => !!document.getElementById('overlay-username') && document.getElementById('overlay-username').offsetParent !== null), 'the login overlay', 30000);
  await waitFor(
    async () => {
      const shown = await session.execute(
        (u, p, version) => {
          const user = document.getElementById('overlay-username');
          if (!user || user.offsetParent === null) return false;
          localStorage.setItem('orvel_changelog_seen', version);
          user.value = u;
          document.getElementById('overlay-password').value = p;
          document.getElementById('overlay-btn-login').click();
          return true;
        },
        USER.username,
        USER.password,
        VERSION,
      );
      if (!shown) return true;
      await sleep(2000);
      return false;
    },
    'the login to be taken',
    60000,
  );
  await signedIn(session);
}

async function sendMessage(session, conversationId, i) {
  // From the list where it shows there, else as the page's own links to a conversation open it.
  await session.executeAsync(async (id) => {
    const item = document.querySelector(`.conversation-item[data-conversation-id="${id}"]`);
    if (item) item.click();
    else await (await import('/js/os-core.js')).switchSession(id);
  }, conversationId);
  await waitFor(
    () => session.execute((id) => window.__benchOpen?.() === id, conversationId),
    `conversation ${conversationId}`,
    30000,
  );
  // The input takes a message once the conversation has caught up; the send empties it.
  const text = `第 ${i + 1} 轮：请检查部署脚本`;
  // The turn is closed when the row after this round's own message is an answer with its
  // actions row. The list's last row before the send would be no mark: a long history is
  // drawn over several frames, so the row that is last changes while it is drawn.
  const answerRow = (text) => {
    const rows = [...document.querySelectorAll('.im-message-list .im-message-row')];
    let mine = -1;
    rows.forEach((r, n) => {
      if (r.classList.contains('mine') && r.textContent.includes(text)) mine = n;
    });
    const row = mine >= 0 ? rows[mine + 1] : null;
    return row ? { id: row.id, closed: !!row.querySelector('.message-actions') && !row.querySelector('.im-avatar.is-running') } : { id: '', closed: false };
  };
  await waitFor(
    async () => {
      const state = await session.execute((text) => {
        const input = document.querySelector('.im-input');
        if (input.disabled) return 'waiting';
        // Sent already when a row of the member's own shows this round's text (the list's
        // last row is no mark: older rows are gathered into packs, each with a last row).
        const own = [...document.querySelectorAll('.im-message-list .im-message-row.mine')].some((r) => r.textContent.includes(text));
        if (input.value === '' && own) return 'sent';
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('.im-send-btn').click();
        return input.value === '' ? 'sent' : 'waiting';
      }, text);
      if (state === 'sent') return true;
      await sleep(500);
      return false;
    },
    'the message to be sent',
    30000,
  );
  await waitFor(
    () => session.execute(answerRow, text).then((r) => r.id !== '' && !r.id.startsWith('msg-streaming') && r.closed),
    'the streamed answer',
    60000,
  ).catch(async (err) => {
    const seen = await session.execute(() => ({
      actions: document.querySelectorAll('.im-message-list .message-actions').length,
      running: document.querySelectorAll('.im-message-list .im-avatar.is-running').length,
      rows: document.querySelectorAll('.im-message-list .im-message-row').length,
      last: document.querySelector('.im-message-list')?.lastElementChild?.outerHTML.slice(0, 400),
      question: !!document.querySelector('.question-card, .im-question-card'),
    }));
    throw new Error(`${err.message} (${JSON.stringify(seen)})`);
  });
}

async function previewFiles(session) {
  await session.execute(() => document.querySelector('.navibar-item[data-win="win-workspace"]').click());
  const row = (p, kind) =>
    session.execute(
      (p, kind) => {
        const r = [...document.querySelectorAll('#file-explorer [data-path]')].find((n) => n.dataset.path === p);
        if (!r) return false;
        r.dispatchEvent(new MouseEvent(kind, { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }));
        return true;
      },
      p,
      kind,
    );
  const inDocs = () => session.execute(() => [...document.querySelectorAll('#file-explorer .file-breadcrumb-segment')].pop()?.dataset.path === 'docs' && !document.querySelector('#file-explorer .file-loading'));
  // The explorer opens where it was left: in the folder from the second round on.
  await waitFor(async () => (await inDocs()) || (await row('docs', 'click')), 'the docs folder', 30000);
  await waitFor(inDocs, 'the docs listing', 30000);
  await waitFor(() => row('docs/manual.pdf', 'dblclick'), 'the PDF row', 30000);
  await waitFor(() => session.execute(() => !!document.querySelector('#fp-body .fp-pdf-page canvas')), 'a drawn PDF page', 30000);
  await session.execute(() => window.FilePreview.close());
  await waitFor(() => row('docs/report.docx', 'dblclick'), 'the DOCX row', 30000);
  await waitFor(() => session.execute(() => !!document.querySelector('#fp-body iframe.fp-iframe')), 'the DOCX frame', 30000);
  await session.execute(() => window.FilePreview.close());
  await session.executeAsync(async () => (await import('/js/desktop.js')).Desktop.closeWindow('win-workspace'));
}

async function openAndCloseWindows(session) {
  for (const id of ['win-setup', 'win-appstore']) {
    await session.executeAsync(async (id) => (await import('/js/desktop.js')).Desktop.openWindow(id), id);
    await waitFor(() => session.executeAsync(async (id) => (await import('/js/desktop.js')).Desktop.isWindowOpen(id), id), `window ${id}`, 30000);
    await session.executeAsync(async (id) => (await import('/js/desktop.js')).Desktop.closeWindow(id), id);
  }
}

async function switchModes(session) {
  for (const mode of ['desktop', 'fp']) {
    await session.executeAsync(async (m) => (await import('/js/desktop.js')).Desktop.switchMode(m), mode);
    await waitFor(() => session.execute((m) => document.getElementById('app').classList.contains('desktop-mode') === (m === 'desktop'), mode), `the ${mode} mode`, 30000);
  }
}

async function round(session, i) {
  await sendMessage(session, CONVERSATIONS[i % CONVERSATIONS.length], i);
  await previewFiles(session);
  await openAndCloseWindows(session);
  await switchModes(session);
}

// Page helpers the round polls with; set again after every load of the page.
async function installHelpers(session) {
  await session.executeAsync(async () => {
    const core = await import('/js/os-core.js');
    window.__benchOpen = () => {
      try {
        const list = document.querySelector('.im-message-list');
        return list && list.isConnected ? core.getCurrentSessionId() : null;
      } catch {
        return null;
      }
    };
  });
}

async function logoutAndSignIn(session) {
  await session.executeAsync(async () => (await import('/js/desktop.js')).Desktop.openWindow('win-user'));
  await waitFor(() => session.execute(() => !!document.getElementById('btn-logout') && document.getElementById('btn-logout').offsetParent !== null), 'the logout button', 30000);
  await session.execute(() => document.getElementById('btn-logout').click());
  await overlaySignIn(session);
  await installHelpers(session);
}

async function startSignedIn(holder, backend) {
  const host = await startHost(holder, { backend });
  await overlaySignIn(host.session);
  await installHelpers(host.session);
  return host;
}

async function main() {
  const cleanups = [];
  const holder = { after: (fn) => cleanups.push(fn) };
  const backend = await createBackend({ port: TEST_PORT, testControl: true });
  try {
    await control(backend, 'workspace/fixtures', { username: USER.username });
    await control(backend, 'conversations', { record: { id: CONVERSATIONS[1], kind: 'ai', ownerID: 'u-alice', title: '部署检查' }, items: [] });
    const { session, stop } = await startSignedIn(holder, backend);
    const first = await settledMemory();
    console.log(`signed in: ${shown(first)}`);
    const end = Date.now() + MINUTES * 60 * 1000;
    const figures = [];
    for (let i = 0; Date.now() < end; i++) {
      const t0 = Date.now();
      await round(session, i);
      const m = await settledMemory();
      figures.push(m);
      console.log(`round ${i + 1}: ${shown(m)} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    }
    console.log(growthLine('PSS', figures.map((m) => m.pss)));
    console.log(growthLine('dirty private', figures.map((m) => m.own)));

    await logoutAndSignIn(session);
    const again = await settledMemory();
    await stop();
    const fresh = await startSignedIn(holder, backend);
    const freshMemory = await settledMemory();
    await fresh.stop();
    console.log(`logout and a new sign-in: ${shown(again)}; a fresh sign-in of a new program: ${shown(freshMemory)}; ratio PSS ${(again.pss / freshMemory.pss).toFixed(2)}, dirty private ${(again.own / freshMemory.own).toFixed(2)} (aim <= 1.10)`);
  } finally {
    for (const fn of cleanups.reverse()) await fn();
    await backend.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
