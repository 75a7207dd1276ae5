// Benchmark: the page under floods and huge events from the backend, in one Chromium run
// against the stand-in, with the member's agent conversation open. Every event goes through the
// stand-in's session stream to the real page. For each case it prints the longest task while
// the events arrive, the page's total blocked time (each long task's time past 50 ms, summed),
// the longest task in thread time (traced: the time the main thread ran, without its waits for
// a processor, which a busy machine stretches less than a task's span) and the time from a
// click after the flood to its handler. Aim: no task over 100 ms in any case, the click
// answered within 200 ms.
//
//   node bench/hostile.js [--scale F] [--only TEXT] [--profile DIR]   (F < 1 shrinks the
//   floods for a quick look; --only runs the cases whose name holds TEXT; --profile writes the
//   page's CPU profile of each case into DIR, to be opened in the browser's developer tools,
//   and prints the functions that took the most time)

import fs from 'node:fs';
import path from 'node:path';
import { setup } from '../tests/web/lib/harness.js';
import { control } from '../tests/web/lib/client-page.js';
import { openSignedIn } from '../tests/web/lib/real-page.js';
import { startMainThreadTrace } from './lib/main-thread-trace.js';

const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const scale = Number(arg('--scale')) || 1;
const only = arg('--only') || '';
const profileDir = arg('--profile');
const CID = 'ses_bench_hostile';
const OTHER = 'ses_bench_other';
const MB5 = 5 * 1024 * 1024;
const QUIET_MS = 1500;
const n = (count) => Math.max(1, Math.round(count * scale));

const message = (cid, i, text) => ({
  message: { id: `msg_h_${cid}_${String(i).padStart(6, '0')}`, sessionID: cid, conversationID: cid, role: 'user', time: { created: Date.now() }, source: { channel: 'wecom', displayName: `成员${i % 7}` } },
  text,
});

const part = (fields) => ({ sessionID: CID, ...fields });

// The answer a stream builds up: every update carries the whole text so far, a few sentences
// longer, with a paragraph break every tenth one unless `breaks` is false (then the answer's
// last block, which every update draws again, grows with it).
function growingAnswer(count, { breaks = true } = {}) {
  const out = [];
  let text = '';
  for (let i = 0; i < count; i++) {
    text += breaks && i % 10 === 9 ? `第${i}句说明 **要点** 与 \`代码\`。\n\n` : `第${i}句说明 **要点** 与 \`代码\`，`;
    out.push({ event: 'part-updated', data: part({ id: 'prt_h_growing', type: 'text', messageID: 'msg_h_growing', isFinishMessage: true, text }) });
  }
  return out;
}

const CASES = [
  { name: 'one 5 MB member message in the open conversation', events: () => [{ event: 'message-created', data: message(CID, 0, '长'.repeat(MB5 / 3)) }] },
  {
    name: 'one 5 MB answer part in the open conversation',
    events: () => [{ event: 'part-updated', data: part({ id: 'prt_h_answer', type: 'text', messageID: 'msg_h_answer', isFinishMessage: true, text: '答'.repeat(MB5 / 3) }) }],
  },
  {
    name: `${n(10000)} updates of one tool part in the open conversation`,
    events: () =>
      Array.from({ length: n(10000) }, (_, i) => ({
        event: 'part-updated',
        data: part({ id: 'prt_h_tool', type: 'tool', tool: 'bash', messageID: 'msg_h_tool', state: { status: 'running', input: { command: 'build' }, output: `第${i}行` } }),
      })),
  },
  { name: 'a 5 MB alert', events: () => [{ event: 'system.alert', data: { id: 'big', severity: 'warning', message: 'x'.repeat(MB5) } }] },
  { name: 'one 5 MB event of broken JSON', events: () => [{ event: 'part-updated', raw: '{' + 'x'.repeat(MB5) }] },
  {
    name: `${n(10000)} events of broken JSON`,
    events: () => Array.from({ length: n(10000) }, (_, i) => ({ event: ['part-updated', 'message-created', 'message-completed', 'session-status'][i % 4], raw: `{"id":"prt_${i}","text":"断了${i}` })),
  },
  { name: `a growing answer updated ${n(1000)} times in the open conversation`, events: () => growingAnswer(n(1000)) },
  { name: `an answer growing in one paragraph, updated ${n(500)} times in the open conversation`, events: () => growingAnswer(n(500), { breaks: false }) },
  { name: `${n(10000)} message-created in the open conversation`, events: () => Array.from({ length: n(10000) }, (_, i) => ({ event: 'message-created', data: message(CID, i + 1, `第${i}条`) })) },
  { name: `${n(1000)} message-created in another conversation`, events: () => Array.from({ length: n(1000) }, (_, i) => ({ event: 'message-created', data: message(OTHER, i, `别处${i}`) })) },
  { name: `${n(10000)} system.alert`, events: () => Array.from({ length: n(10000) }, (_, i) => ({ event: 'system.alert', data: { id: `a${i}`, severity: 'warning', message: `告警 ${i}` } })) },
];

