import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const hostile = JSON.parse(fs.readFileSync(path.join(here, 'fixtures/hostile-messages.json'), 'utf8'));

async function renderPage(t) {
  const ctx = await setup(t);
  await openChatPage(ctx.page, ctx.backend, { token: 'tok+1/=' });
  await ctx.page.evaluate(async () => {
    const mod = await import('/js/render.js');
    window.mod = mod;
    window.R = new mod.Render();
    window.stage = document.createElement('div');
    document.body.appendChild(window.stage);
  });
  return ctx;
}

test('message renderer', async (t) => {
  const { page } = await renderPage(t);

  await t.test('hostile message content is neutralised for agent and member text', async () => {
    const problems = await page.evaluate(async (corpus) => {
      window.__hits = [];
      window.__hit = (name) => window.__hits.push(name);
      const FORBIDDEN_TAGS = new Set([
        'SCRIPT', 'STYLE', 'FORM', 'INPUT', 'BUTTON', 'SELECT', 'TEXTAREA', 'OPTION', 'IFRAME', 'FRAME',
        'OBJECT', 'EMBED', 'SVG', 'MATH', 'BASE', 'META', 'LINK', 'TEMPLATE', 'NOSCRIPT',
      ]);
      const safeUrl = (v) => ['http:', 'https:', 'mailto:'].includes(new URL(v, location.href).protocol);
      const problems = [];
      const roots = [];
      for (const c of corpus) {
        const agent = window.R.renderPart({ id: 'p-' + roots.length, type: 'text', text: c.text });
        window.stage.appendChild(agent);
        roots.push({ name: c.name + ' (agent)', root: agent });
        const { el, bodyEl } = window.R.renderMessage(
          { id: 'm-' + roots.length, role: 'user', senderID: 'u-bob', parts: [{ type: 'text', text: c.text }] },
          { myID: 'u-alice' },
        );
        window.stage.appendChild(el);
        roots.push({ name: c.name + ' (member)', root: bodyEl.querySelector('.markdown-body') || bodyEl });
      }
      // Give event handlers their chance: open every disclosure, focus and hover everything.
      for (const d of window.stage.querySelectorAll('details')) d.open = !d.open;
      for (const n of window.stage.querySelectorAll('*')) {
        n.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
        n.focus?.();
      }
      await new Promise((r) => setTimeout(r, 400));
      if (window.__hits.length) problems.push('scripts ran: ' + window.__hits.join(', '));
      for (const { name, root } of roots) {
        for (const n of root.querySelectorAll('*')) {
          if (FORBIDDEN_TAGS.has(n.tagName.toUpperCase())) problems.push(`${name}: <${n.tagName}> survived`);
          for (const a of n.attributes) {
            const an = a.name.toLowerCase();
            if (an.startsWith('on')) problems.push(`${name}: handler ${an}`);
            if (['style', 'id', 'name', 'action', 'formaction', 'srcdoc'].includes(an)) problems.push(`${name}: ${an}`);
            // The highlighter rebuilds code blocks from their text and marks them itself.
            const highlighted = n.closest('code.hljs');
            if (an.startsWith('data-') && !(highlighted && an === 'data-highlighted')) {
              problems.push(`${name}: ${an} (forged marker)`);
            }
            if ((an === 'href' || an === 'src') && !safeUrl(a.value)) problems.push(`${name}: ${an}=${a.value}`);
            if (an === 'class') {
              for (const cls of n.classList) {
                if (!/^(language-|hljs)/.test(cls) && !(highlighted && /^[a-z]+_$/.test(cls))) {
                  problems.push(`${name}: class ${cls}`);
                }
              }
            }
          }
        }
      }
      const partIds = [...window.stage.querySelectorAll('[data-part-id]')].map((n) => n.getAttribute('data-part-id'));
      if (partIds.some((id) => !id.startsWith('p-'))) problems.push('forged part id: ' + partIds.join(','));
      if (document.getElementById('chat-panel')?.parentElement !== document.body) problems.push('id clobbered');
      if (window.stage.querySelector('.im-share-card__import-btn, .suggestion-item, .file-source-link')) {
        problems.push('a renderer class was forged');
      }
      return problems;
    }, hostile);
    assert.deepEqual(problems, []);

    const checks = await page.evaluate(() => ({
      task: window.R.renderPart({ id: 'x', type: 'text', text: '- [x] done\n- [ ] open' }).textContent,
      marker: window.R.renderPart({ id: 'y', type: 'text', text: 'visible<|suggestion|>{"items":["a"]}' }).textContent,
      scriptLink: window.R.markdown('[click](javascript:alert(1))'),
    }));
    assert.match(checks.task, /☑ done/);
    assert.match(checks.task, /☐ open/);
    assert.equal(checks.marker.trim(), 'visible');
    assert.doesNotMatch(checks.scriptLink, /href/);
  });

  await t.test('link rules: internal targets, file cards and external links', async () => {
    const cases = [
      {
        md: '[notes](plugin/notes/api/x.pdf)',
        want: { workspace: '/plugin/notes/api/x.pdf', href: null, card: true, icon: 'ri-file-pdf-line', target: null },
      },
      {
        md: '[Q3](https://files.example.com/q3/report.xlsx?download=1)',
        want: { workspace: null, href: 'https://files.example.com/q3/report.xlsx?download=1', card: true, icon: 'ri-file-excel-line', target: '_blank' },
      },
      {
        md: '[a](/workspace/files/docs/a.txt)',
        want: { workspace: '/workspace/files/docs/a.txt', href: null, card: true, icon: 'ri-file-line', target: null },
      },
      {
        md: '[a](/workspace/serve?path=docs%2Fa.txt)',
        want: { workspace: '/workspace/serve?path=docs%2Fa.txt', href: null, card: false, icon: null, target: null },
      },
      { md: '[s](/session/abc)', want: { workspace: '/session/abc', href: null, card: false, icon: null, target: null } },
      { md: '[p](https://example.com/page)', want: { workspace: null, href: 'https://example.com/page', card: false, icon: null, target: '_blank' } },
      {
        md: '[o](https://s3.example.com/obj?response-content-disposition=attachment%3B%20filename%3Dx)',
        want: { workspace: null, href: 'https://s3.example.com/obj?response-content-disposition=attachment%3B%20filename%3Dx', card: true, icon: 'ri-file-line', target: '_blank' },
      },
      { md: '[f](https://api.example.com/v1/file)', want: { workspace: null, href: 'https://api.example.com/v1/file', card: true, icon: 'ri-file-line', target: '_blank' } },
    ];
    const got = await page.evaluate((cases) => {
      return cases.map(({ md }) => {
        const div = document.createElement('div');
        div.innerHTML = window.R.markdown(md);
        const a = div.querySelector('a');
        const icons = [...a.querySelectorAll('i')].map((i) => i.className);
        return {
          workspace: a.getAttribute('data-workspace-href'),
          href: a.getAttribute('href'),
          card: a.classList.contains('file-source-link'),
          icon: a.classList.contains('file-source-link') ? icons[0] : null,
          ext: icons[1] || null,
          target: a.getAttribute('target'),
          rel: a.getAttribute('rel'),
        };
      });
    }, cases);
    cases.forEach((c, i) => {
      const g = got[i];
      assert.deepEqual(
        { workspace: g.workspace, href: g.href, card: g.card, icon: g.icon, target: g.target },
        c.want,
        c.md,
      );
      assert.equal(g.rel, 'noopener noreferrer', c.md);
      if (c.want.card) assert.equal(g.ext, 'ri-external-link-line file-source-ext-icon', c.md);
  });

  const label = await page.evaluate(() => {
    const div = document.createElement('div');
    div.innerHTML = window.R.markdown('[**bold** label](https://example.com "the \\"title\\"")');
    const a = div.querySelector('a');
    return { text: a.textContent, title: a.getAttribute('title') };
  });
  assert.equal(label.text, '**bold** label');
  assert.equal(label.title, 'the "title"');
  });

  await t.test('a code block keeps its height when it is highlighted, which may come frames later', async () => {
    const heights = await page.evaluate(() => {
      const body = document.createElement('div');
      body.className = 'markdown-body';
      body.innerHTML = '<pre><code class="language-js">const a = 1;\nconst b = a * 2;</code></pre>';
      window.stage.appendChild(body);
      const before = body.getBoundingClientRect().height;
      window.hljs.highlightElement(body.querySelector('code'));
      const after = body.getBoundingClientRect().height;
      body.remove();
      return { before, after };
    });
    assert.equal(heights.after, heights.before);
  });

  await t.test('parts: text, tools, reasoning, files, suggestions and the compaction block', async () => {
    const r = await page.evaluate(() => {
      const R = window.R;
      const open = (node) => {
        const d = node.matches('details') ? node : node.querySelector('details');
        d.open = true;
        d.dispatchEvent(new Event('toggle'));
        return d;
      };
      const out = {};
      const text = R.renderPart({ id: 't1', type: 'text', text: '```js\nconst a = 1;\n```' });
      out.textClass = text.className;
      out.highlighted = text.querySelector('pre code').classList.contains('hljs');
      const member = R.renderMessage({ id: 'm', role: 'user', senderID: 'x', parts: [{ type: 'text', text: '```js\nconst a = 1;\n```' }] });
      out.memberHighlighted = member.bodyEl.querySelector('pre code').classList.contains('hljs');

      const pending = R.renderPart({ id: 'tp', type: 'tool', tool: 'bash', state: { status: 'pending', input: { cmd: 'ls' } } });
      out.pendingDot = Boolean(pending.querySelector('summary .blinking-dot'));
      out.pendingBeforeOpen = pending.querySelector('.collapsible-content').childElementCount;
      open(pending);
      out.pendingBody = pending.querySelector('.collapsible-content').textContent;

      const done = R.renderPart({
        id: 'td', type: 'tool', tool: 'read', displayName: '读取文件', icon: '📄', category: 'fs',
        state: { status: 'completed', input: { path: 'a.md' }, output: { type: 'json', value: { ok: true } } },
      });
      out.doneSummary = done.querySelector('summary').textContent;
      out.doneCategory = done.querySelector('summary').getAttribute('data-category');
      out.doneStatusClass = done.querySelector('.tool-status').className;
      out.doneDot = Boolean(done.querySelector('.blinking-dot'));
      open(done);
      out.doneBody = done.querySelector('.collapsible-content').textContent;
      out.doneCodes = [...done.querySelectorAll('pre code')].map((c) => c.textContent);

      const err = R.renderPart({ id: 'te', type: 'tool', tool: 'x', state: { status: 'error', input: {}, error: 'boom <b>' } });
      open(err);
      out.errBody = err.querySelector('.collapsible-content').textContent;
      out.errBold = Boolean(err.querySelector('.collapsible-content b'));
      const odd = R.renderPart({ id: 'tu', type: 'tool', state: { status: 'weird' } });
      out.oddStatus = odd.querySelector('.tool-status').className + '|' + odd.querySelector('.tool-name').textContent;

      const outputs = ['plain', { type: 'text', value: 'tv' }, { type: 'json', value: [1] }, { type: 'error-text', text: 'et' },
        { type: 'error-json', value: { e: 1 } }, { other: 2 }];
      out.outputs = outputs.map((o) => {
        const p = R.renderPart({ id: 'o', type: 'tool', state: { status: 'completed', output: o } });
        open(p);
        return [...p.querySelectorAll('pre code')].pop().textContent;
      });

      const thinking = R.renderPart({ id: 'r1', type: 'reasoning', text: '**deep**' });
      out.thinkingDot = Boolean(thinking.querySelector('.blinking-dot'));
      out.thinkingCompleted = Boolean(thinking.querySelector('.tool-status.completed'));
      out.thinkingLazy = thinking.querySelector('.collapsible-content').innerHTML;
      const thought = R.renderPart({ id: 'r2', type: 'reasoning', text: '**deep**', time: { end: 5 } });
      out.thoughtDot = Boolean(thought.querySelector('.blinking-dot'));
      out.thoughtCompleted = thought.querySelector('.tool-status.completed')?.textContent;
      open(thought);
      out.thoughtBody = thought.querySelector('.collapsible-content strong')?.textContent;

      const img = R.renderPart({ id: 'f/1', type: 'file', sessionID: 'c 1', filename: 'a.png', mimeType: 'image/png', size: 1536 });
      const imgLink = img.querySelector('a');
      out.img = {
        listClass: img.className, linkClass: imgLink.className, href: imgLink.getAttribute('href'),
        filename: imgLink.getAttribute('data-filename'), title: imgLink.title,
        src: img.querySelector('img').getAttribute('src'), lazy: img.querySelector('img').loading,
        caption: img.querySelector('.attachment-image-name').textContent,
      };
      const svg = R.renderPart({ id: 'f2', type: 'file', conversationID: 'c2', filename: 'v.svg', mimeType: 'image/svg+xml', size: 10 });
      const svgLink = svg.querySelector('a');
      out.svg = { linkClass: svgLink.className, download: svgLink.getAttribute('download'), target: svgLink.target, img: Boolean(svg.querySelector('img')) };

      out.keyA = R.renderPart({ type: 'text', messageID: 'm9', text: 'a' }).getAttribute('data-part-id');
      out.keyB = R.renderPart({ type: 'text', messageID: 'm9', text: 'ab' }).getAttribute('data-part-id');
      out.keyOther = R.renderPart({ type: 'card' }).getAttribute('data-part-id');

      const sug = R.renderPart({ id: 's1', type: 'suggestion', items: ['一', '<b>二</b>'] });
      out.sug = [...sug.querySelectorAll('button.suggestion-item')].map((b) => b.textContent);
      out.sugPayload = R.renderSuggestionPart({ items: ['x'] }).className;

      const comp = R.renderCompactionSummary('# Summary\nkept');
      out.compClass = comp.className;
      out.compSummary = comp.querySelector('summary.compaction-summary').textContent.trim();
      out.compLazy = comp.querySelector('.collapsible-content').innerHTML;
      open(comp);
      out.compBody = comp.querySelector('.collapsible-content h1')?.textContent;
      return out;
  });

  assert.equal(r.textClass, 'markdown-body text-part');
  assert.equal(r.highlighted, true);
  assert.equal(r.memberHighlighted, false);
  assert.equal(r.pendingDot, true);
  assert.equal(r.pendingBeforeOpen, 0);
  assert.equal(r.pendingBody, 'Waiting for execution...');
  assert.match(r.doneSummary, /📄 读取文件/);
  assert.equal(r.doneCategory, 'fs');
  assert.equal(r.doneStatusClass, 'tool-status completed');
  assert.equal(r.doneDot, false);
  assert.match(r.doneBody, /^Input:.*Output:/s);
  assert.deepEqual(r.doneCodes, ['{\n  "path": "a.md"\n}', '{\n  "ok": true\n}']);
  assert.match(r.errBody, /Error: boom <b>/);
  assert.equal(r.errBold, false);
  assert.equal(r.oddStatus, 'tool-status unknown|⚙️ unknown');
  assert.deepEqual(r.outputs, ['plain', 'tv', '[\n  1\n]', 'Error: et', 'Error: {\n  "e": 1\n}', '{\n  "other": 2\n}']);
  assert.equal(r.thinkingDot, true);
  assert.equal(r.thinkingCompleted, false);
  assert.equal(r.thinkingLazy, '');
  assert.equal(r.thoughtDot, false);
  assert.equal(r.thoughtCompleted, 'completed');
  assert.equal(r.thoughtBody, 'deep');
  assert.deepEqual(r.img, {
    listClass: 'attachment-list',
    linkClass: 'attachment-image-preview',
    href: '/conversations/c%201/attachment/f%2F1',
    filename: 'a.png',
    title: 'a.png (1.5 KB)',
    src: `${new URL(r.img.src).origin}/conversations/c%201/attachment/f%2F1?thumb=true&token=tok%2B1%2F%3D`,
    lazy: 'lazy',
    caption: 'a.png (1.5 KB)',
  });
  assert.deepEqual(r.svg, { linkClass: 'attachment-tag attachment-downloadable', download: 'v.svg', target: '_blank', img: false });
  assert.equal(r.keyA, r.keyB, 'a part without an id keeps its key across updates');
  assert.equal(r.keyOther, 'card-unknown');
  assert.deepEqual(r.sug, ['一', '<b>二</b>']);
  assert.equal(r.sugPayload, 'suggestion-list');
  assert.equal(r.compClass, 'part compaction-part');
  assert.equal(r.compSummary, 'Context Summary');
  assert.equal(r.compLazy, '');
  assert.equal(r.compBody, 'Summary');
  });

  await t.test('message rows: mine rule, names, quote, badge, mentions, revoked and attachments', async () => {
    const rows = await page.evaluate(() => {
      const R = window.R;
      const opts = {
        myID: 'u-me',
        getSenderName: (id) => ({ 'u-bob': 'bob' })[id],
        getReplyPreview: (id) => (id === 'q1' ? 'bob：原话' : null),
      };
      const cases = {
        pending: { id: 'a', role: 'user', senderID: 'me', pending: true, parts: [{ type: 'text', text: 'x' }] },
        ownSender: { id: 'b', role: 'user', senderID: 'u-me', parts: [] },
        ownExternal: { id: 'c', role: 'user', senderID: 'u-x', source: { channel: 'wecom', externalUserID: 'u-me' } },
        webNoSender: { id: 'd', role: 'user', source: { channel: 'web' }, text: 'hi' },
        channelNoSender: { id: 'e', role: 'user', source: { channel: 'email', displayName: 'Ext' }, text: 'hi' },
        known: { id: 'f', role: 'user', senderID: 'u-bob', replyTo: 'q1', mentions: ['u-me'], text: 'hey', time: { created: 1 } },
        unknown: { id: 'g', role: 'user', senderID: 'u-zed', replyTo: 'q2', text: 'yo' },
        assistant: { id: 'h', role: 'assistant', senderID: 'u-me', parts: [{ type: 'text', text: 'answer' }] },
        revoked: { id: 'i', role: 'user', senderID: 'u-bob', revoked: true, text: 'secret' },
      };
      const out = {};
      for (const [name, msg] of Object.entries(cases)) {
        const { el, bodyEl } = R.renderMessage(msg, opts);
        out[name] = {
          cls: el.className,
          id: el.id,
          mid: el.getAttribute('data-message-id'),
          avatar: el.querySelector('.im-avatar--theirs')?.textContent ?? null,
          name: el.querySelector('.im-sender-label')?.textContent ?? null,
          nameLine: el.querySelector('.im-sender-name')?.textContent ?? null,
          badge: el.querySelector('.channel-badge')?.textContent ?? null,
          quote: el.querySelector('.im-reply-bar')?.textContent ?? null,
          quoteTo: el.querySelector('.im-reply-bar')?.getAttribute('data-reply-to') ?? null,
          bubble: bodyEl.className,
          body: bodyEl.textContent,
        };
      }
      const att = R.renderMessage({
        id: 'j', role: 'user', senderID: 'u-bob', conversationID: 'g/1',
        parts: [
          { type: 'file', id: 'p1', filename: 'pic.jpg', mimeType: 'image/jpeg' },
          { type: 'file', id: 'p2', fileName: 'doc.pdf', mimeType: 'application/pdf' },
          { type: 'file', id: 'p3' },
        ],
      }, opts);
      out.attachments = [...att.bodyEl.querySelectorAll('.im-attachment')].map((a) => ({
        thumb: a.querySelector('img.im-attach-thumb')?.getAttribute('src') ?? null,
        href: a.querySelector('a')?.getAttribute('href') ?? null,
        icon: Boolean(a.querySelector('.im-attach-icon .ri-file-line')),
        name: a.querySelector('.im-attach-name').textContent,
        save: a.querySelector('.im-save-workspace').textContent.trim(),
        savePart: a.querySelector('.im-save-workspace').getAttribute('data-part-id'),
        saveConv: a.querySelector('.im-save-workspace').getAttribute('data-conversation-id'),
      }));
      return out;
  });
  const mineOf = (k) => rows[k].cls.split(' ')[1];
  assert.deepEqual(
    Object.fromEntries(Object.keys(rows).filter((k) => k !== 'attachments').map((k) => [k, mineOf(k)])),
    {
      pending: 'mine', ownSender: 'mine', ownExternal: 'mine', webNoSender: 'mine', channelNoSender: 'theirs',
      known: 'theirs', unknown: 'theirs', assistant: 'theirs', revoked: 'theirs',
    },
  );
  assert.equal(rows.pending.bubble, 'im-bubble message-body im-bubble--pending');
  assert.equal(rows.pending.avatar, null);
  assert.equal(rows.pending.name, null);
  assert.equal(rows.ownExternal.nameLine.startsWith('wecom'), true, 'mine: badge then time');
  assert.equal(rows.channelNoSender.name, 'Ext');
  assert.equal(rows.channelNoSender.badge, 'email');
  assert.equal(rows.known.name, 'bob');
  assert.equal(rows.known.avatar, 'B');
  assert.match(rows.known.nameLine, /^bob · \d\d:\d\d/);
  assert.equal(rows.known.quote, 'bob：原话');
  assert.equal(rows.known.quoteTo, 'q1');
  assert.equal(rows.known.bubble, 'im-bubble message-body im-mentioned');
  assert.equal(rows.known.id, 'msg-f');
  assert.equal(rows.known.mid, 'f');
  assert.equal(rows.unknown.name, '未知用户');
  assert.equal(rows.unknown.quote, '回复');
  assert.equal(rows.assistant.name, 'Orvel');
  assert.equal(rows.assistant.avatar, 'O');
  assert.equal(rows.revoked.body, '消息已撤回');
  assert.equal(rows.revoked.bubble, 'im-revoked');
  assert.equal(rows.webNoSender.body.trim(), 'hi');
  assert.equal(rows.attachments.length, 3);
  assert.match(rows.attachments[0].thumb, /\/conversations\/g%2F1\/attachment\/p1\?thumb=true&token=/);
  assert.equal(rows.attachments[0].href, '/conversations/g%2F1/attachment/p1');
  assert.deepEqual(rows.attachments.map((a) => [a.name, a.icon]), [['pic.jpg', false], ['doc.pdf', true], ['文件', true]]);
  assert.equal(rows.attachments[1].save, '保存到工作区');
  assert.equal(rows.attachments[1].savePart, 'p2');
  assert.equal(rows.attachments[1].saveConv, 'g/1');
  });

  await t.test('turn structure: groups, summaries, steps and promotion keeping open disclosures', async () => {
    const r = await page.evaluate(() => {
      const R = window.R;
      const out = {};
      const row = R.createAssistantMessage('a1', { running: true, created: 1000 });
      out.row = { id: row.id, running: row.querySelector('.im-avatar').classList.contains('is-running'), slot: row.querySelector('.message-body').className };
      const group = R.createStepsGroup('g1');
      out.group = { id: group.id, status: group.querySelector('.steps-group-status').textContent, open: group.querySelector('details').open };
      const lines = [
        { type: 'compaction' }, { type: 'reasoning' },
        { type: 'tool', tool: 'bash', state: { status: 'running' } },
        { type: 'tool', tool: 'bash', icon: '🔧', displayName: '终端', state: { status: 'completed' } },
        { type: 'tool', state: { status: 'error' } },
        { type: 'tool', tool: 'bash', state: { status: 'pending' } },
        { type: 'text', text: 'line one\nline two' }, { type: 'text', text: 'x'.repeat(41) }, { type: 'text', text: '' },
        { type: 'file' },
      ];
      out.lines = lines.map((p) => {
        R.updateStepsGroupSummary(group, p);
        return group.querySelector('.steps-group-status').textContent;
      });
      R.finalizeStepsGroup(group, 1);
      out.one = group.querySelector('.steps-group-status').textContent;
      R.finalizeStepsGroup(group, 3);
      out.three = group.querySelector('.steps-group-status').textContent;
      out.dotGone = !group.querySelector('.steps-group-summary .blinking-dot');

      const step = R.createStepContainer('m1', 2);
      out.step = { id: step.id, label: step.querySelector('.step-label').textContent, railHidden: step.querySelector('.step-rail').hidden };
      const body = step.querySelector('.message-body');
      const toolOpen = R.renderPart({ id: 'tp1', type: 'tool', tool: 'a', state: { status: 'completed', input: {} } });
      const toolClosed = R.renderPart({ id: 'tp2', type: 'tool', tool: 'b', state: { status: 'completed' } });
      const reasoningOpen = R.renderPart({ id: 'rp', type: 'reasoning', text: 'r', time: { end: 1 } });
      body.append(toolOpen, toolClosed, reasoningOpen);
      group.querySelector('.steps-group-body').appendChild(step);
      document.body.appendChild(group);
      toolOpen.querySelector('details').open = true;
      reasoningOpen.open = true;
      R.promoteToResponse('m1');
      const promoted = document.getElementById('msg-m1');
      out.promoted = {
        isRow: promoted.classList.contains('im-message-row'),
        sameNode: promoted.querySelector('[data-part-id="tp1"]') === toolOpen,
        open: [...promoted.querySelectorAll('[data-part-id]')].map((n) => (n.matches('details') ? n : n.querySelector('details')).open),
      };
      R.promoteToResponse('m1');
      out.secondPromotionNoop = document.getElementById('msg-m1') === promoted;
      return out;
  });
  assert.deepEqual(r.row, { id: 'msg-a1', running: true, slot: 'im-bubble message-body message-steps-slot' });
  assert.deepEqual(r.group, { id: 'steps-group-g1', status: 'Processing...', open: false });
  assert.deepEqual(r.lines, [
    'Context compacted', 'Thinking...', '正在执行: ⚙️ bash', '处理中...', '⚠️ 工具执行失败', '工具: ⚙️ bash',
    'line one line two', 'x'.repeat(40) + '...', 'Writing...', 'Processing...',
  ]);
  assert.equal(r.one, '1 step completed');
  assert.equal(r.three, '3 steps completed');
  assert.equal(r.dotGone, true);
  assert.deepEqual(r.step, { id: 'msg-m1', label: 'Step 2', railHidden: true });
  assert.deepEqual(r.promoted, { isRow: true, sameNode: true, open: [true, false, true] });
  assert.equal(r.secondPromotionNoop, true);
  });

  await t.test('time separators and file sizes', async () => {
    const r = await page.evaluate(() => {
      const R = window.R;
      const box = document.createElement('div');
      const base = new Date(2025, 2, 7, 9, 5).getTime();
      R.maybeInsertTimeSeparator(box, base);
      R.maybeInsertTimeSeparator(box, base + 9 * 60000);
      R.maybeInsertTimeSeparator(box, null);
      const nine = box.querySelectorAll('.time-separator').length;
      R.maybeInsertTimeSeparator(box, base + 19 * 60000);
      const ten = box.querySelectorAll('.time-separator').length;
      R.resetTimeSeparator();
      R.maybeInsertTimeSeparator(box, base + 20 * 60000);
      const afterReset = box.querySelectorAll('.time-separator').length;
      const now = new Date(2025, 2, 12, 15, 0); // a Wednesday
      const at = (y, mo, d, h, mi) => window.mod.separatorLabel(new Date(y, mo, d, h, mi).getTime(), now);
      return {
        nine, ten, afterReset,
        label: box.querySelector('.time-separator-label').textContent,
        formats: [at(2025, 2, 12, 9, 5), at(2025, 2, 11, 23, 59), at(2025, 2, 6, 0, 0), at(2025, 2, 5, 23, 59),
          at(2025, 0, 1, 0, 0), at(2024, 11, 31, 8, 7)],
        sizes: [undefined, 0, 500, 1536, 20971520, 3 * 1024 ** 4].map((b) => R.formatFileSize(b)),
        icons: [undefined, 'image/png', 'application/pdf', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
          'text/csv', 'application/msword', 'application/zip'].map((x) => R.fileIcon(x)),
        escaped: R.escapeHtml(`<a href="x">&'`),
        empty: [R.escapeHtml(''), R.escapeHtml(null), R.escapeHtml(undefined)],
      };
  });
  assert.equal(r.nine, 1, 'nine minutes apart: one separator');
  assert.equal(r.ten, 2, 'ten minutes after the previous one: a second separator');
  assert.equal(r.afterReset, 3);
  assert.equal(r.label, '2025年3月7日 09:05');
  assert.deepEqual(r.formats, ['09:05', '昨天 23:59', '周四 00:00', '3月5日 23:59', '1月1日 00:00', '2024年12月31日 08:07']);
  assert.deepEqual(r.sizes, ['0 B', '0 B', '500 B', '1.5 KB', '20.0 MB', '3072.0 GB']);
  assert.deepEqual(r.icons, ['ri-file-line', 'ri-image-line', 'ri-file-pdf-line', 'ri-file-excel-line', 'ri-file-excel-line',
    'ri-file-word-line', 'ri-attachment-line']);
  assert.equal(r.escaped, '&lt;a href=&quot;x&quot;&gt;&amp;&#039;');
  assert.deepEqual(r.empty, ['', '', '']);
  });

  await t.test('share cards: built-in and marketplace, icon fallback, import data', async () => {
    const r = await page.evaluate(async () => {
      const R = window.R;
      const stage = window.stage;
      stage.innerHTML =
        R.renderShareCard({ id: 'c1', cardType: 'note', title: '<b>笔记</b>', thumbnail: 'ri-sticky-note-line' }) +
        R.renderShareCard({ id: 'c2', sourceApp: 'team/board', title: 'Board', thumbnail: 'ri-layout-line', sourceAppDisplayName: '看板', subtitle: 'sub', description: 'desc' }) +
        R.renderShareCard({ id: 'c3', sourceApp: '../../auth', title: 'dots', thumbnail: 'x" onerror="alert(1)' }) +
        window.mod.renderShareCardHTML(
          { cardType: 'task', sourceApp: 'todo', title: 'T', payload: { a: '"q"' }, actions: [{ label: '打开' }] },
          'sc-1',
        );
      const cards = [...stage.querySelectorAll('.im-share-card')];
      const img = cards[1].querySelector('img');
      await new Promise((resolve) => {
        if (img.complete && img.hidden) resolve();
        const t0 = Date.now();
        const tick = () => (img.hidden || Date.now() - t0 > 3000 ? resolve() : setTimeout(tick, 20));
        tick();
      });
      const btn = cards[3].querySelector('.im-share-card__import-btn');
      return {
        classes: cards.map((c) => c.className),
        builtinIcon: cards[0].querySelector('.im-share-card__icon').innerHTML,
        title: cards[0].querySelector('.im-share-card__title').innerHTML,
        button: [cards[0].querySelector('button').getAttribute('data-card-id'), cards[0].querySelector('button').textContent],
        noContainerData: [...cards[0].attributes].filter((a) => a.name.startsWith('data-')).length,
        iconSrc: new URL(img.src).pathname,
        imgHidden: img.hidden,
        fallbackShown: !cards[1].querySelector('.im-share-card__icon-fallback').hidden,
        fallbackClass: cards[1].querySelector('i').className,
        marketText: [cards[1].querySelector('.im-share-card__subtitle').textContent, cards[1].querySelector('.im-share-card__desc').textContent,
          cards[1].querySelector('.im-share-card__source').textContent],
        dotsImg: cards[2].querySelector('img') === null,
        dotsIcon: cards[2].querySelector('i').className,
        html: {
          container: [cards[3].getAttribute('data-card-type'), cards[3].getAttribute('data-source-app')],
          button: [btn.getAttribute('data-card-id'), btn.getAttribute('data-card-type'), btn.getAttribute('data-source-app'), btn.textContent],
          payload: JSON.parse(btn.getAttribute('data-card-payload')),
        },
      };
  });
  assert.deepEqual(r.classes, [
    'im-share-card im-share-card--builtin',
    'im-share-card im-share-card--marketplace',
    'im-share-card im-share-card--marketplace',
    'im-share-card im-share-card--builtin',
  ]);
  assert.equal(r.builtinIcon, '<i class="ri-sticky-note-line im-share-card__icon-fallback"></i>');
  assert.equal(r.title, '&lt;b&gt;笔记&lt;/b&gt;');
  assert.deepEqual(r.button, ['c1', '导入']);
  assert.equal(r.noContainerData, 0);
  assert.equal(r.iconSrc, '/plugin/team/board/icon.png');
  assert.equal(r.imgHidden, true, 'the missing icon hides itself');
  assert.equal(r.fallbackShown, true);
  assert.equal(r.fallbackClass, 'ri-layout-line im-share-card__icon-fallback');
  assert.deepEqual(r.marketText, ['sub', 'desc', '来自 看板']);
  assert.equal(r.dotsImg, true, 'an app name with dot segments gets no icon address');
  assert.equal(r.dotsIcon, 'ri-file-card-line im-share-card__icon-fallback');
  assert.deepEqual(r.html.container, ['task', 'todo']);
  assert.deepEqual(r.html.button, ['sc-1', 'task', 'todo', '打开']);
  assert.deepEqual(r.html.payload, { a: '"q"' });
  });
});
