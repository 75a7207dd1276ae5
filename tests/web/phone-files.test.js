// The workspace on a phone (390 × 844, touch), on the real page signed in as alice: the file
// table spans the screen's width.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until, animationsDone } from './lib/client-page.js';
import { openSignedIn } from './lib/real-page.js';

test('the file table on a phone spans the screen', async (t) => {
  const { backend, page } = await setup(t, { browser: { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } } });
  for (const path of ['周报-第一周.docx', '预算表.xlsx', 'notes/a.txt']) await control(backend, 'sync/put', { username: 'alice', path, text: 'x'.repeat(300) });
  await openSignedIn(page, backend, 'alice');
  await page.tap('#mobile-tabbar-to-desktop');
  await page.tap('.mobile-icon-item[data-app="workspace"]');
  await until(page, () => document.querySelector('#mobile-app-panel .file-table .file-row'), null, { timeout: 30000, what: 'the file rows' });
  await animationsDone(page);
  const rows = await until(page, () => {
    // Each row from its first cell's left edge to its size cell's right edge.
    const all = [...document.querySelectorAll('#mobile-app-panel .file-table tr')].filter((r) => r.querySelector('.file-size'));
    return all.length ? all.map((r) => [Math.round(r.cells[0].getBoundingClientRect().left), Math.round(r.querySelector('.file-size').getBoundingClientRect().right)]) : null;
  }, null, { timeout: 30000, what: 'the file rows' });
  for (const [left, right] of rows) assert.ok(left <= 4 && right >= 386, `a row from ${left} to ${right} of 390 px`);
});

test('the phone\'s selecting mode deletes what it selected', async (t) => {
  const { backend, page } = await setup(t, { browser: { viewport: { width: 390, height: 844 }, contextOptions: { hasTouch: true, isMobile: true } } });
  for (const path of ['一.txt', '二.txt', '三.txt']) await control(backend, 'workspace/put', { username: 'alice', path, text: path });
  await openSignedIn(page, backend, 'alice');
  await page.tap('#mobile-tabbar-to-desktop');
  await page.tap('.mobile-icon-item[data-app="workspace"]');
  const row = (name) => `#mobile-app-panel .file-row[data-path="${name}"]`;
  await until(page, (s) => document.querySelector(s), row('三.txt'), { timeout: 30000, what: 'the files' });
  await animationsDone(page);
  await page.tap('#mobile-app-panel .file-select-btn');
  await page.tap(row('一.txt'));
  await page.tap(row('二.txt'));
  assert.equal(await page.textContent('#mobile-app-panel .file-selection-count'), '已选 2 项');
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    d.accept();
  });
  await page.tap('#mobile-app-panel .file-selection-delete');
  // The folder is listed again after the deletes: one listing without the two and with the third
  // (the table is empty for a moment while it reloads).
  await until(
    page,
    ([gone1, gone2, kept]) => !document.querySelector(gone1) && !document.querySelector(gone2) && document.querySelector(kept),
    [row('一.txt'), row('二.txt'), row('三.txt')],
    { what: 'the two selected deleted and the third kept' },
  );
  assert.equal(asked.length, 1);
  assert.match(asked[0], /^确定删除选中的 2 项？/);
});