async function startProfile(cdp) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
}

// Writes the case's profile and prints the functions with the most time of their own.
async function saveProfile(cdp, name) {
  const { profile } = await cdp.send('Profiler.stop');
  fs.mkdirSync(profileDir, { recursive: true });
  const file = path.join(profileDir, name.replace(/[^\w]+/g, '-') + '.cpuprofile');
  fs.writeFileSync(file, JSON.stringify(profile));
  const own = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const { callFrame: f } = byId.get(profile.samples[i]);
    if (f.functionName === '(idle)' || f.functionName === '(program)') continue;
    const where = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    own.set(where, (own.get(where) || 0) + (profile.timeDeltas[i] || 0) / 1000);
  }
  const top = [...own].sort((a, b) => b[1] - a[1]).slice(0, 12);
  console.log(`  profile ${file}: ${top.map(([where, ms]) => `${where} ${ms.toFixed(0)} ms`).join('; ')}`);
}

async function main() {
  const fakeT = { after: (fn) => (fakeT.cleanup = fn) };
  const { backend, page } = await setup(fakeT);
  try {
    for (const id of [CID, OTHER]) {
      await control(backend, 'conversations', { record: { id, kind: 'ai', title: id, ownerID: 'u-alice', participants: [{ userID: 'u-alice', displayName: 'Alice' }], time: { updated: Date.now() + (id === CID ? 60000 : 0) } } });
    }
    await openSignedIn(page, backend, 'alice');
    await page.evaluate(() => {
      window.benchLong = 0;
      window.benchBlocked = 0;
      window.benchLastLong = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          window.benchLong = Math.max(window.benchLong, e.duration);
          window.benchBlocked += Math.max(0, e.duration - 50);
          window.benchLastLong = Math.max(window.benchLastLong, e.startTime + e.duration);
        }
      }).observe({ type: 'longtask', buffered: false });
      const probe = document.createElement('button');
      probe.id = 'bench-probe';
      probe.style.cssText = 'position:fixed;left:0;bottom:0;width:8px;height:8px;z-index:2147483647';
      probe.addEventListener('click', () => (window.benchClicked = performance.now()));
      document.body.appendChild(probe);
    });
    // The page's first tone makes its audio context, which starts the engine's audio stack
    // once per page (over 100 ms here): it is measured on its own, before the cases, so that
    // it is not counted in whichever case sounds first.
    const firstTone = await page.evaluate(async () => {
      const { playTone } = await import('/js/notification.js');
      const started = performance.now();
      await playTone('default', 0);
      return performance.now() - started;
    });
    const cdp = await page.context().newCDPSession(page);
    console.log('case | longest task (ms) | total blocked time (ms) | longest task in thread time (ms) | click answered after (ms)');
    console.log(`the page's first tone (its audio context is made) | ${firstTone.toFixed(0)} | - | - | -`);
    for (const c of CASES.filter((x) => x.name.includes(only))) {
      await page.evaluate(() => {
        window.benchLong = 0;
        window.benchBlocked = 0;
        document.querySelectorAll('.ui-banner').forEach((b) => b.remove());
      });
      const events = c.events();
      const trace = await startMainThreadTrace(cdp);
      if (profileDir) await startProfile(cdp);
      for (let i = 0; i < events.length; i += 200) {
        await Promise.all(events.slice(i, i + 200).map((e) => control(backend, 'events/emit', { ...e, username: 'alice' })));
      }
      const sent = await page.evaluate(() => performance.now());
      await page.mouse.click(4, (await page.viewportSize()).height - 4);
      const clicked = await page.evaluate(() => window.benchClicked);
      // The work a case causes may go on after its events are sent (a huge event is still on
      // its way, drawing goes on in slices): it counts until the page has been quiet a while.
      await page.evaluate(async (quietMs) => {
        const until = performance.now() + 60000;
        while (performance.now() < until && performance.now() - Math.max(window.benchLastLong, window.benchClicked || 0) < quietMs) {
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      }, QUIET_MS);
      if (profileDir) await saveProfile(cdp, c.name);
      const threadLongest = await trace.longest();
      const { longest, blocked } = await page.evaluate(() => ({ longest: window.benchLong, blocked: window.benchBlocked }));
      console.log(`${c.name} | ${longest.toFixed(0)} | ${blocked.toFixed(0)} | ${threadLongest.toFixed(0)} | ${Math.max(0, clicked - sent).toFixed(0)}`);
    }
  } finally {
    await fakeT.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
