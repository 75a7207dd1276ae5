// Benchmark: the stand-in's spreadsheet conversion of a 10,000-row openpyxl workbook, first
// and on a second open of the same content (kept by content), and the ratio of the two. Aim: a
// second open in a small share of the first.
//
//   node bench/xlsx-preview.js [--rounds N]

import { performance } from 'node:perf_hooks';
import { xlsxToPdf } from '../backend/workspace/xlsx-pdf.js';
import { workbook } from '../tests/web/lib/real-documents.js';

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1]) || 3;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(bytes) {
  const start = performance.now();
  await xlsxToPdf(bytes);
  return performance.now() - start;
}

async function main() {
  const book = workbook({ rows: 10000, columns: 20 });
  const first = [];
  const again = [];
  for (let r = 0; r < rounds; r++) {
    // A byte after the archive's end (readers still find its directory) makes each round's
    // content new.
    const bytes = Buffer.concat([book, Buffer.from([r])]);
    first.push(await timed(bytes));
    again.push(await timed(bytes));
  }
  const f = median(first);
  const a = median(again);
  console.log(`first conversion  ${f.toFixed(0)} ms (median of ${rounds})`);
  console.log(`same content again ${a.toFixed(1)} ms, ${(a / f).toFixed(4)} of the first`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
