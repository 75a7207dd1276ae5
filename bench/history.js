// Benchmark: opening a long and a short agent conversation in the chat view, in one Chromium
// run against the stand-in backend. For each it prints the time from `open` to the last
// visible row (history rendered and scrolled to the bottom) and the longest task seen while
// it opened, then the ratio long / short. Aim: at most 1.5, with no task over 50 ms.
//
//   node bench/history.js [--rounds N]

import { setup } from '../tests/web/lib/harness.js';
import { openChatPage } from '../tests/web/lib/chat-page.js';
import { control, login } from '../tests/web/lib/client-page.js';

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 7;
const LONG = 5000;
const SHORT = 50;

// Turns of five messages each: the member's question, three tool steps, the answer.
function history(cid, count) {
  const items = [];
  const t0 = Date.now() - count * 60000;
  for (let n = 0; n < count; n++) {
    const id = `msg_${String(n).padStart(7, '0')}`;
    const k = n % 5;
    const base = { id, sessionID: cid, time: { created: t0 + n * 60000 } };
    if (k === 0) {
      items.push({ ...base, role: 'user', senderID: 'u-alice', source: { channel: 'web' }, parts: [{ id: id + 'p', type: 'text', text: `问题 ${n}` }] });
    } else if (k < 4) {
      items.push({ ...base, role: 'assistant', finish: 'tool-calls', parts: [
        { id: id + 'r', type: 'reasoning', text: 'thinking', time: { start: 1, end: 2 } },
        { id: id + 't', type: 'tool', tool: 'read_file', state: { status: 'completed', input: { path: 'a.md' }, output: 'x'.repeat(2000) } },
      ] });
    } else {
      items.push({ ...base, role: 'assistant', finish: 'stop', tokens: { total: 1000 + n }, parts: [
        { id: id + 'a', type: 'text', isFinishMessage: true, text: `## 回答 ${n}\n\n- 一\n- 二\n\n\`\`\`js\nconst n = ${n};\n\`\`\`\n\n| a | b |\n| - | - |\n| 1 | 2 |` },
      ] });
    }
  }
  return items;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const fakeT = { after: (fn) => (fakeT.cleanup = fn) };
  const { backend, page } = await setup(fakeT);
  try {
    const { accessToken, user } = await login(backend, 'alice', 'alice1234');
    for (const [id, count] of [['ses_bench_long', LONG], ['ses_bench_short', SHORT]]) {
      await control(backend, 'conversations', { record: { id, kind: 'ai', ownerID: user.id }, items: history(id, count) });
    }
    await openChatPage(page, backend, { token: accessToken, me: user.id });
    await page.evaluate(() => {
      window.view = window.cv.makeView();
      window.benchLong = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.benchLong = Math.max(window.benchLong, e.duration);
      }).observe({ type: 'longtask', buffered: false });
    });

    const measure = (id) =>
      page.evaluate(async (id) => {
        const conv = await window.cv.conversation(id);
        window.benchLong = 0;
        // A chain of zero-delay timers: its largest lateness is the longest task that ran.
        let probing = true;
        let probeMax = 0;
        let last = performance.now();
        const probe = () => {
          const now = performance.now();
          probeMax = Math.max(probeMax, now - last);
          last = now;
          if (probing) setTimeout(probe, 0);
        };
        setTimeout(probe, 0);
        const start = performance.now();
        await window.view.open(conv);
        await new Promise((resolve) => {
          const check = () =>
            window.view._batchRafId === null && window.view._historyDoneRafId === null ? resolve() : requestAnimationFrame(check);
          check();
        });
        const elapsed = performance.now() - start;
        probing = false;
        await new Promise((r) => setTimeout(r, 60));
        const rows = window.view.listEl.querySelectorAll('.im-message-row').length;
        return { elapsed, longest: Math.max(window.benchLong, probeMax), rows };
      }, id);

    const results = { long: [], short: [] };
    await measure('ses_bench_short'); // warm-up: caches, fonts, compiled code
    await measure('ses_bench_long');
    for (let i = 0; i < rounds; i++) {
      results.long.push(await measure('ses_bench_long'));
      results.short.push(await measure('ses_bench_short'));
    }
    const report = (name, list, count) => {
      const t = median(list.map((r) => r.elapsed));
      const longest = Math.max(...list.map((r) => r.longest));
      console.log(`${name}: ${count} messages, ${list[0].rows} rows shown, last visible row after ${t.toFixed(1)} ms (median of ${list.length}), longest task ${longest.toFixed(1)} ms`);
      return { t, longest };
    };
    const long = report('long ', results.long, LONG);
    const short = report('short', results.short, SHORT);
    console.log(`ratio long/short: ${(long.t / short.t).toFixed(2)} (aim ≤ 1.5); longest task ${Math.max(long.longest, short.longest).toFixed(1)} ms (aim ≤ 50)`);
  } finally {
    await fakeT.cleanup?.();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
