// Benchmark, in one Chromium run against the stand-in backend:
//
// 1. The renderer against its libraries: about 100 KB of Markdown (code blocks included)
//    arriving as one part and its completion in the chat view, against the same text put
//    through marked, DOMPurify (default configuration) and highlight.js in a bare page of the
//    same browser and laid out. Prints the main-thread time of each (every task of the page,
//    the deferred slices and frame rendering included, up to the answer fully drawn and
//    highlighted) and the ratio. Aim: at most 1.3, no task over 50 ms.
// 2. Streaming that answer: it arrives in 2,000 `part-updated` deltas and is closed by its
//    completion, against the single render of 1. Prints the ratio stream / single, the longest
//    task from the first delta to the completed answer, and whether the streamed answer ends
//    identical to the single render; and the style and layout time of each. Aim: at most
//    1.5, no task over 50 ms. For scale it also prints the single render with every group of
//    the answer drawn: the single render lays out only the screen the list shows, where a
//    stream lays out each part as it comes on screen, which for 2,000 deltas a frame every 20
//    is more than a screen of answer a frame, so all of it.
// 3. The conversation list: the cost of one activity event (a conversation moved to the top)
//    with 5,000 conversations loaded against 100. Aim: at most 1.5.
//
// Each figure of 1 and 2 is the median of a few rounds, the answers drawn afresh each round,
// after one untimed round of a shorter answer in each page (compiled code, fonts, caches).
// One more round of 1 and 2, traced, gives their longest tasks in thread time, which a busy
// machine stretches less than the tasks' spans.
//
//   node bench/stream.js [--deltas N] [--rounds N] [--only stream|list]

import { setup } from '../tests/web/lib/harness.js';
import { openChatPage } from '../tests/web/lib/chat-page.js';
import { control, login } from '../tests/web/lib/client-page.js';
import { signedIn } from '../tests/web/lib/conversations-page.js';
import { startMainThreadTrace } from './lib/main-thread-trace.js';

const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : undefined);
const deltas = Number(arg('--deltas')) || 2000;
const rounds = Number(arg('--rounds')) || 3;
const only = arg('--only') || null;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The round whose main-thread time is the median.
function medianRound(rounds) {
  const ms = median(rounds.map((r) => r.ms));
  return rounds.find((r) => r.ms === ms);
}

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
// animation-frame callbacks that apply deferred rendering), as the browser counts it; and the
// parts of it spent on style and on layout.
async function mainThreadMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const ms = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { task: ms('TaskDuration'), style: ms('RecalcStyleDuration'), layout: ms('LayoutDuration') };
}

// Starts collecting the page's long tasks (over 50 ms) into window.longest.
function watchLongTasks() {
  window.longest = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
  }).observe({ type: 'longtask', buffered: false });
}

// Runs `fn` in the page with the browser's tracing on and answers the longest task of the
// page's main thread in thread time.
async function longestThreadTask(page, cdp, fn, arg) {
  const trace = await startMainThreadTrace(cdp);
  await page.evaluate(fn, arg);
  return trace.longest();
}

// Runs `fn` in the page and answers the main-thread time it took, the longest task seen and
// what `fn` answered.
async function phase(page, cdp, fn, arg) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  await page.evaluate(() => {
    window.longest = 0;
  });
  const t0 = await mainThreadMs(cdp);
  const checks = await page.evaluate(fn, arg);
  const t1 = await mainThreadMs(cdp);
  return { ms: t1.task - t0.task, style: t1.style - t0.style, layout: t1.layout - t0.layout, longest: await page.evaluate(() => window.longest), checks };
}

