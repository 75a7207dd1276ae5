// The text a spreadsheet cell shows, read from its value and its number format as a
// spreadsheet program would show it: grouped and rounded numbers, percentages, dates and
// times, literal text of the format, a formula's stored result (or the formula itself when the
// file stores none).

const DAY_MS = 86400000;
// Day 0 of the 1900 date system, in Unix time (serial 25569 is 1970-01-01).
const SERIAL_EPOCH = 25569;
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// The format split into literal text and format characters: quoted text, escaped characters
// and currency brackets become literals; colours and conditions drop out.
function tokens(section) {
  const out = [];
  for (let i = 0; i < section.length; i++) {
    const ch = section[i];
    const ampm = /^(AM\/PM|A\/P)/i.exec(section.slice(i));
    if (ampm) {
      out.push({ ampm: true });
      i += ampm[0].length - 1;
    } else if (ch === '"') {
      const end = section.indexOf('"', i + 1);
      out.push({ lit: section.slice(i + 1, end < 0 ? undefined : end) });
      i = end < 0 ? section.length : end;
    } else if (ch === '\\' && i + 1 < section.length) {
      out.push({ lit: section[++i] });
    } else if (ch === '_' && i + 1 < section.length) {
      out.push({ lit: ' ' });
      i++;
    } else if (ch === '*' && i + 1 < section.length) {
      i++;
    } else if (ch === '[') {
      const end = section.indexOf(']', i + 1);
      const inner = section.slice(i + 1, end < 0 ? undefined : end);
      const currency = /^\$([^-]*)/.exec(inner);
      if (currency) out.push({ lit: currency[1] });
      else if (/^h+$|^m+$|^s+$/i.test(inner)) out.push({ fmt: inner });
      i = end < 0 ? section.length : end;
    } else {
      out.push({ fmt: ch });
    }
  }
  return out;
}

function formatChars(toks) {
  return toks.filter((t) => t.fmt !== undefined).map((t) => t.fmt).join('');
}

