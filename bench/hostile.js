// Benchmark: the page under floods and huge events from the backend, in one Chromium run
// against the stand-in, with the member's agent conversation open. For each case it prints
// the longest task while the events arrive and the time from a click after the flood to its
// handler. Aim: no task over 100 ms in any case, the click answered within 200 ms.
//
//   node bench/hostile.js [--scale F] [--only TEXT]   (F < 1 shrinks the floods for a quick
//   look; --only runs the cases whose name holds TEXT)

import { setup } from '../tests/web/lib/harness.js';
import { control } from '../tests/web/lib/client-page.js';
import { openSignedIn } from '../tests/web/lib/real-page.js';

const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const scale = Number(arg('--scale')) || 1;
const only = arg('--only') || '';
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
  { name: `${n(10000)} message-created in the open conversation`, events: () => Array.from({ length: n(10000) }, (_, i) => ({ event: 'message-created', data: message(CID, i + 1, `第${i}条`) })) },
  { name: `${n(1000)} message-created in another conversation`, events: () => Array.from({ length: n(1000) }, (_, i) => ({ event: 'message-created', data: message(OTHER, i, `别处${i}`) })) },
  { name: `${n(10000)} system.alert`, events: () => Array.from({ length: n(10000) }, (_, i) => ({ event: 'system.alert', data: { id: `a${i}`, severity: 'warning', message: `告警 ${i}` } })) },
];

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
      window.benchLastLong = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          window.benchLong = Math.max(window.benchLong, e.duration);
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
    console.log('case | longest task (ms) | click answered after (ms)');
    console.log(`the page's first tone (its audio context is made) | ${firstTone.toFixed(0)} | -`);
    for (const c of CASES.filter((x) => x.name.includes(only))) {
      await page.evaluate(() => {
        window.benchLong = 0;
        document.querySelectorAll('.ui-banner').forEach((b) => b.remove());
      });
      const events = c.events();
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
      const longest = await page.evaluate(() => window.benchLong);
      console.log(`${c.name} | ${longest.toFixed(0)} | ${Math.max(0, clicked - sent).toFixed(0)}`);
    }
  } finally {
    await fakeT.cleanup();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
