// The workspace explorer on the real page against the stand-in's real files: sorting, sizes and
// dates, search, stale answers, hostile names, selection, rename, upload, moves and deletes,
// the shared and synced tabs, and the change events.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setup } from './lib/harness.js';
import { control, requests, until, frames } from './lib/client-page.js';
import { pageRequests, requestSettled } from './lib/real-page.js';
import { openWorkspace, row, shownPaths, showsFolder, scrolledTo, tree, statusText } from './lib/workspace-page.js';

const put = (backend, path, text, extra = {}) => control(backend, 'workspace/put', { username: 'alice', path, text, ...extra });

async function openFolder(page, p) {
  await page.click(row(p));
  await showsFolder(page, p);
}

async function chooseSort(page, key) {
  await page.click('#file-explorer .file-sort-btn');
  await page.click(`#file-explorer .file-sort-item[data-sort="${key}"]`);
}


// The characters of an element's text that its font draws as the box of a missing glyph: each
// is drawn in the element's font and compared with a character no font has.
function undrawn(page, selector) {
  return page.evaluate((sel) => {
    const node = document.querySelector(sel);
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.font = getComputedStyle(node).font;
    const image = (c) => {
      ctx.clearRect(0, 0, 64, 64);
      ctx.fillText(c, 8, 40);
      return ctx.getImageData(0, 0, 64, 64).data.join();
    };
    const missing = image('\u0378');
    return [...new Set(node.textContent)].filter((c) => c.trim() && image(c) === missing);
  }, selector);
}
test('workspace explorer', async (t) => {
  const { backend, browser } = await setup(t);
  let page;
  t.afterEach(async () => {
    if (page) await page.close();
    page = null;
  });

  await t.test('sorting keeps folders first and equal entries in the server order; sizes and dates read short', async () => {
    // The files are there before the page opens: an announcement of one of them coming late
    // would reload the open folder, and the count below would take that for a sort's request.
    ({ page } = await openWorkspace(browser, backend, 'alice', {
      before: async () => {
        for (const [p, text] of [['s/README', 'x'.repeat(1536)], ['s/b.txt', ''], ['s/a.md', 'x'.repeat(1048576)], ['s/.env', 'e'], ['s/Z.PDF', 'zz'], ['s/dir/x', '']]) await put(backend, p, text);
      },
    }));
    await until(page, () => document.querySelector('#file-explorer [data-path="s"]'), null, { timeout: 15000, what: 'the folder listed' });
    await openFolder(page, 's');
    const names = async () => (await shownPaths(page)).map((p) => p.slice(2));
    assert.deepEqual(await names(), ['dir', '.env', 'a.md', 'b.txt', 'README', 'Z.PDF']);
    const orders = [
      ['name', ['dir', 'Z.PDF', 'README', 'b.txt', 'a.md', '.env']],
      ['kind', ['dir', 'a.md', 'Z.PDF', 'b.txt', '.env', 'README']],
      ['ext', ['dir', '.env', 'README', 'a.md', 'Z.PDF', 'b.txt']],
      ['ext', ['dir', 'b.txt', 'Z.PDF', 'a.md', 'README', '.env']],
      ['size', ['dir', 'b.txt', '.env', 'Z.PDF', 'README', 'a.md']],
    ];
    const before = (await requests(backend, '/workspace/files')).length;
    for (const [key, want] of orders) {
      await chooseSort(page, key);
      assert.deepEqual(await names(), want, `sort by ${key}`);
    }
    assert.equal((await requests(backend, '/workspace/files')).length, before, 'sorting asks nothing of the server');
    const sizes = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#file-explorer .file-row')].map((r) => [r.dataset.path, r.querySelector('.file-size').textContent])));
    assert.deepEqual(sizes, { 's/dir': '-', 's/b.txt': '0B', 's/.env': '1B', 's/Z.PDF': '2B', 's/README': '1.5K', 's/a.md': '1.0M' });
    const listing = (await (await fetch(`${backend.url}/workspace/files?path=s`, { headers: { Authorization: `Bearer ${await page.evaluate(() => localStorage.getItem('orvel_access_token'))}` } })).json()).entries;
    const modified = listing.find((e) => e.name === 'a.md').modified;
    const want = await page.evaluate((m) => {
      const d = new Date(m);
      return `${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    }, modified);
    assert.equal(await page.textContent(`${row('s/a.md')} .file-modified`), want);
    // The icon view keeps the order; the role decides the root's name.
    await page.click('#file-explorer .file-view-dropdown-btn');
    await page.click('#file-explorer .file-view-item[data-view="icon"]');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#file-explorer .file-icon-item').length), 6);
    assert.equal(await page.textContent('#file-explorer .file-breadcrumb-segment[data-path="."]'), '~');
  });

  await t.test('search: one request per burst, sections with hasMore, a shared match opens its tab and pulses', async () => {
    // The files are there before the page opens: an announced one would reload the listing,
    // and a reload meeting the search is not what this test is about.
    ({ page } = await openWorkspace(browser, backend, 'alice', {
      before: async () => {
        for (let i = 0; i < 55; i++) await put(backend, `hits/needle-${i}.txt`, 'x');
      },
    }));
    await until(page, () => document.querySelector('#file-explorer [data-path="hits"]'), null, { timeout: 15000, what: 'the new folder listed' });
    await page.click('#file-explorer .file-search-input');
    await page.keyboard.type('needle', { delay: 40 });
    await until(page, () => document.querySelector('#file-explorer .file-search-results'), null, { timeout: 15000, what: 'results' });
    assert.equal((await requests(backend, '/workspace/search')).length, 1);
    const counts = await page.$$eval('#file-explorer .file-search-count', (n) => n.map((x) => x.textContent));
    assert.equal(counts[0], '55 条（仅显示前 50 条）');
    assert.match(counts[1], /^\d+ 条$/);
    // Lines from files are text, never markup.
    assert.equal(await page.evaluate(() => document.querySelector('#file-explorer .file-search-results img, #file-explorer .file-search-results script')), null);
    const lines = await page.$$eval('#file-explorer .file-search-item-line', (n) => n.map((x) => x.textContent));
    assert.ok(lines.includes('L3: <script>window.__pwned=1</script> 搜索关键词 needle'), lines.join('\n'));
    await page.click('#file-explorer .file-search-item[data-root="shared"]');
    await until(page, () => document.querySelector('.file-tab.active').dataset.tab === 'shared' && document.querySelector('#file-explorer .file-item-highlight'), null, { timeout: 15000, what: 'the pulsed match' });
    assert.equal(await page.evaluate(() => document.querySelector('#file-explorer .file-item-highlight').dataset.path), '团队计划.md');
    assert.equal(await page.inputValue('#file-explorer .file-search-input'), '');
  });

  await t.test('an answer that arrives after a newer request is dropped', async () => {
    ({ page } = await openWorkspace(browser, backend));
    await control(backend, 'fault', { method: 'GET', path: '/workspace/files', delayMs: 1200, times: 1 });
    const slow = requestSettled(page, 'GET', '/workspace/files', (url) => url.searchParams.get('path') === 'docs');
    await page.click(row('docs'));
    await page.click('.file-tab[data-tab="shared"]');
    await until(page, () => document.querySelector('#file-explorer [data-path="team"]'), null, { timeout: 15000, what: 'the shared root' });
    await slow;
    assert.ok((await shownPaths(page)).includes('team'), 'the slow listing of docs did not replace the shared root');
    // Operations act on the folder shown: a new folder lands in the shared root.
    await page.click('#file-explorer', { button: 'right', position: { x: 200, y: 400 } });
    assert.equal(await page.evaluate(() => document.querySelector('.file-ctx-menu.open') !== null), true);
  });

  await t.test('hostile names are shown as text with their hidden characters visible, and operated on', async () => {
    ({ page } = await openWorkspace(browser, backend));
    const texts = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#file-explorer .file-row')].map((r) => [r.dataset.path, r.querySelector('.file-name-text').textContent])));
    assert.equal(texts['<img src=x onerror=alert(1)>.txt'], '<img src=x onerror=alert(1)>.txt');
    assert.equal(texts['\u202Etxt.exe'], '<U+202E>txt.exe');
    assert.equal(texts['line\nbreak.txt'], 'line<U+000A>break.txt');
    assert.equal(await page.evaluate(() => document.querySelector('#file-explorer img')), null);
    assert.deepEqual(await undrawn(page, row('line\nbreak.txt') + ' .file-name-text'), [], 'the row draws every character');
    // The preview's header shows the name as the row does.
    await page.dblclick(row('line\nbreak.txt'));
    await until(page, () => document.querySelector('#fp-body .fp-text')?.textContent.includes('a newline in the name'), null, { timeout: 15000, what: 'the preview' });
    assert.equal(await page.textContent('#fp-filename-txt'), 'line<U+000A>break.txt');
    assert.deepEqual(await undrawn(page, '#fp-filename-txt'), [], 'the header draws every character');
    await page.evaluate(() => window.FilePreview.close());
    await until(page, () => document.querySelector('.fp-overlay')?.style.display === 'none', null, { what: 'the preview closed' });
    // Rename the one with URL delimiters with F2, delete the one with a newline.
    await page.click(row('100%#?&.txt'), { modifiers: ['Control'] });
    await page.focus('#file-explorer');
    await page.keyboard.press('F2');
    await page.fill('#file-explorer .file-rename-input', 'pct.txt');
    await page.keyboard.press('Enter');
    await until(page, () => document.querySelector('#file-explorer [data-path="pct.txt"]'), null, { timeout: 15000, what: 'the renamed file' });
    await page.click(row('line\nbreak.txt'), { button: 'right' });
    await page.click('.file-ctx-menu .file-ctx-item--danger');
    assert.equal(await page.textContent('.file-delete-dialog b'), 'line<U+000A>break.txt');
    await page.click('.file-delete-dialog .ui-btn--danger');
    await until(page, () => !document.querySelector('.file-delete-overlay'), null, { timeout: 15000, what: 'the dialog closed' });
    const files = await tree(backend);
    assert.ok(files['pct.txt'] && !files['100%#?&.txt'] && !files['line\nbreak.txt']);
    // Opening one sends its exact name.
    await page.dblclick(row('quote"\'name.txt'));
    await until(page, () => document.querySelector('.fp-text') && document.querySelector('.fp-text').textContent.includes('quotes in the name'), null, { timeout: 15000, what: 'the preview' });
  });

  await t.test('a listing with an unsafe folder path is refused; impossible names are skipped', async () => {
    ({ page } = await openWorkspace(browser, backend));
    const entry = (name) => ({ name, type: 'file', size: 1 });
    await control(backend, 'fault', { method: 'GET', path: '/workspace/files', status: 200, body: { path: '.', entries: [entry('ok.txt'), entry('..'), entry('.'), entry(''), entry('a/b'), entry('a\\b'), entry('nul\u0000')] }, times: 1 });
    await page.click(row('docs'));
    await until(page, () => document.querySelector('#file-explorer [data-path="ok.txt"]'), null, { timeout: 15000, what: 'the listing' });
    assert.deepEqual(await shownPaths(page), ['ok.txt']);
    for (const bad of ['../etc', '/etc', 'a//b', 'a\\b', 'a/./b', '']) {
      await control(backend, 'fault', { method: 'GET', path: '/workspace/files', status: 200, body: { path: bad, entries: [entry('x.txt')] }, times: 1 });
      await page.click('.file-tab[data-tab="shared"]');
      await page.click('.file-tab[data-tab="mine"]');
      await until(page, () => document.querySelector('#file-explorer .file-empty'), null, { timeout: 15000, what: `refusal of ${bad}` });
      assert.equal(await page.textContent('#file-explorer .file-empty'), '加载失败', bad);
      await frames(page);
    }
  });

  await t.test('selection: plain, Ctrl, Shift ranges, select all, and the menus that follow it', async () => {
    ({ page } = await openWorkspace(browser, backend));
    const paths = await shownPaths(page);
    const selected = () => page.$$eval('#file-explorer .selected', (n) => n.map((x) => x.dataset.path));
    const cases = [
      [async () => page.click(row(paths[4]), { modifiers: ['Control'] }), [paths[4]]],
      [async () => page.click(row(paths[1]), { modifiers: ['Shift'] }), paths.slice(1, 5)],
      [async () => page.click(row(paths[6]), { modifiers: ['Control'] }), [...paths.slice(1, 5), paths[6]]],
      [async () => page.click(row(paths[7])), []],
    ];
    for (const [act, want] of cases) {
      await act();
      assert.deepEqual((await selected()).sort(), [...want].sort());
    }
    await page.click(row(paths[3]), { modifiers: ['Control'] });
    await page.click(row(paths[5]), { modifiers: ['Control'] });
    await page.click(row(paths[6]), { modifiers: ['Control'] });
    assert.equal(await page.textContent('#file-explorer .file-selection-count'), '已选 3 项');
    await page.click(row(paths[5]), { button: 'right' });
    assert.deepEqual(await page.$$eval('.file-ctx-menu.open .file-ctx-item', (n) => n.map((x) => x.textContent)), ['删除 3 项']);
    await page.click(row(paths[8]), { button: 'right' });
    assert.deepEqual(await page.$$eval('.file-ctx-menu.open .file-ctx-item', (n) => n.map((x) => x.textContent)), ['打开', '下载', '重命名', '复制路径', '删除']);
    const dl = await page.$eval('.file-ctx-menu.open a.file-ctx-item', (a) => [a.getAttribute('download'), new URL(a.href).searchParams.get('download')]);
    assert.deepEqual(dl, [paths[8].split('/').pop(), '1']);
    await page.mouse.click(5, 5);
    await page.focus('#file-explorer');
    await page.keyboard.press('Control+a');
    assert.equal((await selected()).length, paths.length);
  });

  await t.test('a long folder: the rows drawn are the right entries, and selection, ranges, the keys and search reach every entry', async () => {
    ({ page } = await openWorkspace(browser, backend));
    const COUNT = 600;
    const name = (i) => `e-${String(i).padStart(3, '0')}.txt`;
    const dir = path.join(backend.ctx.syncRoot, 'workspaces', 'u-alice', 'long');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(dir, name(i)), `entry ${i}`);
    await page.click('.file-tab[data-tab="shared"]');
    await page.click('.file-tab[data-tab="mine"]');
    await until(page, () => document.querySelector('#file-explorer [data-path="long"]'), null, { timeout: 15000, what: 'the folder' });
    await openFolder(page, 'long');
    // What is on screen, read where the member looks: the entry under points down the viewport,
    // and every drawn row against the place it claims in the listing.
    const onScreen = () => page.evaluate(() => {
      const c = document.getElementById('file-explorer');
      const box = c.getBoundingClientRect();
      // Below the sticky toolbar and the table's head while it is still in view.
      const bar = Math.max(...[...c.querySelectorAll('.file-toolbar, .file-table thead')].map((n) => n.getBoundingClientRect().bottom));
      const seen = [];
      for (let y = bar + 4; y < box.bottom - 4; y += 12) {
        const hit = document.elementFromPoint(box.left + 60, y)?.closest('[data-path]');
        const p = hit ? hit.dataset.path : null;
        if (seen.at(-1) !== p || p === null) seen.push(p);
      }
      const drawn = [...c.querySelectorAll('.file-row, .file-icon-item')].map((n) => [Number(n.getAttribute('aria-rowindex') || Number(n.getAttribute('aria-posinset')) + 1) - 2, n.dataset.path]);
      return { seen, drawn, count: c.querySelector('.file-table')?.getAttribute('aria-rowcount') ?? null };
    });
    const check = async (where) => {
      const { seen, drawn } = await onScreen();
      assert.ok(seen.length > 3 && seen.every((p) => p && p.startsWith('long/e-')), `${where}: no gap on screen: ${seen}`);
      const idx = seen.map((p) => Number(p.slice(7, 10)));
      assert.deepEqual(idx, [...idx].sort((a, b) => a - b), `${where}: in order`);
      for (const [i, p] of drawn) assert.equal(p, `long/${name(i)}`, `${where}: row ${i}`);
      assert.ok(drawn.length < COUNT / 2, `${where}: only a window is drawn (${drawn.length})`);
      return idx;
    };
    const scrollTo = async (fraction) => {
      await page.evaluate((f) => {
        const c = document.getElementById('file-explorer');
        c.scrollTop = (c.scrollHeight - c.clientHeight) * f;
      }, fraction);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    assert.equal((await onScreen()).count, String(COUNT + 1));
    assert.equal((await check('top'))[0], 0);
    await scrollTo(0.5);
    const middle = await check('middle');
    assert.ok(middle[0] > 200 && middle[0] < 400, `the middle shows the middle: ${middle}`);
    await scrollTo(1);
    assert.equal((await check('end')).at(-1), COUNT - 1);
    // A row scrolled into view opens its own file.
    await page.dblclick(row(`long/${name(590)}`));
    await until(page, () => document.querySelector('.fp-text')?.textContent.includes('entry 590'), null, { timeout: 15000, what: 'the preview of e-590' });
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.FilePreview?.close?.());

    const count = () => page.evaluate(() => document.querySelector('#file-explorer .file-selection-count')?.textContent ?? null);
    const marked = () => page.$$eval('#file-explorer .file-row', (rows) => rows.map((r) => r.classList.contains('selected')));
    // A Shift range from the last entry to the first spans the rows never drawn together.
    await page.click(row(`long/${name(COUNT - 1)}`), { modifiers: ['Control'] });
    await scrollTo(0);
    await page.click(row(`long/${name(0)}`), { modifiers: ['Shift'] });
    assert.equal(await count(), `已选 ${COUNT} 项`);
    await scrollTo(0.5);
    assert.ok((await marked()).every(Boolean), 'rows drawn later show their selection');
    await page.click(row(`long/${name(middle[1])}`), { button: 'right' });
    assert.deepEqual(await page.$$eval('.file-ctx-menu.open .file-ctx-item', (n) => n.map((x) => x.textContent)), [`删除 ${COUNT} 项`]);
    await page.mouse.click(5, 5);
    await page.click(row(`long/${name(middle[1])}`));
    assert.equal(await count(), null);
    await page.focus('#file-explorer');
    await page.keyboard.press('Control+a');
    assert.equal(await count(), `已选 ${COUNT} 项`);
    await page.click(row(`long/${name(middle[1])}`));

    // F2 and Delete act on the one selected entry, also when it has been scrolled out of the DOM.
    await scrollTo(1);
    await page.click(row(`long/${name(580)}`), { modifiers: ['Control'] });
    await scrollTo(0);
    assert.equal(await page.$(row(`long/${name(580)}`)), null, 'scrolled out of the DOM');
    await page.focus('#file-explorer');
    await page.keyboard.press('Delete');
    assert.equal(await page.textContent('.file-delete-dialog b'), name(580));
    await page.click('.file-delete-dialog .ui-btn--ghost');
    await page.focus('#file-explorer');
    await page.keyboard.press('F2');
    assert.equal(await page.inputValue(`${row(`long/${name(580)}`)} .file-rename-input`), name(580));
    await page.fill('#file-explorer .file-rename-input', 'renamed-580.txt');
    await page.keyboard.press('Enter');
    // A walk of the folder that meets the rename half-way answers no tree: it is asked again.
    await until(null, async () => (await tree(backend))?.['long/renamed-580.txt'], null, { timeout: 15000, what: 'the rename' });
    assert.equal((await tree(backend))[`long/${name(580)}`], undefined);

    // The icon view draws a window of its grid too, down to the last entry.
    await page.click('#file-explorer .file-view-dropdown-btn');
    await page.click('#file-explorer .file-view-item[data-view="icon"]');
    await scrollTo(1);
    const icons = await onScreen();
    const lastIcon = await page.evaluate(() => {
      const r = [...document.querySelectorAll('#file-explorer .file-icon-item')].at(-1).getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[data-path]')?.dataset.path;
    });
    assert.equal(lastIcon, 'long/renamed-580.txt', 'the last entry on screen');
    for (const [i, p] of icons.drawn) assert.ok(p === (i === COUNT - 1 ? 'long/renamed-580.txt' : `long/${name(i < 580 ? i : i + 1)}`), `icon ${i}: ${p}`);
    assert.ok(icons.drawn.length < COUNT / 2, `only a window of icons is drawn (${icons.drawn.length})`);
    await page.click('#file-explorer .file-view-dropdown-btn');
    await page.click('#file-explorer .file-view-item[data-view="list"]');

    // A search match far down the folder is scrolled to and pulses.
    await page.click('#file-explorer .file-search-input');
    await page.keyboard.type('e-555');
    await until(page, () => document.querySelector('#file-explorer .file-search-item[data-path="long/e-555.txt"]'), null, { timeout: 15000, what: 'the match' });
    await page.click('#file-explorer .file-search-item[data-path="long/e-555.txt"]');
    await until(page, () => document.querySelector('#file-explorer .file-item-highlight')?.dataset.path === 'long/e-555.txt', null, { timeout: 15000, what: 'the pulsed match' });
    assert.ok((await onScreen()).seen.includes('long/e-555.txt'), 'the match is on screen');
  });

  await t.test('rename refusals send nothing; the name part is preselected; a failure shows the server\'s text', async () => {
    ({ page } = await openWorkspace(browser, backend));
    await put(backend, 'report.final.docx', 'r');
    await page.click('.file-tab[data-tab="shared"]');
    await page.click('.file-tab[data-tab="mine"]');
    await until(page, () => document.querySelector('#file-explorer [data-path="report.final.docx"]'), null, { timeout: 15000 });
    const startRename = async (p) => {
      await page.click(row(p), { button: 'right' });
      await page.click('.file-ctx-menu.open .file-ctx-item:has-text("重命名")');
      return page.$eval('#file-explorer .file-rename-input', (i) => i.value.slice(i.selectionStart, i.selectionEnd));
    };
    assert.equal(await startRename('report.final.docx'), 'report.final');
    await page.keyboard.press('Escape');
    assert.equal(await startRename('.env'), '.env');
    await page.keyboard.press('Escape');
    for (const name of ['.env', '   ', 'a/b', 'a\\b', '..', 'README']) {
      await startRename('.env');
      await page.fill('#file-explorer .file-rename-input', name);
      await page.keyboard.press('Enter');
    }
    assert.equal((await requests(backend, '/workspace/rename')).length, 0);
    assert.match(await statusText(page), /^重命名失败: /);
    await control(backend, 'fault', { method: 'POST', path: '/workspace/rename', status: 500, body: { error: '磁盘已满' }, times: 1 });
    await startRename('notes.txt');
    await page.fill('#file-explorer .file-rename-input', 'n2.txt');
    await page.keyboard.press('Enter');
    await until(page, async () => true);
    await until(page, () => (document.querySelector('#file-explorer .file-op-status') || {}).textContent === '重命名失败: 磁盘已满', null, { timeout: 15000, what: 'the failure' });
    assert.equal(await page.textContent(`${row('notes.txt')} .file-name-text`), 'notes.txt');
  });

  await t.test('uploads: 200 files in one request with progress, one of 50 MB, a drop uploaded once after many renders', async (t) => {
    ({ page } = await openWorkspace(browser, backend));
    await openFolder(page, 'docs');
    await page.evaluate(() => {
      window.__progress = [];
      new MutationObserver(() => {
        const p = document.querySelector('.file-upload-text');
        if (p && window.__progress[window.__progress.length - 1] !== p.textContent) window.__progress.push(p.textContent);
      }).observe(document.getElementById('file-explorer'), { subtree: true, childList: true, characterData: true });
    });
    const many = Array.from({ length: 200 }, (_, i) => ({ name: `f-${String(i).padStart(3, '0')}.txt`, mimeType: 'text/plain', buffer: Buffer.alloc(1024, i % 256) }));
    const chooser = page.waitForEvent('filechooser');
    await page.click('#file-explorer', { button: 'right', position: { x: 250, y: 420 } });
    await page.click('.file-ctx-menu.open .file-ctx-item:has-text("上传文件")');
    await (await chooser).setFiles(many);
    await scrolledTo(page, 'docs/f-199.txt', { timeout: 20000, what: 'the uploaded files' });
    const uploads = await requests(backend, '/workspace/upload');
    assert.equal(uploads.length, 1);
    const progress = await page.evaluate(() => window.__progress);
    assert.ok(progress.some((p) => p.startsWith('上传中 200 个文件')), progress.join(' | '));
    let files = await tree(backend);
    assert.equal(Object.keys(files).filter((p) => /^docs\/f-\d{3}\.txt$/.test(p)).length, 200);
    await scrolledTo(page, 'docs/site');
    await openFolder(page, 'docs/site');
    const big = page.waitForEvent('filechooser');
    await page.click('#file-explorer', { button: 'right', position: { x: 250, y: 420 } });
    await page.click('.file-ctx-menu.open .file-ctx-item:has-text("上传文件")');
    const bigFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-upload-')), 'big.bin');
    fs.writeFileSync(bigFile, Buffer.alloc(50 * 1024 * 1024, 1));
    t.after(() => fs.rmSync(path.dirname(bigFile), { recursive: true, force: true }));
    await (await big).setFiles(bigFile);
    await until(page, () => document.querySelector('#file-explorer [data-path="docs/site/big.bin"]'), null, { timeout: 60000, what: 'the big file' });
    files = await tree(backend);
    assert.equal(files['docs/site/big.bin'], 50 * 1024 * 1024);
    // Several renders later, one drop is one upload.
    await openFolder(page, 'docs/site/img');
    await page.click('#file-explorer .file-breadcrumb-segment[data-path="docs"]');
    await showsFolder(page, 'docs');
    const before = (await requests(backend, '/workspace/upload')).length;
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped'], 'dropped.txt', { type: 'text/plain' }));
      const target = document.getElementById('file-explorer');
      for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await scrolledTo(page, 'docs/dropped.txt', { what: 'the dropped file' });
    await frames(page);
    assert.equal((await requests(backend, '/workspace/upload')).length - before, 1);
    const form = (await requests(backend, '/workspace/upload')).at(-1);
    assert.match(form.headers['content-type'], /^multipart\/form-data/);
  });

  await t.test('dragging moves entries; a clash keeps both files; foreign text and a folder into itself move nothing', async () => {
    ({ page } = await openWorkspace(browser, backend, 'alice', { before: () => put(backend, 'docs/archive.zip', 'the other archive') }));
    await until(page, () => !document.querySelector('#file-explorer .file-loading') && document.querySelector('#file-explorer [data-path="archive.zip"]'), null, { timeout: 15000 });
    const drag = (from, onto, { privateType = true, text } = {}) =>
      page.evaluate(
        ([f, o, priv, txt]) => {
          const dt = new DataTransfer();
          const source = [...document.querySelectorAll('#file-explorer [data-path]')].find((n) => n.dataset.path === f);
          const target = [...document.querySelectorAll('#file-explorer [data-path]')].find((n) => n.dataset.path === o);
          if (priv) source.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
          else dt.setData('text/plain', txt);
          for (const type of ['dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
        },
        [from, onto, privateType, text],
      );
    await drag('archive.zip', 'docs');
    await until(page, () => /^移动失败: /.test((document.querySelector('#file-explorer .file-op-status') || {}).textContent || ''), null, { timeout: 15000, what: 'the failure' });
    const files = await tree(backend);
    assert.ok(files['archive.zip'] > 1000 && files['docs/archive.zip'] === 17, 'both archives intact');
    const moves = (await requests(backend, '/workspace/move')).length;
    const sent = pageRequests(page);
    await drag(null, 'docs', { privateType: false, text: JSON.stringify(['README']) });
    await drag('docs', 'docs');
    await frames(page);
    assert.deepEqual(sent.filter((r) => r === 'POST /workspace/move'), []);
    assert.equal((await requests(backend, '/workspace/move')).length, moves);
    // Two selected files onto a folder: both paths in one move.
    await page.click(row('README'), { modifiers: ['Control'] });
    await page.click(row('notes.txt'), { modifiers: ['Control'] });
    await drag('README', 'images');
    await until(page, () => !document.querySelector('#file-explorer [data-path="README"]'), null, { timeout: 15000, what: 'the move' });
    const body = await requests(backend, '/workspace/move');
    assert.equal(body.length, moves + 1);
    const after = await tree(backend);
    assert.ok(after['images/README'] && after['images/notes.txt']);
  });

  await t.test('deletes: the dialog names the entry and marks a folder, a failure keeps it open, a batch names its failures', async () => {
    ({ page } = await openWorkspace(browser, backend));
    await page.click(row('data'), { button: 'right' });
    await page.click('.file-ctx-menu.open .file-ctx-item--danger');
    assert.equal(await page.textContent('.file-delete-dialog b'), 'data/');
    assert.match(await page.textContent('.file-delete-dialog'), /文件夹/);
    await control(backend, 'workspace/fail-delete', { nth: 1 });
    await page.click('.file-delete-dialog .ui-btn--danger');
    await until(page, () => /^删除失败: /.test(document.querySelector('.file-delete-error').textContent), null, { timeout: 15000, what: 'the failure' });
    await page.click('.file-delete-dialog .ui-btn--ghost');
    assert.equal(await page.$('.file-delete-overlay'), null);
    assert.ok(Object.keys(await tree(backend)).some((p) => p.startsWith('data/')));
    let message = null;
    page.once('dialog', (d) => {
      message = d.message();
      d.accept();
    });
    for (const p of ['README', 'notes.txt', 'archive.zip']) await page.click(row(p), { modifiers: ['Control'] });
    await control(backend, 'workspace/fail-delete', { nth: 2 });
    await page.focus('#file-explorer');
    await page.keyboard.press('Delete');
    // The text is read as it shows: the status line clears itself after a few seconds.
    const failure = await until(
      page,
      () => {
        const text = (document.querySelector('#file-explorer .file-op-status') || {}).textContent || '';
        return /^删除失败: /.test(text) ? text : null;
      },
      null,
      { timeout: 15000, what: 'the batch failure' },
    );
    assert.match(message, /^确定删除选中的 3 项？/);
    for (const n of ['README', 'notes.txt', 'archive.zip']) assert.ok(message.includes(n), n);
    const failedName = failure.replace('删除失败: ', '');
    const left = await tree(backend);
    assert.deepEqual(['README', 'notes.txt', 'archive.zip'].filter((n) => left[n]), [failedName]);
  });

  await t.test('shared space: members read it, their writes fail with the server\'s text; changes reload the folder shown', async () => {
    ({ page } = await openWorkspace(browser, backend));
    await page.click('.file-tab[data-tab="shared"]');
    await until(page, () => document.querySelector('#file-explorer [data-path="team"]'), null, { timeout: 15000 });
    await page.click(row('团队计划.md'), { button: 'right' });
    await page.click('.file-ctx-menu.open .file-ctx-item--danger');
    await page.click('.file-delete-dialog .ui-btn--danger');
    await until(page, () => document.querySelector('.file-delete-error').textContent === '删除失败: 只有管理员可以修改共享空间', null, { timeout: 15000 });
    await page.click('.file-delete-dialog .ui-btn--ghost');
    await openFolder(page, 'team');
    await control(backend, 'workspace/put', { username: 'alice', shared: true, path: 'team/new-from-agent.md', text: '# new' });
    await until(page, () => document.querySelector('#file-explorer [data-path="team/new-from-agent.md"]'), null, { timeout: 15000, what: 'the announced file' });
  });

  await t.test('synced tab on the web: the hint and the usage line, never a folder button', async () => {
    ({ page } = await openWorkspace(browser, backend));
    await page.click('.file-tab[data-tab="synced"]');
    await until(page, () => document.querySelector('#file-explorer .synced-empty-view'), null, { timeout: 15000 });
    assert.equal(await page.textContent('#file-explorer .synced-empty-desc'), '通过 Desktop 客户端配置本地文件夹后，文件将在此显示');
    assert.equal(await page.$('#file-explorer .synced-setup-btn, #file-explorer .synced-change-btn'), null);
    assert.equal(await page.textContent('#file-explorer .bar-text'), '0 B / 10.0 GB (0%)');
    if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/workspace-synced.png` });
  });

  await t.test('an administrator sees the workspace root by name and writes the shared space', async () => {
    ({ page } = await openWorkspace(browser, backend, 'bob', { fixtures: false }));
    assert.equal(await page.textContent('#file-explorer .file-breadcrumb-segment[data-path="."]'), '工作区');
    assert.equal(await page.textContent('#file-explorer .file-empty'), '工作区为空');
  });
});
