import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';
import { frames } from './lib/client-page.js';

test('esc, html and the renderers', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: '<div id="out"></div>' });
  // Any script that a hostile value manages to run records itself here.
  await page.evaluate(() => {
    window.pwned = [];
  });

  await t.test('esc replaces the five markup characters and counts null as empty', async () => {
    const r = await page.evaluate(() => [window.kit.esc(`<a href="x" title='y'>&amp;</a>`), window.kit.esc(null), window.kit.esc(undefined), window.kit.esc(0)]);
    assert.deepEqual(r, ['&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;', '', '', '0']);
  });

  await t.test('hostile values render as inert text in every position', async () => {
    const hostile = [
      ['script tag in text', 'text', '<script>window.pwned.push(1)</script>'],
      ['tag in bold text', 'bold', '<img src=x onerror="window.pwned.push(2)">'],
      ['double quote breaks out of an attribute', 'title-dq', '" onmouseover="window.pwned.push(3)" x="'],
      ['single quote breaks out of an attribute', 'title-sq', "' onfocus='window.pwned.push(4)' autofocus x='"],
      ['unquoted attribute value', 'title-unq', 'a onclick=window.pwned.push(5)'],
      ['empty unquoted value', 'title-unq', ''],
      ['string in an event handler', 'onclick', 'window.pwned.push(6)'],
      ['number in an event handler', 'onclick', 42],
      ['object in an unquoted handler', 'onclick-unq', { toText: 'window.pwned.push(7)' }],
      ['javascript: link', 'href', 'javascript:window.pwned.push(8)'],
      ['javascript: link in disguise', 'href', ' \tJaVa\nScRiPt:window.pwned.push(9)'],
      ['vbscript: link', 'href', 'vbscript:msgbox(1)'],
      ['data: html in a frame', 'iframe-src', 'data:text/html,<script>parent.pwned.push(10)</script>'],
      ['markup in srcdoc', 'srcdoc', '<script>parent.pwned.push(11)</script>'],
      ['attribute in name position', 'attr-name', 'onclick=window.pwned.push(12)'],
      ['attributes in a tag name', 'tag-name', 'img src=x onerror=window.pwned.push(13)'],
      ['comment close', 'comment', '--><img src=x onerror=window.pwned.push(14)>'],
      ['node marker text', 'text', '<!--node:0-->'],
      ['event marker text', 'onclick', '__EVT_0__'],
    ];
    const results = await page.evaluate((hostile) => {
      const { html } = window.kit;
      const out = document.getElementById('out');
      const render = {
        text: (v) => html`<p>${v}</p>`,
        bold: (v) => html`<b>${v}</b>`,
        'title-dq': (v) => html`<span title="${v}">t</span>`,
        'title-sq': (v) => html`<input title='${v}'>`,
        'title-unq': (v) => html`<span title=${v} class="k">t</span>`,
        onclick: (v) => html`<button onclick="${v}">b</button>`,
        'onclick-unq': (v) => html`<button onclick=${v}>b</button>`,
        href: (v) => html`<a href="${v}">l</a>`,
        'iframe-src': (v) => html`<iframe src="${v}"></iframe>`,
        srcdoc: (v) => html`<iframe srcdoc="${v}"></iframe>`,
        'attr-name': (v) => html`<button ${v}>b</button>`,
        'tag-name': (v) => html`<${v}></${v}>`,
        comment: (v) => html`<!-- ${v} --><i>after</i>`,
      };
      return hostile.map(([name, where, raw]) => {
        // An object whose text would be script once written.
        const value = raw && raw.toText ? { toString: () => raw.toText } : raw;
        out.replaceChildren(render[where](value));
        // Fire what a hostile handler would listen for (links are not followed: a
        // dropped URL is an empty href, which would reload the page).
        for (const el of out.querySelectorAll('*')) {
          if (el.tagName !== 'A') el.click();
          el.dispatchEvent(new MouseEvent('mouseover'));
          el.dispatchEvent(new FocusEvent('focus'));
        }
        const handlers = [...out.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on') && a.value !== '').map((a) => `${a.name}=${a.value}`));
        const urls = [...out.querySelectorAll('[href], [src]')].map((el) => el.getAttribute('href') ?? el.getAttribute('src'));
        return { name, handlers, urls, elements: [...out.querySelectorAll('*')].map((el) => el.tagName.toLowerCase()), text: out.textContent, srcdoc: out.querySelector('iframe')?.getAttribute('srcdoc') ?? null };
      });
    }, hostile);
    // What would run of it runs once the page has loaded what the values point at.
    await frames(page, 5);
    assert.deepEqual(await page.evaluate(() => window.pwned), [], 'no hostile value ran');
    const by = Object.fromEntries(results.map((r) => [r.name, r]));
    for (const r of results) assert.deepEqual(r.handlers, [], `${r.name}: no handler attribute with a value`);
    assert.equal(by['script tag in text'].text, '<script>window.pwned.push(1)</script>');
    assert.deepEqual(by['tag in bold text'].elements, ['b']);
    assert.equal(by['tag in bold text'].text, '<img src=x onerror="window.pwned.push(2)">');
    for (const name of ['javascript: link', 'javascript: link in disguise', 'vbscript: link']) assert.deepEqual(by[name].urls, [''], name);
    assert.deepEqual(by['data: html in a frame'].urls, ['']);
    assert.equal(by['markup in srcdoc'].srcdoc, '');
    assert.deepEqual(by['attributes in a tag name'].elements, []);
    assert.deepEqual(by['comment close'].elements, ['i']);
    assert.deepEqual(by['node marker text'].elements, ['p']);
    assert.equal(by['node marker text'].text, '<!--node:0-->');

    const attrs = await page.evaluate(() => {
      const { html } = window.kit;
      const get = (frag, sel, name) => frag.querySelector(sel).getAttribute(name);
      return {
        dq: get(html`<span title="${'" x="1'}"></span>`, 'span', 'title'),
        sq: get(html`<span title='${"' x='1"}'></span>`, 'span', 'title'),
        unq: get(html`<span title=${'a b=c'} class="k"></span>`, 'span', 'title'),
        unqClass: get(html`<span title=${'a b=c'} class="k"></span>`, 'span', 'class'),
        empty: get(html`<span title=${''} class="k"></span>`, 'span', 'class'),
        safeLink: get(html`<a href="${'https://example.invalid/a?b=1&c=2'}"></a>`, 'a', 'href'),
        relative: get(html`<a href="/files/${'javascript:x'}"></a>`, 'a', 'href'),
        image: get(html`<img src="${'data:image/png;base64,AAAA'}">`, 'img', 'src'),
        flag: html`<input ${'disabled'}>`.querySelector('input').disabled,
      };
    });
    assert.deepEqual(attrs, {
      dq: '" x="1',
      sq: "' x='1",
      unq: 'a b=c',
      unqClass: 'k',
      empty: 'k',
      safeLink: 'https://example.invalid/a?b=1&c=2',
      relative: '/files/javascript:x',
      image: 'data:image/png;base64,AAAA',
      flag: true,
    });
  });

  await t.test('functions bind as listeners, nodes move in, key becomes data-key', async () => {
    const r = await page.evaluate(() => {
      const { html } = window.kit;
      const calls = [];
      const el = document.createElement('em');
      el.textContent = 'mine';
      el.addEventListener('click', () => calls.push('pre-bound'));
      const inner = html`<i onclick="${() => calls.push('inner')}">in</i>`;
      const frag = html`<div key="row-1" ref="row">
        <button id="a" onClick = "${() => calls.push('a')}">a</button>
        <span title="${() => calls.push('never')}">${() => calls.push('never')}</span>
        ${el}${inner}${[html`<u>1</u>`, 'two', null, html`<u>3</u>`]}
      </div>`;
      const out = document.getElementById('out');
      out.replaceChildren(frag);
      out.querySelector('#a').click();
      out.querySelector('em').click();
      out.querySelector('i').click();
      out.querySelector('span').click();
      return {
        calls,
        same: out.querySelector('em') === el,
        key: out.firstElementChild.getAttribute('data-key'),
        hasKey: out.firstElementChild.hasAttribute('key'),
        onclick: out.querySelector('#a').hasAttribute('onclick'),
        spanTitle: out.querySelector('span').getAttribute('title'),
        spanText: out.querySelector('span').textContent,
        list: [...out.querySelectorAll('u')].map((u) => u.textContent).join() + '|' + out.textContent.includes('two'),
        isFragment: frag instanceof DocumentFragment,
      };
    });
    assert.deepEqual(r, {
      calls: ['a', 'pre-bound', 'inner'],
      same: true,
      key: 'row-1',
      hasKey: false,
      onclick: false,
      spanTitle: '',
      spanText: '',
      list: '1,3|true',
      isFragment: true,
    });
  });

  await t.test('the markup renderers escape every value', async () => {
    const r = await page.evaluate(() => {
      const k = window.kit;
      return [
        k.renderUiBadge('<b>x</b>'),
        k.renderUiChip('ok', 'success'),
        k.renderUiEmpty({ icon: '📭', title: '暂无数据' }),
        k.renderUiSpinner(),
        k.renderUiAvatar({ src: 'a.png" onerror="x', alt: 'A' }),
        k.renderUiAvatar({ alt: '<AB>', size: 'lg', shape: 'square' }),
        k.renderUiButton({ variant: 'primary', size: 'sm', block: true }),
      ];
    });
    assert.deepEqual(r, [
      '<span class="ui-badge ui-badge--neutral">&lt;b&gt;x&lt;/b&gt;</span>',
      '<span class="ui-chip ui-chip--success">ok</span>',
      '<div class="ui-empty"><div class="ui-empty__icon">📭</div><div class="ui-empty__title">暂无数据</div></div>',
      '<div class="ui-spinner ui-spinner--md"></div>',
      '<div class="ui-avatar ui-avatar--circle ui-avatar--md"><img src="a.png&quot; onerror=&quot;x" alt="A"></div>',
      '<div class="ui-avatar ui-avatar--square ui-avatar--lg">&lt;AB&gt;</div>',
      '<button type="button" class="ui-btn ui-btn--primary ui-btn--sm ui-btn--block">保存</button>',
    ]);
  });

  await t.test('i18n: kit texts, fallbacks, and the ui. namespace is closed to setDict', async () => {
    const r = await page.evaluate(() => {
      const { i18n, setDict } = window.kit;
      const out = [i18n('ui.save'), i18n('ui.loading'), i18n('nope.key'), i18n('nope.key', '默认')];
      setDict({ 'appstore.install': '安装' });
      out.push(i18n('appstore.install'));
      try {
        setDict({ 'appstore.remove': '卸载', 'ui.save': 'x' });
      } catch (err) {
        out.push(err.message);
      }
      out.push(i18n('appstore.remove'), i18n('ui.save'));
      return out;
    });
    assert.deepEqual(r, [
      '保存',
      '加载中...',
      'nope.key',
      '默认',
      '安装',
      `setDict 拒绝覆盖 ui-kit 命名空间 key "ui.save"。业务文案请用业务前缀（如 'appstore.install'）。`,
      'appstore.remove',
      '保存',
    ]);
  });
});
