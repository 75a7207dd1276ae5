// A streamed text part is drawn a block at a time, long texts in slices between frames; once
// the drawing has caught up it must show exactly what one render of the same text shows, for
// every kind of Markdown whose blocks interact and for updates that rewrite earlier text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { textOfSize } from './lib/texts.js';

// A long answer: headings, paragraphs, lists, code blocks with and without a language, tables.
function longAnswer(size) {
  return textOfSize(size, (i) => [
    `## 第 ${i + 1} 节`, '', `说明 ${i}，含 **要点**、\`code\` 与 [链接](https://example.com/${i})。`, '', '- 检查', '  - 细节', '- 运行', '',
    i % 3 ? '```js' : '```', `function step${i}(x) {`, '  return x * 2;', '}', '```', '',
    ...(i % 4 === 0 ? ['| 项 | 值 |', '| --- | --- |', `| ${i} | ${i * 2} |`, ''] : []),
  ]);
}

// Every prefix a stream of `n` deltas would bring, cut at uneven places.
function prefixes(text, n) {
  const out = [];
  for (let i = 1; i <= n; i++) out.push(text.slice(0, Math.round((text.length * i * i) / (n * n))));
  return out;
}
// Every line boundary and every few characters: fences and table rows cut in their middle.
function everyStep(text, step = 3) {
  const out = [];
  for (let i = 1; i <= text.length; i += step) out.push(text.slice(0, i));
  out.push(text);
  return out;
}

const FENCES = 'Intro line\n\n```js\nconst a = 1;\n\nconst b = `x`;\n```\n\nAfter **bold** text.\n\n```\nplain, detected\n```\n\n~~~python\nprint(1)\n~~~\nend';
const TABLES = '| a | b |\n| - | :-: |\n| 1 | **2** |\n| 3 | 4 |\ntext right after\n\n| c |\n| --- |\n| 5 |';
const LISTS = '- one\n- two\n  - nested\n    1. deep\n\n1. first\n2. second\n\n   continued\n\n- loose\n\n- list\n\n> quote\n> - in quote\n\nSetext\n===\n\npara\n---\n';
const HTML = 'before\n\n<div class="x">\n\ninside **md**\n\n</div>\n\n<b>open bold\n\nnext para</b> end\n\n<details><summary>s</summary>\n\nhidden\n\n</details>\n\nafter <i>inline</i>';
const REFLINKS = 'see [x][ref] and [y] here\n\nmore text\n\n[ref]: https://example.com/a "T"\n\nlast [y]\n\n[y]: /workspace/files/y.pdf';

const cases = [
  { name: 'code fences opened and closed across deltas', steps: everyStep(FENCES) },
  { name: 'tables', steps: everyStep(TABLES, 2) },
  { name: 'lists, quotes and setext headings', steps: everyStep(LISTS, 2) },
  { name: 'HTML blocks and inline tags that span blocks', steps: everyStep(HTML, 2) },
  { name: 'reference links defined after their use', steps: everyStep(REFLINKS, 2) },
  {
    name: 'a delta that rewrites earlier text',
    steps: [
      '# Draft\n\nfirst para\n\n```js\nlet a',
      '# Draft\n\nfirst para\n\n```js\nlet a = 1;\n```\n\nsecond',
      '# Final\n\nfirst para\n\n```js\nlet a = 1;\n```\n\nsecond para\n\nthird',
      '# Final\n\nfirst para\n\n```js\nlet a = 2;\n```\n\nsecond para\n\nthird',
      '# Final\n\nfirst',
      '# Final\n\nfirst para\n\n- a\n- b\n\nthe end',
    ],
  },
  { name: 'a long answer streamed', steps: prefixes(longAnswer(60000), 40) },
  { name: 'a long answer at once, then one more delta', steps: [longAnswer(80000), longAnswer(80000) + '\n\n**done**'] },
  {
    name: 'a long answer rewritten in its middle, then cut short: the groups after the change go',
    // Checked once all of it is drawn (the fourth step), and at the end.
    steps: [
      ...[1000, 5000, 20000, 30000].map((n) => longAnswer(30000).slice(0, n)),
      longAnswer(30000).replace('## 第 75 节', '## 第七十五节'),
      longAnswer(30000).slice(0, 9000),
      longAnswer(30000).slice(0, 9000) + '\n\n结尾',
    ],
  },
  {
    name: 'a long answer cut back into one of its first groups: that group ends the answer',
    steps: [...prefixes(longAnswer(20000), 20), longAnswer(20000).slice(0, 6000)],
  },
  {
    // Its last block takes long to draw: it is drawn again less often, and still ends right.
    name: 'one paragraph growing to 60,000 characters',
    steps: prefixes(textOfSize(60000, (i) => [`第${i}句说明 **要点** 与 \`代码\`，`]).replace(/\n+/g, ''), 60),
  },
  { name: 'a suggestion marker after the text', steps: ['answer **x**', 'answer **x** done<|sugg', 'answer **x** done<|suggestion|>{"items":["a"]}'] },
];

