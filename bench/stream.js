// Benchmark, in one Chromium run against the stand-in backend:
//
// 1. Streaming an answer: about 100 KB of Markdown (code blocks included) arrives in 2,000
//    `part-updated` deltas and is closed by its completion, against the same final text
//    rendered once. Prints the main-thread time of each (every task of the page, the deferred
//    frame rendering included), the ratio stream / single, the longest task, and whether the
//    streamed answer ends identical to the single render. Aim: at most 1.5, no task over 50 ms.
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

// Main-thread time of the page in ms: every task (script, style, layout, paint, and the
// animation-frame callbacks that apply deferred rendering), as the browser counts it.
async function mainThreadMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000;
}

async function streamBench(backend, page) {
  const { accessToken, user } = await login(backend, 'alice', 'alice1234');
  await control(backend, 'conversations', { record: { id: 'ses_bench_stream', kind: 'ai', ownerID: user.id }, items: [] });
  await openChatPage(page, backend, { token: accessToken, me: user.id });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.evaluate(async () => {
    window.view = window.cv.makeView();
    await window.view.open(await window.cv.conversation('ses_bench_stream'));
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
    }).observe({ type: 'longtask', buffered: false });
    const sid = 'ses_bench_stream';
    window.bench = {
      part: (id, t) => ({ id, messageID: id + 'm', sessionID: sid, type: 'text', isFinishMessage: true, text: t }),
      done: (id, text) => ({ message: { id: id + 'm', sessionID: sid, role: 'assistant', finish: 'stop', parts: [window.bench.part(id, text)] } }),
      frame: () => new Promise((r) => requestAnimationFrame(() => r())),
    };
  });
  const text = answer();

  const phase = async (fn, arg) => {
    await page.evaluate(() => window.bench.frame());
    await page.evaluate(() => { window.longest = 0; });
    const t0 = await mainThreadMs(cdp);
    const checks = await page.evaluate(fn, arg);
    const ms = (await mainThreadMs(cdp)) - t0;
    return { ms, longest: await page.evaluate(() => window.longest), checks };
  };

  const single = await phase(async (text) => {
    const { part, done, frame } = window.bench;
    window.cv.sse.emit('part-updated', part('one', text));
    window.cv.sse.emit('message-completed', done('one', text));
    void window.view.listEl.offsetHeight;
    await frame();
    await frame();
  }, text);

  const streamed = await phase(async ({ text, n }) => {
    const { part, done, frame } = window.bench;
    for (let i = 1; i <= n; i++) {
      window.cv.sse.emit('part-updated', part('many', text.slice(0, Math.round((text.length * i) / n))));
      // Deltas arrive spread over time; the page paints between some of them.
      if (i % 20 === 0) await frame();
    }
    window.cv.sse.emit('message-completed', done('many', text));
    void window.view.listEl.offsetHeight;
    await frame();
    await frame();
    const html = (id) => document.getElementById(`msg-${id}m`).querySelector('.message-body > .text-part').innerHTML;
    return { same: html('one') === html('many') };
  }, { text, n: deltas });

  return { single: single.ms, streamed: streamed.ms, longSingle: single.longest, longStream: streamed.longest, same: streamed.checks.same };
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
    console.log(`stream: ${deltas} deltas ${s.streamed.toFixed(1)} ms, single render ${s.single.toFixed(1)} ms of main-thread time, ratio ${(s.streamed / s.single).toFixed(2)} (aim <= 1.5)`);
    console.log(`longest task over 50 ms: streaming ${s.longStream ? s.longStream.toFixed(1) + ' ms' : 'none'}, single ${s.longSingle ? s.longSingle.toFixed(1) + ' ms' : 'none'} (aim: none while streaming)`);
    console.log(`final answer identical to the single render: ${s.same ? 'yes' : 'NO'}`);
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
