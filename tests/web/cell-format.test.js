// The text the stand-in's spreadsheet conversion shows for a value under a cell's number
// format: what a spreadsheet program shows for the same cell.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatValue } from '../../backend/workspace/cell-format.js';

test('cell values shown by their number formats', () => {
  const cases = [
    // [value, format, shown]
    [0.4926, '0.00%', '49.26%'],
    [0.5, '0%', '50%'],
    [2300.5, '#,##0.00', '2,300.50'],
    [1234567, '#,##0', '1,234,567'],
    [-1234.5, '#,##0.00;(#,##0.00)', '(1,234.50)'],
    [-5, '0', '-5'],
    [1234.5, '"¥"#,##0.00', '¥1,234.50'],
    [1.5, '[$¥-804]#,##0.00', '¥1.50'],
    [1.5, '[Red]0.0', '1.5'],
    [123456, '0.00E+00', '1.23E+05'],
    [12.5, '0.0#', '12.5'],
    [0.30000000000000004, '', '0.3'],
    [42, 'General', '42'],
    [46373, 'yyyy-mm-dd', '2026-12-17'],
    [46373, 'yyyy"年"m"月"d"日"', '2026年12月17日'],
    [46373.75, 'yyyy/m/d h:mm', '2026/12/17 18:00'],
    [0.25, 'h:mm AM/PM', '6:00 AM'],
    [0.5625, 'hh:mm:ss', '13:30:00'],
    [new Date(Date.UTC(2026, 11, 17)), 'yyyy-mm-dd', '2026-12-17'],
    [new Date(Date.UTC(2026, 11, 17)), 'mmm d, yyyy', 'Dec 17, 2026'],
    [true, '', 'TRUE'],
    ['文本', '@', '文本'],
  ];
  for (const [value, format, shown] of cases) assert.equal(formatValue(value, format), shown, `${value} as ${format}`);
});