test('streamed text ends identical to a single render of the same text', async (t) => {
  const { backend, page } = await setup(t);
  await openChatPage(page, backend);
  await page.evaluate(async () => {
    window.R = new (await import('/js/render.js')).Render();
    window.ST = (await import('/js/im/im-stream-text.js')).StreamingText;
    window.stage = document.createElement('div');
    document.body.appendChild(window.stage);
  });
  for (const c of cases) {
    const mismatches = await page.evaluate(async (steps) => {
      const single = async (text) => {
        const node = window.R.renderPart({ id: 'p', type: 'text', text });
        window.stage.appendChild(node);
        await window.R.whenIdle();
        node.remove();
        return node.innerHTML;
      };
      const stream = new window.ST(window.R, { id: 'p', type: 'text', text: steps[0] });
      window.stage.appendChild(stream.node);
      const out = [];
      for (let i = 0; i < steps.length; i++) {
        if (i > 0) stream.update(steps[i]);
        // Checked at a few points on the way and at the end, once the drawing caught up.
        if (i === steps.length - 1 || i % 7 === 3) {
          await window.R.whenIdle();
          const want = await single(steps[i]);
          if (stream.node.innerHTML !== want) out.push({ step: i, text: steps[i].slice(-80), got: stream.node.innerHTML.slice(-300), want: want.slice(-300) });
        }
      }
      stream.node.remove();
      return out.slice(0, 2);
    }, c.steps);
    assert.deepEqual(mismatches, [], c.name);
  }
});

// Groups of finished blocks off screen are not laid out, except the last one, which a single
// render and a stream both leave laid out: an answer that is cut back has a new last group.
test('only the groups another group follows are left unlaid-out off screen', async (t) => {
  const { backend, page } = await setup(t);
  await openChatPage(page, backend);
  const text = longAnswer(20000);
  const layouts = await page.evaluate(
    async ({ text, steps, cut }) => {
      const R = new (await import('/js/render.js')).Render();
      const ST = (await import('/js/im/im-stream-text.js')).StreamingText;
      const visibility = (node) => [...node.children].filter((n) => n.matches('.md-blocks')).map((n) => getComputedStyle(n).contentVisibility);
      const out = {};
      const single = R.renderPart({ id: 'p', type: 'text', text });
      document.body.appendChild(single);
      await R.whenIdle();
      out.single = visibility(single);
      const stream = new ST(R, { id: 'p', type: 'text', text: steps[0] });
      document.body.appendChild(stream.node);
      for (const step of steps) stream.update(step);
      await R.whenIdle();
      out.streamed = visibility(stream.node);
      stream.update(cut);
      await R.whenIdle();
      out.cut = visibility(stream.node);
      return out;
    },
    { text, steps: prefixes(text, 20), cut: text.slice(0, 6000) },
  );
  for (const [name, seen] of Object.entries(layouts)) {
    assert.ok(seen.length >= 2, `${name}: several groups`);
    assert.deepEqual(seen, [...seen.slice(0, -1).map(() => 'auto'), 'visible'], name);
  }
});

// A group of finished blocks goes into the page with its blocks: an empty group at the end of
// an answer is on screen while the list is kept at its bottom, so the page would lay out all
// that later fills it instead of leaving it unlaid-out once another group follows it.
test('a group of finished blocks is never in the page without its blocks', async (t) => {
  const { backend, page } = await setup(t);
  await openChatPage(page, backend);
  const text = longAnswer(60000);
  const runs = [
    { name: 'a long answer at once', steps: [text] },
    { name: 'a long answer streamed', steps: prefixes(text, 30) },
    { name: 'a long answer cut back, then growing again', steps: [text, text.slice(0, 9000), text.slice(0, 30000)] },
  ];
  for (const run of runs) {
    const empty = await page.evaluate(async (steps) => {
      const R = new (await import('/js/render.js')).Render();
      const ST = (await import('/js/im/im-stream-text.js')).StreamingText;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const stream = new ST(R, { id: 'p', type: 'text', text: steps[0] });
      document.body.appendChild(stream.node);
      let seen = 0;
      const check = () => {
        for (const g of stream.node.querySelectorAll(':scope > .md-blocks')) if (!g.firstChild) seen += 1;
      };
      // Checked after every task that changed the part and at every frame.
      const watch = new MutationObserver(check);
      watch.observe(stream.node, { childList: true, subtree: true });
      let drawing = true;
      const frames = (async () => {
        while (drawing) {
          check();
          await frame();
        }
      })();
      for (const step of steps.slice(1)) {
        await frame();
        stream.update(step);
      }
      await R.whenIdle();
      drawing = false;
      await frames;
      watch.disconnect();
      const groups = stream.node.querySelectorAll(':scope > .md-blocks').length;
      stream.node.remove();
      return { seen, groups };
    }, run.steps);
    assert.ok(empty.groups >= 2, `${run.name}: several groups`);
    assert.equal(empty.seen, 0, `${run.name}: empty groups seen`);
  }
});