// The same text through the libraries alone, in a bare page: no style sheets, no chat view.
async function baselineBench(backend, context, text) {
  const page = await context.newPage();
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<script src="/js/marked.min.js"></script><script src="/js/purify.min.js"></script><script src="/js/highlight.min.js"></script>
</head><body></body></html>`;
  await page.route(`${backend.url}/__bench/bare.html`, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  await page.goto(`${backend.url}/__bench/bare.html`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.evaluate(watchLongTasks);
  const results = [];
  for (let i = -1; i < rounds; i++) {
    const result = (
      await phase(page, cdp, async (text) => {
        document.body.replaceChildren();
        const box = document.createElement('div');
        document.body.appendChild(box);
        box.innerHTML = window.DOMPurify.sanitize(window.marked.parse(text, { gfm: true, breaks: true }));
        for (const code of box.querySelectorAll('pre code')) window.hljs.highlightElement(code);
        void box.offsetHeight;
        await new Promise((r) => requestAnimationFrame(() => r()));
        await new Promise((r) => requestAnimationFrame(() => r()));
      }, i < 0 ? text.slice(0, 10000) : text)
    );
    if (i >= 0) results.push(result);
  }
  await page.close();
  return { ms: median(results.map((r) => r.ms)), longest: Math.max(...results.map((r) => r.longest)) };
}

// The answer arriving as one part, then its completion (run in the page).
async function singleRender({ text, one }) {
  const { part, done, settled } = window.bench;
  window.cv.sse.emit('part-updated', part(one, text));
  window.cv.sse.emit('message-completed', done(one, text));
  await settled();
}

// The answer arriving in `n` deltas, then its completion; answers whether it ends as the
// single render `one` did (run in the page).
async function streamedRender({ text, n, one, many }) {
  const { part, done, frame, settled } = window.bench;
  for (let i = 1; i <= n; i++) {
    window.cv.sse.emit('part-updated', part(many, text.slice(0, Math.round((text.length * i) / n))));
    // Deltas arrive spread over time; the page paints between some of them.
    if (i % 20 === 0) await frame();
  }
  window.cv.sse.emit('message-completed', done(many, text));
  await settled();
  const html = (id) => document.getElementById(`msg-${id}m`).querySelector('.message-body > .text-part').innerHTML;
  return { same: html(one) === html(many) };
}

async function streamBench(backend, page) {
  const { accessToken, user } = await login(backend, 'alice', 'alice1234');
  await control(backend, 'conversations', { record: { id: 'ses_bench_stream', kind: 'ai', ownerID: user.id }, items: [] });
  await openChatPage(page, backend, { token: accessToken, me: user.id });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.evaluate(watchLongTasks);
  await page.evaluate(async () => {
    window.view = window.cv.makeView();
    const sid = 'ses_bench_stream';
    window.bench = {
      part: (id, t) => ({ id, messageID: id + 'm', sessionID: sid, type: 'text', isFinishMessage: true, text: t }),
      done: (id, text) => ({ message: { id: id + 'm', sessionID: sid, role: 'assistant', finish: 'stop', parts: [window.bench.part(id, text)] } }),
      frame: () => new Promise((r) => requestAnimationFrame(() => r())),
      // Until the answer is drawn and highlighted, deferred slices included.
      settled: async () => {
        const { frame } = window.bench;
        void window.view.listEl.offsetHeight;
        await frame();
        await window.view.render.whenIdle?.();
        await frame();
        await frame();
      },
    };
  });
  const text = answer();

  await page.evaluate(async (text) => {
    const { part, done, settled } = window.bench;
    await window.view.open(await window.cv.conversation('ses_bench_stream'));
    window.cv.sse.emit('part-updated', part('warm', text));
    window.cv.sse.emit('message-completed', done('warm', text));
    await settled();
  }, text.slice(0, 10000));

  const singles = [];
  const streams = [];
  for (let round = 0; round < rounds; round++) {
    await page.evaluate(async () => window.view.open(await window.cv.conversation('ses_bench_stream')));
    // Fresh ids every round: the view ignores a message it has completed before.
    const one = `one${round}`;
    const many = `many${round}`;
    const single = await phase(page, cdp, singleRender, { text, one });
    const streamed = await phase(page, cdp, streamedRender, { text, n: deltas, one, many });
    singles.push(single);
    streams.push(streamed);
  }
  // The single render again with every group of the answer drawn. The single render draws
  // only what the list shows (the groups off screen are left unlaid-out), where a stream
  // draws each part as it comes on screen: of an answer that grows by more than a screen a
  // frame, all of it. This round gives the cost of drawing all of the answer once.
  const wholes = [];
  for (let round = 0; round < rounds; round++) {
    await page.evaluate(async () => {
      await window.view.open(await window.cv.conversation('ses_bench_stream'));
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('.markdown-body.text-part > .md-blocks { content-visibility: visible !important; }');
      document.adoptedStyleSheets = [sheet];
    });
    wholes.push(await phase(page, cdp, singleRender, { text, one: `whole${round}` }));
    await page.evaluate(() => {
      document.adoptedStyleSheets = [];
    });
  }
  // One more round, traced, for the longest tasks in thread time.
  await page.evaluate(async () => window.view.open(await window.cv.conversation('ses_bench_stream')));
  const threadSingle = await longestThreadTask(page, cdp, singleRender, { text, one: 'traced-one' });
  const threadStream = await longestThreadTask(page, cdp, streamedRender, { text, n: deltas, one: 'traced-one', many: 'traced-many' });
  return {
    single: median(singles.map((r) => r.ms)),
    streamed: median(streams.map((r) => r.ms)),
    singleRound: medianRound(singles),
    streamRound: medianRound(streams),
    whole: median(wholes.map((r) => r.ms)),
    wholeRound: medianRound(wholes),
    longSingle: Math.max(...singles.map((r) => r.longest)),
    longStream: Math.max(...streams.map((r) => r.longest)),
    same: streams.every((r) => r.checks.same),
    threadSingle,
    threadStream,
    text,
  };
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
    // The conversations loaded (the list draws only those in view): the last 40 move up.
    const { handleConversationActivity, knownConversations } = await import('/js/conversation-list.js');
    const loaded = knownConversations().length;
    const ids = knownConversations()
      .slice(-40)
      .map((c) => c.id);
    const times = [];
    // The list applies activity in the next animation frame: the time counted is the event's
    // handling plus, in that frame, the move and the list's layout after it (a frame callback
    // queued after the list's own runs once the move is made, and reads the frame's start).
    for (const id of ids) {
      const t0 = performance.now();
      handleConversationActivity({ id: 'm', sessionID: id, role: 'user' });
      const handled = performance.now() - t0;
      const inFrame = await new Promise((resolve) =>
        requestAnimationFrame((frameStart) => {
          void document.getElementById('conversation-list').offsetHeight;
          resolve(performance.now() - Math.max(frameStart, t0 + handled));
        }),
      );
      times.push(handled + inFrame);
    }
    times.sort((a, b) => a - b);
    return { loaded, median: times[Math.floor(times.length / 2)] };
  });
}

async function main() {
  const long = (ms) => (ms ? ms.toFixed(1) + ' ms' : 'none');
  if (only !== 'list') {
    const holder = { after: (fn) => (holder.cleanup = fn) };
    const one = await setup(holder);
    try {
      const s = await streamBench(one.backend, one.page);
      const base = await baselineBench(one.backend, one.page.context(), s.text);
      console.log(`single render: ${s.single.toFixed(1)} ms of main-thread time, libraries alone in a bare page ${base.ms.toFixed(1)} ms, ratio ${(s.single / base.ms).toFixed(2)} (aim <= 1.3)`);
      console.log(`stream: ${deltas} deltas ${s.streamed.toFixed(1)} ms, ratio to the single render ${(s.streamed / s.single).toFixed(2)} (aim <= 1.5)`);
      // Style and layout are the page's own work, apart from the libraries' script.
      const parts = (r) => `style ${r.style.toFixed(0)} ms, layout ${r.layout.toFixed(0)} ms`;
      console.log(`of which: streaming ${parts(s.streamRound)}; single render ${parts(s.singleRound)}`);
      console.log(`single render with every group drawn (all of the answer laid out, as a stream draws it): ${s.whole.toFixed(1)} ms, ${parts(s.wholeRound)}; stream / that ${(s.streamed / s.whole).toFixed(2)}`);
      console.log(`longest task over 50 ms: single render ${long(s.longSingle)}, streaming ${long(s.longStream)}, libraries alone ${long(base.longest)} (aim: none in the renderer)`);
      console.log(`longest task in thread time (waits for a processor left out): single render ${s.threadSingle.toFixed(1)} ms, streaming ${s.threadStream.toFixed(1)} ms (aim: under 50)`);
      console.log(`final answer identical to the single render: ${s.same ? 'yes' : 'NO'}`);
    } finally {
      await holder.cleanup();
    }
  }
  if (only === 'stream') return;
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
  console.log(`list activity: ${large.loaded} loaded ${large.median.toFixed(2)} ms, ${small.loaded} loaded ${small.median.toFixed(2)} ms, ratio ${(large.median / small.median).toFixed(2)} (aim <= 1.5)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
