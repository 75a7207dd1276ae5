// A PDF whose Chinese font is named but not carried, shown by the real program: the character
// maps the drawing needs come from the program's built-in files.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, waitFor, signInHost } from './lib/host-harness.js';
import { control } from '../web/lib/client-page.js';
import { TEXT, cjkPdf, drawnInk } from '../web/lib/real-documents.js';

const PAGE = '#fp-body .fp-pdf-page';

test('a PDF with a Chinese font it only names, in the real program', async (t) => {
  const host = await startHost(t);
  const { session, backend } = host;
  await control(backend, 'workspace/put', { username: 'alice', path: 'real/cjk.pdf', base64: cjkPdf().toString('base64') });
  const tokens = await signInHost(session, backend, 'alice');
  await waitFor(() => session.execute(() => !!document.querySelector('.navibar-item[data-win="win-workspace"]')), 'the signed-in page', 60000);

  const url = `${backend.url}/workspace/serve?path=${encodeURIComponent('real/cjk.pdf')}&token=${encodeURIComponent(tokens.accessToken)}`;
  await session.execute((u) => window.FilePreview.open(u, 'cjk.pdf'), url);
  await waitFor(() => session.execute((sel, n) => document.querySelectorAll(sel).length === n, PAGE, TEXT.cjkPages.length), 'the pages', 30000);
  const inks = [];
  for (let n = 1; n <= TEXT.cjkPages.length; n++) {
    await session.execute((sel, k) => document.querySelectorAll(sel)[k - 1].scrollIntoView(), PAGE, n);
    inks.push(
      await waitFor(async () => {
        const got = await session.execute(drawnInk, [PAGE, n]);
        return got && got.ink > 0 ? got : null;
      }, `ink on page ${n}`, 30000),
    );
  }
  // Missing glyphs would draw the same boxes on both pages.
  assert.notEqual(inks[0].map, inks[1].map, 'the two pages look alike');
});
