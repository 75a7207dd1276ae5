#!/usr/bin/env node
// Writes the demo and test files of the stand-in's workspaces into a folder, made with real
// generators (a word-processing document, a workbook and a PDF as real programs write them):
//
//   OUT/mine/...    a member's own workspace
//   OUT/shared/...  a tenant's shared space
//
// The set holds what the previews and the explorer must cope with: every previewed kind, a
// "PDF" that is really a ZIP, a README without extension, files that try to run scripts, text
// lines holding markup and names holding markup, quotes, URL delimiters, a newline, a
// right-to-left override and Chinese.
//
// Usage: node scripts/make-workspace-fixtures.mjs OUT

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { makePng } from '../backend/seed/conversations.js';

const require = createRequire(import.meta.url);
const docx = require('docx');
const ExcelJS = require('exceljs');
const PDFDocument = require('pdfkit');

async function makeDocx() {
  const { Document, Packer, Paragraph, TextRun, ExternalHyperlink, HeadingLevel } = docx;
  const doc = new Document({
    sections: [
      {
        children: [
          new Paragraph({ heading: HeadingLevel.HEADING_1, children: [new TextRun('季度报告 Quarterly report')] }),
          new Paragraph({ children: [new TextRun('本季度收入增长 12%，详情见下文。')] }),
          new Paragraph({
            children: [
              new ExternalHyperlink({ link: 'javascript:window.__pwned=1', children: [new TextRun({ text: '点我 click me', style: 'Hyperlink' })] }),
            ],
          }),
          new Paragraph({
            children: [new ExternalHyperlink({ link: 'https://example.com/', children: [new TextRun({ text: 'example.com', style: 'Hyperlink' })] })],
          }),
          ...Array.from({ length: 40 }, (_, i) => new Paragraph({ children: [new TextRun(`第 ${i + 1} 段：<script>window.__pwned=2</script> 文本内容。`)] })),
        ],
      },
    ],
  });
  return Packer.toBuffer(doc);
}

async function makeXlsx() {
  const wb = new ExcelJS.Workbook();
  const sales = wb.addWorksheet('销售');
  sales.addRow(['地区', '季度', '金额']);
  sales.addRow(['华东', 'Q1', 1200]);
  sales.addRow(['华南', 'Q1', 980]);
  sales.addRow(['North', 'Q2', 1534.5]);
  const notes = wb.addWorksheet('Notes');
  notes.addRow(['Owner', 'alice']);
  notes.addRow(['Formula', { formula: '1+2', result: 3 }]);
  return Buffer.from(await wb.xlsx.writeBuffer());
}

function makePdf(pages) {
  return new Promise((resolve, reject) => {
    const doc = new PDFDocument({ autoFirstPage: false, info: { Title: 'Manual' } });
    const chunks = [];
    doc.on('data', (c) => chunks.push(c));
    doc.on('end', () => resolve(Buffer.concat(chunks)));
    doc.on('error', reject);
    for (let i = 1; i <= pages; i++) {
      doc.addPage();
      doc.fontSize(28).text(`Page ${i} of ${pages}`, 72, 72);
      doc.fontSize(12).text('Orvel manual. '.repeat(40), 72, 140, { width: 450 });
      if (i === 1) {
        doc.fillColor('blue').text('https://example.com/help', 72, 400, { link: 'https://example.com/help', underline: true });
        doc.fillColor('black');
      }
    }
    doc.end();
  });
}

