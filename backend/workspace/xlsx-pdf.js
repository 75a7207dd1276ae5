// Spreadsheet to PDF for the preview: every sheet of the workbook becomes a titled table of its
// used cells, drawn with a font that has the Chinese glyphs when one is installed. A workbook
// that cannot be read throws.

import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

const CJK_FONTS = [
  ['/usr/share/fonts/truetype/wqy/wqy-microhei.ttc', 'WenQuanYiMicroHei'],
  ['/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc', 'NotoSansCJKsc-Regular'],
];
const MAX_COLUMNS = 12;
const MAX_ROWS = 2000;
const CELL_PAD = 4;
const ROW_HEIGHT = 18;

function cjkFont() {
  for (const [file, name] of CJK_FONTS) if (fs.existsSync(file)) return { file, name };
  return null;
}

// The text a cell shows: a formula's result, a date as its ISO day, rich text joined.
function cellText(cell) {
  const v = cell.value;
  if (v === null || v === undefined) return '';
  if (v instanceof Date) return v.toISOString().slice(0, 10);
  if (typeof v === 'object') {
    if ('result' in v) return v.result === undefined || v.result === null ? '' : String(v.result);
    if (Array.isArray(v.richText)) return v.richText.map((r) => r.text).join('');
    if ('text' in v) return String(v.text);
    if ('error' in v) return String(v.error);
    return '';
  }
  return String(v);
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
        if (col <= MAX_COLUMNS) cells[col - 1] = cellText(cell);
      });
      for (let i = 0; i < cells.length; i++) if (cells[i] === undefined) cells[i] = '';
      width = Math.max(width, cells.length);
      rows[n - 1] = cells;
    });
    for (let i = 0; i < rows.length; i++) if (!rows[i]) rows[i] = [];
    sheets.push({ name: ws.name, rows, width });
  });
  return sheets;
}

function drawSheet(doc, sheet) {
  const left = doc.page.margins.left;
  const usable = doc.page.width - left - doc.page.margins.right;
  const colWidth = usable / Math.max(1, sheet.width);
  doc.fontSize(16).text(sheet.name, left, doc.page.margins.top);
  let y = doc.y + 8;
  doc.fontSize(10);
  for (const row of sheet.rows) {
    if (y + ROW_HEIGHT > doc.page.height - doc.page.margins.bottom) {
      doc.addPage();
      y = doc.page.margins.top;
    }
    for (let c = 0; c < sheet.width; c++) {
      const x = left + c * colWidth;
      doc.rect(x, y, colWidth, ROW_HEIGHT).lineWidth(0.5).strokeColor('#999999').stroke();
      const text = row[c] || '';
      if (text) doc.fillColor('#000000').text(text, x + CELL_PAD, y + CELL_PAD, { width: colWidth - 2 * CELL_PAD, height: ROW_HEIGHT - CELL_PAD, ellipsis: true, lineBreak: false });
    }
    y += ROW_HEIGHT;
  }
}

// Resolves with the PDF bytes.
async function xlsxToPdf(bytes) {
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
      for (const sheet of sheets.length ? sheets : [{ name: 'Sheet1', rows: [], width: 1 }]) {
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

export { xlsxToPdf };
