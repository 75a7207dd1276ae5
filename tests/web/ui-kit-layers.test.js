import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';
import { buildBundle, readEntry } from '../../frontend/tools/build-ui-kit-bundle.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const src = path.join(root, 'frontend/src');
const css = (rel) => fs.readFileSync(path.join(src, 'css', rel), 'utf8');

test('the bundle: layer statement first, every kit sheet in order inside its layer', () => {
  const { imports } = readEntry(path.join(src, 'css/ui-kit/index.css'));
  assert.equal(imports.length, 46, 'the reset and the 45 kit sheets');
  assert.deepEqual(imports[0], { href: '../reset.css', layer: 'reset' });
  assert.ok(imports.slice(1).every((i) => i.layer === 'ui-kit'));

  const bundle = css('ui-kit.bundle.css');
  assert.ok(bundle.startsWith('@layer reset, tokens, ui-kit, business, overrides;\n'));
  let at = 0;
  for (const imp of imports) {
    const text = fs.readFileSync(path.resolve(src, 'css/ui-kit', imp.href), 'utf8');
    const block = `@layer ${imp.layer} {\n${text.replace(/\n$/, '')}\n}\n`;
    const found = bundle.indexOf(block, at);
    assert.ok(found >= at, `${imp.href} appears unchanged, inside @layer ${imp.layer}, after the previous sheet`);
    at = found + block.length;
  }
  assert.equal(bundle.slice(at), '/*# sourceMappingURL=ui-kit.bundle.css.map */\n');

  const map = JSON.parse(css('ui-kit.bundle.css.map'));
  assert.equal(map.version, 3);
  assert.equal(map.sources.length, imports.length);
  assert.equal(map.sources[0], 'reset.css');
  assert.equal(map.mappings.split(';').length, bundle.split('\n').length - 1, 'one mapping group per line');
});

