import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup } from './lib/harness.js';
import { CSP } from './lib/ui-kit-page.js';
import { readEntry } from '../../frontend/tools/build-ui-kit-bundle.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const kitCss = path.join(root, 'frontend/src/css/ui-kit');

// The block classes each kit sheet documents in its header ("name: ui-a, ui-b").
function documentedBlocks() {
  const { imports } = readEntry(path.join(kitCss, 'index.css'));
  const blocks = [];
  for (const imp of imports) {
    const text = fs.readFileSync(path.resolve(kitCss, imp.href), 'utf8');
    const name = /^\s*\*\s*name:\s*(.+)$/m.exec(text);
    if (!name) continue;
    for (const n of name[1].split(',').map((s) => s.trim())) if (/^(ui|win)-/.test(n)) blocks.push(n);
  }
  return blocks;
}

test('the catalogue page under the built-in pages policy', async (t) => {
  const { backend, page } = await setup(t);
  const url = backend.url + '/dev/ui-kit-catalog.html';
  await page.route(url, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': CSP } });
  });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  await page.goto(url);
  await page.waitForFunction(() => window.catalogue !== undefined);

  await t.test('every documented kit block is shown, statically or by a demo', async () => {
    const blocks = documentedBlocks();
    assert.ok(blocks.length > 40);
    const demos = await page.evaluate(() => Object.keys(window.catalogue.demos));
    const seen = new Set(await page.evaluate(() => [...document.querySelectorAll('[class]')].flatMap((el) => [...el.classList])));
    for (const name of demos) {
      await page.evaluate((name) => {
        const btn = document.querySelector(`[data-demo="${name}"]`);
        btn.click();
      }, name);
      for (const c of await page.evaluate(() => [...document.querySelectorAll('#ui-portal [class], #cat-banners [class]')].flatMap((el) => [...el.classList]))) seen.add(c);
      await page.evaluate(async () => {
        const stack = await import('/js/ui-kit/overlay-stack.js');
        while (stack.size()) stack.top().dispose();
        document.getElementById('ui-portal').replaceChildren();
      });
    }
    const missing = blocks.filter((b) => !seen.has(b));
    assert.deepEqual(missing, []);
    assert.deepEqual(problems, []);
  });

  await t.test('outside data shows as text in the markup-string modal, the renderers and the component', async () => {
    await page.click('[data-demo="modal-markup"]');
    const r = await page.evaluate(() => ({
      modal: document.querySelector('#ui-portal .ui-modal__body strong').textContent,
      modalTags: [...document.querySelectorAll('#ui-portal .ui-modal__body *')].map((el) => el.tagName),
      badge: document.querySelector('#cat-renderers .ui-badge').textContent,
      row: document.querySelector('#cat-component [data-key="c"] .ui-row__title').textContent,
    }));
    assert.deepEqual(r, {
      modal: '<b>alice</b> & "bob"',
      modalTags: ['P', 'STRONG'],
      badge: '<b>alice</b> & "bob"',
      row: '<b>alice</b> & "bob"',
    });
    await page.keyboard.press('Escape');
  });

  await t.test('the interactive demos work: context menu, dropdown, keyed list, save button', async () => {
    await page.click('#cat-context', { button: 'right' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#ui-portal .ui-context-menu .ui-menu__item').length), 3);
    await page.keyboard.press('Escape');
    await page.click('#cat-dropdown');
    await page.click('#ui-portal .ui-dropdown__item >> text=按时间');
    assert.equal(await page.textContent('#cat-dropdown-value'), '按时间');
    await page.fill('#cat-component [data-key="a"] input', '保留');
    await page.click('#cat-component .ui-toolbar button');
    const keys = await page.evaluate(() => [...document.querySelectorAll('#cat-component [data-key]')].map((li) => li.dataset.key));
    assert.deepEqual(keys, ['c', 'b', 'a']);
    assert.equal(await page.inputValue('#cat-component [data-key="a"] input'), '保留');
    await page.click('#cat-save .ui-btn');
    await page.waitForSelector('#cat-save .ui-status[data-state="success"]');
    assert.deepEqual(problems, []);
  });
});