function isDateFormat(section) {
  const chars = formatChars(tokens(section));
  return /[ymdhs]/i.test(chars) && !/[0#?]/.test(chars.replace(/s+\.0+/gi, ''));
}

function pad(n, width) {
  return String(n).padStart(width, '0');
}

function serialDate(serial) {
  return new Date(Math.round((serial - SERIAL_EPOCH) * DAY_MS));
}

// A date by a date format: y, m, d, h, s runs ("m" after an hour or before seconds is minutes),
// and AM/PM.
function formatDate(date, section) {
  const toks = tokens(section);
  const runs = [];
  for (const t of toks) {
    if (t.lit !== undefined || t.ampm) {
      runs.push(t.ampm ? { ampm: true } : { lit: t.lit });
      continue;
    }
    const c = t.fmt;
    const last = runs[runs.length - 1];
    if (last && last.code && last.code[0].toLowerCase() === c.toLowerCase() && /[ymdhs]/i.test(c)) last.code += c;
    else if (/[ymdhs]/i.test(c)) runs.push({ code: c });
    else runs.push({ lit: c });
  }
  const twelve = runs.some((r) => r.ampm);
  const codes = runs.filter((r) => r.code);
  let out = '';
  let hours = date.getUTCHours();
  for (let i = 0; i < runs.length; i++) {
    const r = runs[i];
    if (r.ampm) {
      out += date.getUTCHours() < 12 ? 'AM' : 'PM';
      continue;
    }
    if (r.lit !== undefined) {
      out += r.lit;
      continue;
    }
    const code = r.code.toLowerCase();
    const k = codes.indexOf(r);
    const prev = codes[k - 1];
    const next = codes[k + 1];
    switch (code[0]) {
      case 'y':
        out += code.length <= 2 ? pad(date.getUTCFullYear() % 100, 2) : String(date.getUTCFullYear());
        break;
      case 'm':
        if ((prev && prev.code[0].toLowerCase() === 'h') || (next && next.code[0].toLowerCase() === 's')) out += code.length >= 2 ? pad(date.getUTCMinutes(), 2) : String(date.getUTCMinutes());
        else if (code.length >= 4) out += MONTHS[date.getUTCMonth()];
        else if (code.length === 3) out += MONTHS[date.getUTCMonth()].slice(0, 3);
        else out += code.length === 2 ? pad(date.getUTCMonth() + 1, 2) : String(date.getUTCMonth() + 1);
        break;
      case 'd':
        if (code.length >= 4) out += DAYS[date.getUTCDay()];
        else if (code.length === 3) out += DAYS[date.getUTCDay()].slice(0, 3);
        else out += code.length === 2 ? pad(date.getUTCDate(), 2) : String(date.getUTCDate());
        break;
      case 'h':
        hours = date.getUTCHours();
        if (twelve) hours = hours % 12 || 12;
        out += code.length >= 2 ? pad(hours, 2) : String(hours);
        break;
      case 's':
        out += code.length >= 2 ? pad(date.getUTCSeconds(), 2) : String(date.getUTCSeconds());
        break;
      default:
        break;
    }
  }
  return out;
}

function group(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// A number by a number format: the first run of digit places sets the decimals and the
// grouping, "%" scales by a hundred, "E+" writes an exponent; literals stay around it.
function formatNumber(n, section, negativeSection) {
  const toks = tokens(section);
  const chars = formatChars(toks);
  // Fractions are not drawn as such: the number in general form.
  if (chars.includes('/')) return general(n);
  if (!/[0#?]/.test(chars)) {
    // A format of literals only (or "@"): the literals, with the number for "@" or nothing.
    return toks.map((t) => (t.lit !== undefined ? t.lit : t.fmt === '@' ? general(n) : t.fmt)).join('');
  }
  let value = negativeSection ? Math.abs(n) : n;
  const percents = (chars.match(/%/g) || []).length;
  value *= 100 ** percents;
  let out = '';
  let placed = false;
  let i = 0;
  while (i < toks.length) {
    const t = toks[i];
    if (t.lit !== undefined) {
      out += t.lit;
      i++;
      continue;
    }
    if (!placed && /[0#?.,]/.test(t.fmt)) {
      let pattern = '';
      while (i < toks.length && toks[i].fmt !== undefined && /[0#?.,Ee+-]/.test(toks[i].fmt)) pattern += toks[i++].fmt;
      out += placeNumber(value, pattern);
      placed = true;
      continue;
    }
    out += t.fmt;
    i++;
  }
  return out;
}

function placeNumber(value, pattern) {
  const exp = /[Ee][+-]/.exec(pattern);
  const mantissa = exp ? pattern.slice(0, exp.index) : pattern;
  const dot = mantissa.indexOf('.');
  const decimals = dot < 0 ? 0 : (mantissa.slice(dot + 1).match(/[0#?]/g) || []).length;
  const optional = dot < 0 ? 0 : (mantissa.slice(dot + 1).match(/[#?]/g) || []).length;
  if (exp) return value.toExponential(decimals).replace(/e([+-])(\d)$/, 'E$10$2').replace('e', 'E');
  const whole = dot < 0 ? mantissa : mantissa.slice(0, dot);
  const grouped = /[0#?],[0#?]/.test(whole);
  // Commas after the last digit place divide by a thousand each.
  const scale = (/,+$/.exec(whole) || [''])[0].length;
  let text = (value / 1000 ** scale).toFixed(decimals);
  if (optional) text = text.replace(new RegExp(`0{1,${optional}}$`), '').replace(/\.$/, '');
  let [int, frac] = text.split('.');
  const negative = int.startsWith('-');
  if (negative) int = int.slice(1);
  if (int === '0' && !/0/.test(whole.replace(/,/g, ''))) int = '';
  if (grouped) int = group(int);
  return (negative ? '-' : '') + int + (frac !== undefined ? '.' + frac : '');
}

// "General": integers as they are, other numbers to ten significant digits.
function general(n) {
  if (Number.isInteger(n)) return String(n);
  return String(Number(n.toPrecision(10)));
}

// The shown text of a value under format `fmt` (a cell's numFmt; empty for General).
function formatValue(value, fmt) {
  const sections = String(fmt || '').split(';');
  if (value instanceof Date) {
    const section = sections[0];
    // The built-in short date follows the reader's locale: shown here as the ISO day.
    if (!section || section === 'mm-dd-yy' || !isDateFormat(section)) return value.toISOString().slice(0, 10);
    return formatDate(value, section);
  }
  if (typeof value === 'number') {
    if (!fmt || /^general$/i.test(sections[0])) return general(value);
    if (value < 0 && sections[1]) return formatNumber(value, sections[1], true);
    if (value === 0 && sections[2]) return formatNumber(value, sections[2], false);
    if (isDateFormat(sections[0])) return formatDate(serialDate(value), sections[0]);
    return formatNumber(value, sections[0], false);
  }
  if (typeof value === 'boolean') return value ? 'TRUE' : 'FALSE';
  return String(value);
}

// The text a cell shows.
function formatCell(cell) {
  const v = cell.value;
  if (v === null || v === undefined) return '';
  const fmt = cell.numFmt;
  if (typeof v === 'object' && !(v instanceof Date)) {
    if ('formula' in v || 'sharedFormula' in v) {
      if (v.result !== undefined && v.result !== null && typeof v.result !== 'object') return formatValue(v.result, fmt);
      if (v.result instanceof Date) return formatValue(v.result, fmt);
      if (v.result && v.result.error) return String(v.result.error);
      // No stored result (files written by programs that do not calculate): the formula.
      return '=' + (cell.formula || v.formula || '');
    }
    if ('result' in v) return v.result === undefined || v.result === null ? '' : formatValue(v.result, fmt);
    if (Array.isArray(v.richText)) return v.richText.map((r) => r.text).join('');
    if ('text' in v) return String(v.text);
    if ('error' in v) return String(v.error);
    return '';
  }
  return formatValue(v, fmt);
}

export { formatCell, formatValue };
