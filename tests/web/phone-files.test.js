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
