// Spreadsheet to PDF for the preview: every sheet of the workbook becomes a titled table of its
// used cells, each shown as its cell format has it (numbers, percentages, dates), a merged
// range once, drawn with a font that has the Chinese glyphs when one is installed. What lies
// past the drawn rows and columns is stated on the page. A conversion is kept by the file's
// content, so that opening the same file again does not convert it again. A workbook that
// cannot be read throws.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { formatCell } from './cell-format.js';

const require = createRequire(import.meta.url);

const CJK_FONTS = [
  ['/usr/share/fonts/truetype/wqy/wqy-microhei.ttc', 'WenQuanYiMicroHei'],
  ['/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc', 'NotoSansCJKsc-Regular'],
];
const MAX_COLUMNS = 12;
const MAX_ROWS = 2000;
const CELL_PAD = 4;
const ROW_HEIGHT = 18;
// Kept conversions: the last few files, by content.
const CACHE_ENTRIES = 8;
const cache = new Map();

function cjkFont() {
  for (const [file, name] of CJK_FONTS) if (fs.existsSync(file)) return { file, name };
  return null;
}

// Column and row numbers (1-based) of an "A1" address.
function address(ref) {
  const m = /^([A-Z]+)(\d+)$/.exec(ref);
  let col = 0;
  for (const ch of m[1]) col = col * 26 + ch.charCodeAt(0) - 64;
  return { col, row: Number(m[2]) };
}

// The merged ranges of a sheet as {top, left, bottom, right}.
function merges(ws) {
  return (ws.model.merges || []).map((range) => {
    const [a, b = a] = range.split(':');
    const from = address(a);
    const to = address(b);
    return { top: from.row, left: from.col, bottom: to.row, right: to.col };
  });
}

function cutNote(hiddenRows, hiddenColumns) {
  const parts = [];
  if (hiddenRows > 0) parts.push(`${hiddenRows.toLocaleString('en-US')} rows not shown`);
  if (hiddenColumns > 0) parts.push(`${hiddenColumns.toLocaleString('en-US')} columns not shown`);
  return parts.join(', ');
}

async function readWorkbook(bytes) {
  const ExcelJS = require('exceljs');
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(bytes);
  const sheets = [];
  wb.eachSheet((ws) => {
    const rows = [];
    let width = 0;
    ws.eachRow({ includeEmpty: true }, (row, n) => {
      if (n > MAX_ROWS) return;
      const cells = [];
      row.eachCell({ includeEmpty: true }, (cell, col) => {
        if (col > MAX_COLUMNS) return;
        // A merged range shows its value once, in its first cell.
        cells[col - 1] = cell.isMerged && cell.master && cell.master.address !== cell.address ? '' : formatCell(cell);
      });
      for (let i = 0; i < cells.length; i++) if (cells[i] === undefined) cells[i] = '';
      width = Math.max(width, cells.length);
      rows[n - 1] = cells;
    });
    for (let i = 0; i < rows.length; i++) if (!rows[i]) rows[i] = [];
    // Within a drawn row, the columns a merged range covers form one box from its left end.
    const spans = new Map();
    for (const m of merges(ws)) {
      const right = Math.min(m.right, MAX_COLUMNS);
      for (let r = m.top; r <= Math.min(m.bottom, MAX_ROWS); r++) {
        for (let c = m.left; c <= right; c++) spans.set(`${r}:${c}`, c === m.left ? right - m.left + 1 : 0);
      }
    }
    const note = cutNote(ws.rowCount - MAX_ROWS, ws.columnCount - MAX_COLUMNS);
    sheets.push({ name: ws.name, rows, width, spans, note, rowsCut: ws.rowCount > MAX_ROWS });
  });
  return sheets;
}

function drawNote(doc, text, x, y) {
  doc.fontSize(10).fillColor('#a04000').text(text, x, y, { lineBreak: false });
}

function drawSheet(doc, sheet) {
  const left = doc.page.margins.left;
  const usable = doc.page.width - left - doc.page.margins.right;
  const colWidth = usable / Math.max(1, sheet.width);
  const bottom = doc.page.height - doc.page.margins.bottom;
  doc.fontSize(16).fillColor('#000000').text(sheet.name, left, doc.page.margins.top);
  let y = doc.y + 4;
  if (sheet.note) {
    drawNote(doc, sheet.note, left, y);
    y += 16;
  }
  y += 4;
  doc.fontSize(10);
  sheet.rows.forEach((row, i) => {
    if (y + ROW_HEIGHT > bottom) {
      doc.addPage();
      y = doc.page.margins.top;
    }
    for (let c = 0; c < sheet.width; c++) {
      const span = sheet.spans.has(`${i + 1}:${c + 1}`) ? sheet.spans.get(`${i + 1}:${c + 1}`) : 1;
      if (span === 0) continue;
      const x = left + c * colWidth;
      const w = colWidth * Math.min(span, sheet.width - c);
      doc.rect(x, y, w, ROW_HEIGHT).lineWidth(0.5).strokeColor('#999999').stroke();
      const text = row[c] || '';
      if (text) doc.fillColor('#000000').text(text, x + CELL_PAD, y + CELL_PAD, { width: w - 2 * CELL_PAD, height: ROW_HEIGHT - CELL_PAD, ellipsis: true, lineBreak: false });
    }
    y += ROW_HEIGHT;
  });
  if (sheet.rowsCut) {
    if (y + ROW_HEIGHT > bottom) {
      doc.addPage();
      y = doc.page.margins.top;
    }
    drawNote(doc, '… ' + sheet.note, left, y + CELL_PAD);
  }
}

async function convert(bytes) {
  const sheets = await readWorkbook(bytes);
  const PDFDocument = require('pdfkit');
  return new Promise((resolve, reject) => {
    const doc = new PDFDocument({ autoFirstPage: false, info: { Title: sheets[0]?.name || 'Workbook' } });
    const chunks = [];
    doc.on('data', (c) => chunks.push(c));
    doc.on('end', () => resolve(Buffer.concat(chunks)));
    doc.on('error', reject);
    try {
      const font = cjkFont();
      if (font) doc.registerFont('cjk', font.file, font.name);
      for (const sheet of sheets.length ? sheets : [{ name: 'Sheet1', rows: [], width: 1, spans: new Map(), note: '' }]) {
        doc.addPage({ size: 'A4', margin: 36 });
        if (font) doc.font('cjk');
        drawSheet(doc, sheet);
      }
      doc.end();
    } catch (err) {
      reject(err);
    }
  });
}

// Resolves with the PDF bytes. The same content, asked again (or while it is being
// converted), gets the kept conversion; a failed one is not kept.
function xlsxToPdf(bytes) {
  const key = crypto.createHash('sha256').update(bytes).digest('hex');
  let pending = cache.get(key);
  if (pending) {
    cache.delete(key);
  } else {
    pending = convert(bytes);
    pending.catch(() => {
      if (cache.get(key) === pending) cache.delete(key);
    });
  }
  cache.set(key, pending);
  while (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value);
  return pending;
}

export { xlsxToPdf };