test('the bundle build refuses an entry it cannot reproduce', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-bundle-'));
  const entry = path.join(dir, 'css/ui-kit/index.css');
  fs.mkdirSync(path.dirname(entry), { recursive: true });
  const cases = [
    ['no layer statement', '@import url("./a.css") layer(ui-kit);', /no @layer order statement/],
    ['import without a layer', '@layer reset, ui-kit;\n@import url("./a.css");', /every @import must be/],
    ['undeclared layer', '@layer reset;\n@import url("./a.css") layer(ui-kit);', /layer "ui-kit" of .\/a.css is not declared/],
    ['missing sheet', '@layer ui-kit;\n@import url("./gone.css") layer(ui-kit);', /cannot read .\/gone.css/],
  ];
  try {
    for (const [name, text, error] of cases) {
      fs.writeFileSync(entry, text);
      assert.throws(() => buildBundle(dir), error, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('every custom property the kit sheets use is defined by the token sheet', () => {
  const tokens = css('variables.css');
  const defined = new Set([...tokens.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
  const { imports } = readEntry(path.join(src, 'css/ui-kit/index.css'));
  const sheets = ['variables.css', 'ui-kit/boot-screen.css', ...imports.map((i) => path.join('ui-kit', i.href))];
  const missing = [];
  for (const rel of sheets) {
    const text = css(rel).replace(/\/\*[\s\S]*?\*\//g, '');
    for (const m of text.matchAll(/var\(\s*(--[\w-]+)/g)) if (!defined.has(m[1])) missing.push(`${rel}: ${m[1]}`);
  }
  assert.deepEqual(missing, []);
  // The generic names some sheets use resolve to real colours, not to nothing.
  for (const alias of ['--text-secondary', '--text-primary', '--bg-primary', '--bg-secondary', '--border-color', '--color-error', '--color-text-secondary']) {
    assert.ok(defined.has(alias), alias);
  }
});

test('cascade layers and tokens in the page', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, {
    head: `<style>
      @layer business { button { background-color: rgb(1, 2, 3); } }
      .unlayered-wins { color: rgb(4, 5, 6); }
      @layer business { #x.ui-btn.ui-btn--primary.unlayered-wins { color: rgb(7, 8, 9); } }
    </style>`,
    body: `<button id="b" class="ui-btn ui-btn--primary">A</button>
      <button id="x" class="ui-btn ui-btn--primary unlayered-wins">B</button>
      <div id="alias" style="background: var(--bg-primary); color: var(--text-secondary); border: 1px solid var(--border-color)"></div>`,
  });

  await t.test('a weak business selector beats a kit rule; an unlayered rule beats both', async () => {
    const r = await page.evaluate(() => ({
      bg: getComputedStyle(document.getElementById('b')).backgroundColor,
      color: getComputedStyle(document.getElementById('x')).color,
    }));
    assert.equal(r.bg, 'rgb(1, 2, 3)');
    assert.equal(r.color, 'rgb(4, 5, 6)');
  });

  await t.test('the bundle declares the layer order and the tokens are live', async () => {
    const r = await page.evaluate(() => {
      const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith('/css/ui-kit.bundle.css'));
      const first = sheet.cssRules[0];
      const alias = getComputedStyle(document.getElementById('alias'));
      return {
        names: first.nameList ? [...first.nameList] : null,
        primary: getComputedStyle(document.documentElement).getPropertyValue('--color-primary').trim(),
        bg: alias.backgroundColor,
        color: alias.color,
        border: alias.borderTopColor,
      };
    });
    assert.deepEqual(r.names, ['reset', 'tokens', 'ui-kit', 'business', 'overrides']);
    assert.equal(r.primary, '#2b5ea7');
    assert.deepEqual([r.bg, r.color, r.border], ['rgb(250, 247, 240)', 'rgb(140, 126, 106)', 'rgb(212, 201, 181)']);
  });

  await t.test('keyboard focus shows the primary outline, a mouse click none', async () => {
    await page.click('#b');
    const mouse = await page.evaluate(() => [document.activeElement.id, getComputedStyle(document.activeElement).outlineStyle]);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    const key = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor];
    });
    assert.deepEqual(mouse, ['b', 'none']);
    assert.deepEqual(key, ['b', 'solid', '2px', 'rgb(43, 94, 167)']);
  });

  await t.test('a request for more contrast turns the default border into the main text colour', async () => {
    const border = () =>
      page.evaluate(() => [
        getComputedStyle(document.documentElement).getPropertyValue('--border-color-default').trim(),
        getComputedStyle(document.getElementById('alias')).borderTopColor,
      ]);
    await page.emulateMedia({ contrast: 'more' });
    const more = await border();
    await page.emulateMedia({ contrast: 'no-preference' });
    const normal = await border();
    assert.deepEqual(more[1], 'rgb(60, 50, 38)');
    assert.deepEqual(normal, ['#d4c9b5', 'rgb(212, 201, 181)']);
  });

  await t.test('print hides the portal content and the floating layers', async () => {
    await page.evaluate(() => {
      const menu = window.kit.createMenu({ items: [{ label: '复制' }], anchor: document.getElementById('b') });
      menu.open();
      window.kit.createModal({ title: 'T', body: 'x' });
    });
    await page.emulateMedia({ media: 'print' });
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('#ui-portal > *')].filter((el) => getComputedStyle(el).display !== 'none').length,
    );
    await page.emulateMedia({ media: 'screen' });
    assert.equal(shown, 0);
  });

  await t.test('the phone breakpoint is 768 px and below, in scripts as in the sheets', async () => {
    const at = async (width) => {
      await page.setViewportSize({ width, height: 600 });
      return page.evaluate(() => ({
        md: window.kit.BREAKPOINTS.md,
        mobile: window.kit.matches.mobile.matches,
        desktop: window.kit.matches.desktop.matches,
        cssPhone: matchMedia('(max-width: 768px)').matches,
      }));
    };
    assert.deepEqual(await at(768), { md: 768, mobile: true, desktop: false, cssPhone: true });
    assert.deepEqual(await at(769), { md: 768, mobile: false, desktop: true, cssPhone: false });
  });
});
