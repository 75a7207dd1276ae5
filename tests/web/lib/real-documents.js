// Real documents for the preview tests, made at test time by the writers other programs use
// (Debian's reportlab, python-docx, openpyxl, pandoc and Ghostscript, installed by
// scripts/install-deps.sh), never by the libraries of our own stand-in. Each maker resolves
// with the file's bytes; `TEXT` holds what each one says, so that a test can look for it.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makePng as png } from '../../../backend/seed/conversations.js';

// Debian's interpreter: its modules are the ones installed, whatever python3 the PATH finds.
const PYTHON = '/usr/bin/python3';
const CJK_TTC = '/usr/share/fonts/truetype/wqy/wqy-microhei.ttc';

// Two lines of the same length: drawn glyphs differ between them, missing-glyph boxes do not.
const TEXT = {
  cjkPages: ['你好世界中文预览', '春夏秋冬东南西北'],
  embedded: '嵌入字体的文档',
  ghost: ['Ghostscript page one', 'Ghostscript page two'],
  pandocTitle: '项目周报',
  pandocBody: '本周完成了预览的修复。',
  docxTitle: '会议纪要',
  bullets: ['第一条决定', '第二条决定'],
};

function workDir() {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'orvel-docs-'));
}

// Runs a Python script with `args`; it writes its document to the path it is given last.
function python(script, args, name) {
  const dir = workDir();
  const out = path.join(dir, name);
  execFileSync(PYTHON, ['-c', script, ...args, out], { stdio: ['ignore', 'ignore', 'pipe'] });
  const bytes = fs.readFileSync(out);
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// Chinese in reportlab's built-in CID font: the PDF names STSong-Light in the predefined
// UniGB-UCS2-H encoding and carries no font at all.
function cjkPdf() {
  const script = `
import sys
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.cidfonts import UnicodeCIDFont
pdfmetrics.registerFont(UnicodeCIDFont('STSong-Light'))
c = canvas.Canvas(sys.argv[-1])
for line in sys.argv[1:-1]:
    c.setFont('STSong-Light', 40)
    c.drawString(60, 700, line)
    c.showPage()
c.save()
`;
  return python(script, TEXT.cjkPages, 'cjk.pdf');
}

// Chinese in a TrueType font that reportlab embeds (a subset), on three pages.
function embeddedPdf() {
  const script = `
import sys
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
pdfmetrics.registerFont(TTFont('Micro', sys.argv[1], subfontIndex=0))
c = canvas.Canvas(sys.argv[-1])
for n in range(3):
    c.setFont('Micro', 36)
    c.drawString(60, 700, sys.argv[2])
    c.showPage()
c.save()
`;
  return python(script, [CJK_TTC, TEXT.embedded], 'embedded.pdf');
}

// `pages` pages, each with its number, made as fast as reportlab goes.
function longPdf(pages) {
  const script = `
import sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[-1])
for n in range(int(sys.argv[1])):
    c.setFont('Helvetica', 48)
    c.drawString(60, 700, 'Page %d' % (n + 1))
    c.showPage()
c.save()
`;
  return python(script, [String(pages)], 'long.pdf');
}

// PostScript turned into PDF by Ghostscript, which embeds its own fonts.
function ghostscriptPdf() {
  const dir = workDir();
  const ps = path.join(dir, 'in.ps');
  const out = path.join(dir, 'out.pdf');
  const page = (line) => `/Helvetica findfont 36 scalefont setfont 60 700 moveto (${line}) show showpage\n`;
  fs.writeFileSync(ps, '%!PS\n' + TEXT.ghost.map(page).join(''));
  execFileSync('gs', ['-q', '-dNOPAUSE', '-dBATCH', '-dSAFER', '-sDEVICE=pdfwrite', '-o', out, ps], { stdio: ['ignore', 'ignore', 'pipe'] });
  const bytes = fs.readFileSync(out);
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// Markdown with a picture, written by pandoc: its package names the picture's type only under
// an absolute part name, and its section gives no page size or margins.
function pandocDocx() {
  const dir = workDir();
  fs.writeFileSync(path.join(dir, 'pic.png'), png(120, 80, [220, 30, 30]));
  fs.writeFileSync(path.join(dir, 'in.md'), `# ${TEXT.pandocTitle}\n\n${TEXT.pandocBody}\n\n![](pic.png)\n`);
  execFileSync('pandoc', ['in.md', '-o', 'out.docx'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const bytes = fs.readFileSync(path.join(dir, 'out.docx'));
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// python-docx's template: bullets in the Symbol font, a picture, and a page break.
function pythonDocx() {
  const dir = workDir();
  const pic = path.join(dir, 'pic.png');
  fs.writeFileSync(pic, png(90, 60, [30, 90, 220]));
  const script = `
import sys
import docx
from docx.shared import Pt
d = docx.Document()
d.add_heading(sys.argv[2], 1)
for b in sys.argv[3:-1]:
    d.add_paragraph(b, style='List Bullet')
d.add_page_break()
d.add_picture(sys.argv[1])
d.save(sys.argv[-1])
`;
  const bytes = python(script, [pic, TEXT.docxTitle, ...TEXT.bullets], 'py.docx');
  fs.rmSync(dir, { recursive: true, force: true });
  return bytes;
}

// openpyxl's workbook: formulas with no stored result, a percentage, a date, a merged title
// and grouped numbers, and, when `rows` is given, a second sheet of rows x columns ("R<row>" in the first
// column, "C<column>" in the others).
function workbook({ rows = 0, columns = 0 } = {}) {
  const script = `
import sys, datetime
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = '汇总'
ws['A1'] = '季度汇总'
ws.merge_cells('A1:C1')
ws['A2'] = 1200; ws['B2'] = 2300.5; ws['C2'] = '=A2+B2'
ws['B2'].number_format = '#,##0.00'
ws['A3'] = 0.4926; ws['A3'].number_format = '0.00%'
ws['B3'] = datetime.date(2026, 12, 17); ws['B3'].number_format = 'yyyy-mm-dd'
ws['C3'] = 1234567; ws['C3'].number_format = '#,##0'
rows, cols = int(sys.argv[1]), int(sys.argv[2])
if rows:
    big = wb.create_sheet('明细')
    for r in range(1, rows + 1):
        big.append(['R%d' % r] + ['C%d' % c for c in range(2, cols + 1)])
wb.save(sys.argv[-1])
`;
  return python(script, [String(rows), String(columns)], 'book.xlsx');
}

// Runs in the page (it refers to nothing outside itself): the ink of the `n`th (1-based) PDF
// page holder matched by `selector` once drawn, as the count of dark pixels and a hash of where
// they are; null while the page is not drawn yet.
function drawnInk([selector, n]) {
  const holder = document.querySelectorAll(selector)[n - 1];
  const canvas = holder && holder.querySelector('canvas');
  if (!canvas || !canvas.width) return null;
  const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let ink = 0;
  let hash = 0;
  for (let p = 0; p < width * height; p++) {
    if (data[p * 4 + 3] > 128 && data[p * 4] + data[p * 4 + 1] + data[p * 4 + 2] < 384) {
      ink++;
      hash = (Math.imul(hash, 31) + p) | 0;
    }
  }
  return { ink, map: hash };
}

export { TEXT, drawnInk, cjkPdf, embeddedPdf, longPdf, ghostscriptPdf, pandocDocx, pythonDocx, workbook };
