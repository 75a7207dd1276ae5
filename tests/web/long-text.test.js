// Very long texts in the chat view: past the long-text limit an answer part or a member message
// shows its beginning with a "显示全部" button; pressing it shows the whole text, drawn in slices,
// ending as the single render of the whole text would. A streamed answer that grows past the
// limit keeps what it has drawn until the member asks for all. Under the limit nothing changes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { login, until } from './lib/client-page.js';
import { textOfSize } from './lib/texts.js';

const CID = 'ses_demo_quick_start';
const LIMIT = 512 * 1024;

// Markdown of about `size` characters: headings, paragraphs, lists and code blocks.
function markdown(size, tag = '') {
  return textOfSize(size, (i) => [
    `## ${tag}第 ${i + 1} 节`, '', `这一节说明第 ${i + 1} 个步骤，包含 **要点** 与 \`代码\`。`, '', '- 检查输入', '- 运行脚本', '',
    ...(i % 3 === 0 ? ['```js', `function step${i}(x) {`, '  return x * 2;', '}', '```', ''] : []),
  ]);
}

const answer = (text, messageID = 'msg_long_answer') => ({ id: 'prt_long', messageID, sessionID: CID, type: 'text', isFinishMessage: true, text });
const member = (text) => ({
  message: { id: 'msg_long_member', sessionID: CID, conversationID: CID, role: 'user', time: { created: Date.now() }, source: { channel: 'wecom', displayName: '成员' } },
  text,
});

const PART = '[data-part-id="prt_long"]';
const ROW = '#msg-msg_long_member .im-bubble > .markdown-body';

const BIG = markdown(600 * 1024);
const UNDER = markdown(LIMIT - 20000);
// Deltas of a streamed answer: under the limit, then past it and growing on.
const STREAMED = [markdown(300 * 1024, 'A'), markdown(480 * 1024, 'A')];
const STREAMED_PAST = [markdown(530 * 1024, 'A'), markdown(700 * 1024, 'A')];

const cases = [
  {
    name: 'an answer part of 600 KB',
    selector: PART,
    events: [['part-updated', answer(BIG)]],
    cut: { plain: LIMIT },
    whole: BIG,
    form: 'answer',
  },
  {
    name: 'a member message of 600 KB',
    selector: ROW,
    events: [['message-created', member(BIG)]],
    cut: { plain: LIMIT },
    whole: BIG,
    form: 'plain',
  },
  {
    name: 'an answer part streamed past the limit keeps what it drew',
    selector: PART,
    events: [
      ...[...STREAMED, ...STREAMED_PAST].map((t) => ['part-updated', answer(t)]),
      // The answer's completion keeps the element as it stands.
      ['message-completed', { message: { id: 'msg_long_answer', sessionID: CID, role: 'assistant', finish: 'stop', parts: [answer(STREAMED_PAST[1])] } }],
    ],
    cut: { drawn: STREAMED[1] },
    whole: STREAMED_PAST[1],
    form: 'answer',
    copy: '#msg-msg_long_answer .message-copy-btn',
  },
  {
    name: 'an answer part under the limit',
    selector: PART,
    events: [['part-updated', answer(UNDER, 'msg_long_under')]],
    whole: UNDER,
    form: 'answer',
  },
  {
    name: 'a member message under the limit',
    selector: ROW,
    events: [['message-created', member(UNDER)]],
    whole: UNDER,
    form: 'markdown',
  },
];

test('very long texts show their beginning, and all of it on demand', async (t) => {
  const ctx = await setup(t);
  const { accessToken, user } = await login(ctx.backend, 'alice', 'alice1234');
  const { page } = ctx;
  await openChatPage(page, ctx.backend, { token: accessToken, me: user.id });
  await page.evaluate(() => {
    // What the element of `selector` shows once the drawing is done.
    window.shown = async (selector) => {
      for (let i = 0; i < 3; i++) {
        await window.view.render.whenIdle();
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
      const node = window.view.listEl.querySelector(selector);
      if (!node) return null;
      const plain = node.querySelector(':scope > .long-text');
      const more = node.querySelector(':scope > .long-text-more');
      return {
        html: node.innerHTML,
        plain: plain ? plain.textContent : null,
        headings: node.querySelectorAll('h2').length,
        button: more ? { tag: more.tagName, type: more.type, label: more.textContent } : null,
      };
    };
    // The single render of a whole text: an answer part's blocks, highlighted, or a member
    // message's Markdown.
    window.single = (text, form) => {
      const node = document.createElement('div');
      if (form === 'answer') {
        node.append(...window.view.render.textBlocks(text));
        for (const code of node.querySelectorAll('pre code')) window.hljs.highlightElement(code);
      } else node.appendChild(window.view.render.markdownFragment(text));
      return node.innerHTML;
    };
  });

  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.evaluate(async (cid) => {
        window.view = window.view || window.cv.makeView();
        await window.view.open(await window.cv.conversation(cid));
      }, CID);
      await until(page, () => window.view._batchRafId === null && window.view._historyDoneRafId === null, null, { timeout: 20000, what: 'history rendering' });
      for (const [type, data] of c.events) {
        await page.evaluate(({ type, data }) => {
          window.cv.sse.emit(type, data);
          return new Promise((r) => requestAnimationFrame(() => r()));
        }, { type, data });
      }
      const before = await until(page, (sel) => window.shown(sel), c.selector, { timeout: 20000, what: 'the text drawn' });
      if (!c.cut) {
        assert.equal(before.button, null);
        assert.equal(before.html, await page.evaluate(({ text, form }) => window.single(text, form), { text: c.whole, form: c.form }));
        return;
      }
      assert.deepEqual(before.button, { tag: 'BUTTON', type: 'button', label: `显示全部（共 ${c.whole.length} 字）` });
      if (c.cut.plain) {
        assert.equal(before.plain, c.whole.slice(0, c.cut.plain));
        assert.equal(before.headings, 0);
      } else {
        const drawn = await page.evaluate(({ text }) => window.single(text, 'answer'), { text: c.cut.drawn });
        assert.equal(before.html.replace(/<button[^]*<\/button>$/, ''), drawn, 'what was drawn before the limit stays');
      }
      if (c.copy) {
        // The message's copy action copies the whole text, not the beginning on show.
        const copied = await page.evaluate(async (sel) => {
          let item = null;
          navigator.clipboard.write = async (items) => {
            item = items[0];
          };
          document.querySelector(sel).click();
          for (let i = 0; i < 50 && !item; i++) await new Promise((r) => setTimeout(r, 20));
          return item && (await (await item.getType('text/plain')).text());
        }, c.copy);
        assert.equal(copied, c.whole.trim());
      }
      // The button is reached and pressed from the keyboard.
      await page.evaluate((sel) => window.view.listEl.querySelector(`${sel} > .long-text-more`).focus(), c.selector);
      assert.equal(await page.evaluate(() => document.activeElement.className.includes('long-text-more')), true);
      await page.keyboard.press('Enter');
      const after = await until(page, async (sel) => {
        const s = await window.shown(sel);
        return s && !s.button ? s : null;
      }, c.selector, { timeout: 30000, what: 'all of the text drawn' });
      if (c.form === 'plain') assert.equal(after.plain, c.whole);
      else assert.equal(after.html, await page.evaluate(({ text, form }) => window.single(text, form), { text: c.whole, form: c.form }));
    });
  }
});
