// Documents as other programs write them, in the file preview and in the standalone preview
// page: PDFs whose Chinese font is only named (not carried), embedded fonts, Ghostscript's
// output and a long document drawn as it scrolls; pandoc's and python-docx's DOCX files with
// their pictures, bullets and page margins; and an openpyxl workbook through the stand-in's
// conversion, with its formats, its merged title and what it leaves out.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until } from './lib/client-page.js';
import { openWorkspace } from './lib/workspace-page.js';
import { TEXT, drawnInk, cjkPdf, embeddedPdf, ghostscriptPdf, longPdf, pandocDocx, pythonDocx, workbook } from './lib/real-documents.js';

const LONG_PAGES = 150;
const BIG = { rows: 10002, columns: 20 };

// Each file once for the whole file, under real/ in alice's workspace.
const FILES = {
  'real/cjk.pdf': cjkPdf(),
  'real/embedded.pdf': embeddedPdf(),
  'real/ghostscript.pdf': ghostscriptPdf(),
  'real/long.pdf': longPdf(LONG_PAGES),
  'real/pandoc.docx': pandocDocx(),
  'real/python.docx': pythonDocx(),
  'real/book.xlsx': workbook(),
  'real/big.xlsx': workbook(BIG),
};

// [file, pages, whether page 1 and page 2 say different things]
const PDFS = [
  ['real/cjk.pdf', 2, true],
  ['real/embedded.pdf', 3, false],
  ['real/ghostscript.pdf', 2, true],
];

// Where each preview puts its PDF pages.
const SURFACES = {
  preview: { page: '#fp-body .fp-pdf-page', body: '#fp-body' },
  standalone: { page: '#content .pdf-page', body: '#content' },
};

function serveUrl(backend, token, file) {
  return `${backend.url}/workspace/serve?path=${encodeURIComponent(file)}&token=${encodeURIComponent(token)}`;
}

const pageInk = (page, selector, n) => page.evaluate(drawnInk, [selector, n]);

// Waits until page `n` shows ink (it is drawn after its canvas is placed), scrolling it into
// view first.
async function inked(page, surface, n, what) {
  await page.evaluate(([sel, k]) => document.querySelectorAll(sel)[k - 1].scrollIntoView(), [surface.page, n]);
  return until(null, async () => {
    const got = await pageInk(page, surface.page, n);
    return got && got.ink > 0 ? got : null;
  }, null, { timeout: 30000, what: `ink on page ${n} of ${what}` });
}

async function checkPdf(page, surface, [file, pages, different]) {
  await until(page, ([sel, count]) => document.querySelectorAll(sel).length === count, [surface.page, pages], { timeout: 30000, what: `${pages} pages of ${file}` });
  const first = await inked(page, surface, 1, file);
  if (different) {
    const second = await inked(page, surface, 2, file);
    // Missing glyphs would draw the same boxes for both lines.
    assert.notEqual(first.map, second.map, `${file}: pages 1 and 2 look alike`);
  }
}

// The previewed document's frame (a frame of its own text inside the contained outer one).
function documentFrame(page) {
  return until(null, async () => page.frames().find((f) => f.url() === 'about:srcdoc' && f.parentFrame()?.url() === 'about:srcdoc'), null, { timeout: 30000, what: "the document's frame" });
}

// What a rendered DOCX shows: its text, its pictures, its list markers, its pages' margins and
// widths.
async function docxView(frame, pageClass) {
  await until(frame, () => [...document.images].every((i) => i.complete), null, { what: 'the pictures loaded' });
  return frame.evaluate((cls) => {
    const pages = [...document.querySelectorAll('section.' + cls)];
    return {
      text: document.body.innerText,
      images: [...document.images].map((i) => ({ type: i.getAttribute('src').split(';')[0], width: i.naturalWidth })),
      markers: [...document.querySelectorAll('p')].map((p) => getComputedStyle(p, '::before').content).filter((c) => c && c !== 'none' && c !== 'normal'),
      margins: pages.map((s) => getComputedStyle(s).paddingLeft),
      widths: pages.map((s) => s.getBoundingClientRect().width),
      pages: pages.length,
    };
  }, pageClass);
}

// The text of each page of a PDF the backend answers at `path`, read by the page's PDF library.
function pdfText(page, path) {
  return page.evaluate(async (p) => {
    const lib = await import('/vendor/pdfjs/pdf.min.js');
    lib.GlobalWorkerOptions.workerSrc = '/vendor/pdfjs/pdf.worker.min.js';
    const res = await fetch(p, { headers: { Authorization: 'Bearer ' + localStorage.getItem('orvel_access_token') } });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const doc = await lib.getDocument({ data: new Uint8Array(await res.arrayBuffer()), isEvalSupported: false }).promise;
    const pages = [];
    for (let n = 1; n <= doc.numPages; n++) pages.push((await (await doc.getPage(n)).getTextContent()).items.map((i) => i.str).join(' '));
    return pages;
  }, path);
}

