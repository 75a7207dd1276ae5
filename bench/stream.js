// Benchmark, in one Chromium run against the stand-in backend:
//
// 1. Streaming an answer: about 100 KB of Markdown (code blocks included) arrives in 2,000
//    `part-updated` deltas and is closed by its completion, against the same final text
//    rendered once. Prints the main-thread time of each (script plus the layout it forces),
//    the ratio stream / single and the longest task. Aim: at most 1.5, no task over 50 ms.
// 2. The conversation list: the cost of one activity event (a conversation moved to the top)
//    with 5,000 conversations loaded against 100. Aim: at most 2.
//
//   node bench/stream.js [--deltas N]

import { setup } from '../tests/web/lib/harness.js';
import { openChatPage } from '../tests/web/lib/chat-page.js';
import { control, login } from '../tests/web/lib/client-page.js';
import { signedIn } from '../tests/web/lib/conversations-page.js';

const deltas = Number(process.argv[process.argv.indexOf('--deltas') + 1]) || 2000;

function answer() {
  const out = [];
  for (let i = 0; out.join('\n').length < 100 * 1024; i++) {
    out.push(`## 第 ${i + 1} 节`, '', `这一节说明第 ${i + 1} 个步骤，包含 **要点** 与 \`代码\`。`, '', '- 检查输入', '- 运行脚本', '');
    out.push('```js', `function step${i}(x) {`, '  const y = x * 2;', '  return y + 1;', '}', '```', '');
    if (i % 4 === 0) out.push('| 项 | 值 |', '| --- | --- |', `| ${i} | ${i * 2} |`, '');
  }
  return out.join('\n');
}

async function streamBench(backend, page) {
  const { accessToken, user } = await login(backend, 'alice', 'alice1234');
  await control(backend, 'conversations', { record: { id: 'ses_bench_stream', kind: 'ai', ownerID: user.id }, items: [] });
  await openChatPage(page, backend, { token: accessToken, me: user.id });
  return page.evaluate(
    async ({ text, n }) => {
      const view = window.cv.makeView();
      await view.open(await window.cv.conversation('ses_bench_stream'));
      let longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
      }).observe({ type: 'longtask', buffered: false });
      const sid = 'ses_bench_stream';
      const part = (id, t) => ({ id, messageID: id + 'm', sessionID: sid, type: 'text', isFinishMessage: true, text: t });
      const done = (id) => ({ message: { id: id + 'm', sessionID: sid, role: 'assistant', finish: 'stop', parts: [] } });
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const timed = (fn) => {
        const t0 = performance.now();
        fn();
        void view.listEl.offsetHeight;
        return performance.now() - t0;
      };

      let single = 0;
      single += timed(() => window.cv.sse.emit('part-updated', part('one', text)));
      single += timed(() => window.cv.sse.emit('message-completed', done('one')));
      await frame();
      const longSingle = longest;
      longest = 0;

      let streamed = 0;
      for (let i = 1; i <= n; i++) {
        const slice = text.slice(0, Math.round((text.length * i) / n));
        streamed += timed(() => window.cv.sse.emit('part-updated', part('many', slice)));
        // Deltas arrive spread over time; let the page paint between some of them.
        if (i % 20 === 0) await frame();
      }
      streamed += timed(() => window.cv.sse.emit('message-completed', done('many')));
      await frame();
      return { single, streamed, longSingle, longStream: longest };
    },
    { text: answer(), n: deltas },
  );
}

async function listBench(backend, page, count) {
  await control(backend, 'agent/seed', { username: 'dave', count });
  await signedIn(page, backend, 'dave', 'dave1234');
  // Load every page of every group.
  await page.evaluate(async () => {
    const idle = (ms = 20) => new Promise((r) => setTimeout(r, ms));
    for (const header of document.querySelectorAll('.conversation-group-header.collapsed')) {
      header.click();
      await idle(500);
    }
    for (let rounds = 0; rounds < 5000; rounds++) {
      await idle();
      const buttons = [...document.querySelectorAll('.conversation-load-more')];
      if (buttons.some((b) => b.disabled)) continue;
      const btn = buttons.find((b) => b.offsetParent !== null);
      if (!btn) break;
      btn.click();
    }
  });
  return page.evaluate(async () => {
    const items = document.querySelectorAll('.conversation-item');
    const { handleConversationActivity } = await import('/js/conversation-list.js');
    const ids = [...items].slice(-40).map((i) => i.dataset.conversationId);
    const times = [];
    for (const id of ids) {
      const t0 = performance.now();
      await handleConversationActivity({ id: 'm', sessionID: id, role: 'user' });
      void document.getElementById('conversation-list').offsetHeight;
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { loaded: items.length, median: times[Math.floor(times.length / 2)] };
  });
}

async function main() {
  const holder = { after: (fn) => (holder.cleanup = fn) };
  const one = await setup(holder);
  try {
    const s = await streamBench(one.backend, one.page);
    console.log(`stream: ${deltas} deltas ${s.streamed.toFixed(1)} ms, single render ${s.single.toFixed(1)} ms, ratio ${(s.streamed / s.single).toFixed(2)} (aim <= 1.5)`);
    console.log(`longest task: streaming ${s.longStream.toFixed(1)} ms, single ${s.longSingle.toFixed(1)} ms (aim <= 50)`);
  } finally {
    await holder.cleanup();
  }
  const results = [];
  for (const count of [100, 5000]) {
    const h = { after: (fn) => (h.cleanup = fn) };
    const { backend, page } = await setup(h);
    try {
      results.push(await listBench(backend, page, count));
    } finally {
      await h.cleanup();
    }
  }
  const [small, large] = results;
  console.log(`list activity: ${large.loaded} loaded ${large.median.toFixed(2)} ms, ${small.loaded} loaded ${small.median.toFixed(2)} ms, ratio ${(large.median / small.median).toFixed(2)} (aim <= 2)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