const EVIL_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">
<script>window.__pwned = 'svg'; try { parent.localStorage.setItem('pwned', 'svg'); } catch (e) {}</script>
<rect width="120" height="60" fill="#9b59b6"/><text x="10" y="35" fill="#fff">SVG</text></svg>
`;

// Probes everything a hostile page would reach for and reports what it got, both on the page
// (for a screenshot) and to the parent (which must not count it as a scroll message).
const SITE_HTML = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Site</title>
<link rel="stylesheet" href="style.css">
</head><body>
<h1 id="top">站点 Site</h1>
<p><img id="pic" src="img/a.png" alt="a"> <img id="abs" src="https://example.com/x.png" alt="x"></p>
<p><a id="anchor" href="#top">top</a> <a id="rooted" href="/elsewhere">rooted</a> <a id="rel" href="other.html">other</a></p>
<pre id="probe"></pre>
<script>
  var out = [];
  try { localStorage.setItem('pwned', '1'); out.push('storage: written'); } catch (e) { out.push('storage: refused'); }
  try { parent.document.title = 'pwned'; out.push('parent: reached'); } catch (e) { out.push('parent: refused'); }
  try { window.top.__pwned = 1; out.push('top: reached'); } catch (e) { out.push('top: refused'); }
  out.push('host: ' + (typeof window.__HOST__ === 'undefined' && typeof window.__HOST_INTERNALS__ === 'undefined' ? 'absent' : 'present'));
  out.push('href: ' + location.href.indexOf('token=') );
  document.getElementById('probe').textContent = out.join('\\n');
  try { parent.postMessage('fp-scroll', '*'); } catch (e) {}
  try { parent.postMessage({ probe: out }, '*'); } catch (e) {}
</script>
</body></html>
`;

const TEXT_WITH_MARKUP = [
  'plain first line',
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=1</script> 搜索关键词 needle',
  '&lt;b&gt;entity&lt;/b&gt; and a needle',
  '',
].join('\n');

async function build(out) {
  const docxBytes = await makeDocx();
  const xlsxBytes = await makeXlsx();
  const pdfBytes = await makePdf(30);
  const png = makePng(64, 48, [43, 94, 167]);
  const mine = {
    'README': '# 工作区说明\n\n这是 **README**，没有扩展名。\n\n- [文档](docs/report.docx)\n',
    'notes.txt': TEXT_WITH_MARKUP,
    'report.pdf': xlsxBytes, // a ZIP under a PDF name
    'docs/report.docx': docxBytes,
    'docs/manual.pdf': pdfBytes,
    'docs/说明.md': '# 说明\n\n中文内容，包含 needle。\n\n<script>window.__pwned=1</script>\n',
    'docs/site/index.html': SITE_HTML,
    'docs/site/style.css': 'body { font-family: sans-serif; background: #fdf6e3; } #pic { border: 2px solid #2b5ea7; }\n',
    'docs/site/img/a.png': png,
    'data/sales.xlsx': xlsxBytes,
    'data/broken.xlsx': Buffer.from('PK\u0003\u0004 this is not a workbook'),
    'data/table.csv': '名称,数量,备注\napple,3,"<b>bold</b>"\npear,5,needle\n',
    'images/logo.png': png,
    'images/evil.svg': EVIL_SVG,
    'archive.zip': xlsxBytes,
    '.env': 'SECRET=not-really\n',
    '<img src=x onerror=alert(1)>.txt': 'markup in the name\n',
    'quote"\'name.txt': 'quotes in the name\n',
    '100%#?&.txt': 'URL delimiters in the name\n',
    'line\nbreak.txt': 'a newline in the name\n',
    '\u202Etxt.exe': 'a right-to-left override in the name\n',
    '中文文件名.md': '# 中文\n\n正文 needle\n',
  };
  const shared = {
    '团队计划.md': '# 团队计划\n\n共享空间里的 needle。\n',
    'team/budget.xlsx': xlsxBytes,
    'team/overview.pdf': await makePdf(2),
    'team/logo.png': png,
  };
  for (const [tree, files] of [['mine', mine], ['shared', shared]]) {
    for (const [rel, content] of Object.entries(files)) {
      const full = path.join(out, tree, rel);
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, content);
    }
  }
}

const out = process.argv[2];
if (!out) {
  process.stderr.write('usage: make-workspace-fixtures.mjs OUT\n');
  process.exit(2);
}
build(path.resolve(out)).catch((err) => {
  process.stderr.write(`make-workspace-fixtures: ${err.stack || err}\n`);
  process.exit(1);
});