test('real documents', async (t) => {
  const { backend, browser } = await setup(t);
  let page;
  let token;
  t.before(async () => {
    ({ page } = await openWorkspace(browser, backend, 'alice', {
      before: async () => {
        for (const [path, bytes] of Object.entries(FILES)) {
          const r = await control(backend, 'workspace/put', { username: 'alice', path, base64: bytes.toString('base64') });
          assert.equal(r.status, 200, path);
        }
      },
    }));
    token = await page.evaluate(() => localStorage.getItem('orvel_access_token'));
  });

  const preview = (file) => page.evaluate(([url, name]) => window.FilePreview.open(url, name), [serveUrl(backend, token, file), file.split('/').pop()]);
  const close = async () => {
    await page.evaluate(() => window.FilePreview.close());
    await until(page, () => document.querySelector('.fp-overlay')?.style.display === 'none', null, { what: 'the preview closed' });
  };
  const standalone = async (file) => {
    const view = await browser.newPage();
    await view.goto(`${backend.url}/preview-page/index.html?url=${encodeURIComponent(serveUrl(backend, token, file))}&token=${encodeURIComponent(token)}`);
    return view;
  };

  await t.test('PDFs show their pages and their text, Chinese in a font they only name included', async () => {
    for (const c of PDFS) {
      await preview(c[0]);
      await checkPdf(page, SURFACES.preview, c);
      await close();
      const view = await standalone(c[0]);
      await checkPdf(view, SURFACES.standalone, c);
      await view.close();
    }
  });

  await t.test('a long PDF draws its pages as they scroll into view', async () => {
    await preview('real/long.pdf');
    await checkPdf(page, SURFACES.preview, ['real/long.pdf', LONG_PAGES, true]);
    assert.equal(await page.evaluate(() => !!document.querySelectorAll('#fp-body .fp-pdf-page')[149].querySelector('canvas')), false, 'the last page drawn before it came near');
    await inked(page, SURFACES.preview, LONG_PAGES, 'the last page');
    await close();
  });

  await t.test('DOCX files show their text, their pictures, their bullets and their margins', async () => {
    const cases = [
      // [file, texts, picture widths, bullet markers, pages]
      ['real/pandoc.docx', [TEXT.pandocTitle, TEXT.pandocBody], [120], 0, 1],
      ['real/python.docx', [TEXT.docxTitle, ...TEXT.bullets], [90], 2, 2],
    ];
    for (const [file, texts, widths, bullets, pages] of cases) {
      for (const where of ['preview', 'standalone']) {
        const view = where === 'preview' ? page : await standalone(file);
        if (where === 'preview') await preview(file);
        const got = await docxView(await documentFrame(view), where === 'preview' ? 'fp-docx-content' : 'docx-content');
        const label = `${file} in the ${where}`;
        for (const text of texts) assert.ok(got.text.includes(text), `${label}: ${text} in ${JSON.stringify(got.text)}`);
        assert.deepEqual(got.images, widths.map((width) => ({ type: 'data:image/png', width })), label);
        assert.equal(got.markers.length, bullets, `${label}: ${JSON.stringify(got.markers)}`);
        for (const m of got.markers) assert.match(m, /^"•/, `${label}: the bullet ${m}`);
        assert.equal(got.pages, pages, label);
        for (const m of got.margins) assert.ok(parseFloat(m) >= 48, `${label}: a page margin of ${m}`);
        for (const w of got.widths) assert.ok(w >= 700, `${label}: a page ${w} px wide`);
        if (where === 'preview') await close();
        else await view.close();
      }
    }
  });

  await t.test('a spreadsheet shows its cells as formatted, a merged title once, and what it leaves out', async () => {
    const [sheet] = await pdfText(page, '/workspace/preview-xlsx?path=' + encodeURIComponent('real/book.xlsx'));
    for (const shown of ['49.26%', '2026-12-17', '2,300.50', '1,234,567', '=A2+B2']) assert.ok(sheet.includes(shown), `${shown} in ${sheet}`);
    assert.equal(sheet.split('季度汇总').length - 1, 1, sheet);
    assert.ok(!/not shown/.test(sheet), sheet);

    const big = await pdfText(page, '/workspace/preview-xlsx?path=' + encodeURIComponent('real/big.xlsx'));
    const all = big.join('\n');
    assert.ok(all.includes('8,002 rows not shown'), 'the cut rows stated');
    assert.ok(all.includes('8 columns not shown'), 'the cut columns stated');
    assert.ok(/\bR2000\b/.test(all) && !/\bR2001\b/.test(all), 'rows up to the limit');
    assert.ok(/\bC12\b/.test(all) && !/\bC13\b/.test(all), 'columns up to the limit');

    // The same path with other content is converted anew.
    await control(backend, 'workspace/put', { username: 'alice', path: 'real/book.xlsx', base64: workbook({ rows: 3, columns: 2 }).toString('base64') });
    const again = await pdfText(page, '/workspace/preview-xlsx?path=' + encodeURIComponent('real/book.xlsx'));
    assert.ok(/\bR3\b/.test(again.join('\n')), 'the new content shown');
  });
});
