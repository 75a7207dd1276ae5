// The JavaScript scanner shared by the front end's source checks: tokens of a module, with
// comments skipped and string, template and regular-expression literals kept whole, so that a
// check sees the code and never what is written inside a literal or a comment.

// Library scripts copied from npm by the build, relative to frontend/src; not modules of ours.
const LIBRARIES = new Set(['js/marked.min.js', 'js/purify.min.js', 'js/highlight.min.js', 'js/jszip.min.js', 'js/docx-preview.js']);

const PUNCT = ['>>>=', '...', '===', '!==', '**=', '<<=', '>>=', '>>>', '&&=', '||=', '??=', '=>', '==', '!=', '<=', '>=', '&&', '||', '??', '?.', '++', '--', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<', '>>', '**'];
const REGEX_AFTER = new Set(['return', 'typeof', 'case', 'in', 'of', 'delete', 'void', 'throw', 'new', 'else', 'do', 'instanceof', 'yield', 'await']);

// Tokens of a source text; a template literal is one token holding its text parts and the
// tokens of each `${...}`. `stop` ends the scan at an unmatched "}" (inside a template).
function tokenize(src, start = 0, stop = false) {
  const out = [];
  let i = start;
  let depth = 0;
  const prevAllowsRegex = () => {
    const p = out[out.length - 1];
    if (!p) return true;
    if (p.t === 'id') return REGEX_AFTER.has(p.v);
    if (p.t === 'p') return !/^[)\]}]$/.test(p.v);
    return false;
  };
  while (i < src.length) {
    const c = src[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '/') {
      const e = src.indexOf('\n', i);
      i = e < 0 ? src.length : e;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const e = src.indexOf('*/', i + 2);
      i = e < 0 ? src.length : e + 2;
      continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1;
      let v = '';
      while (j < src.length && src[j] !== c && src[j] !== '\n') {
        if (src[j] === '\\') {
          v += src[j + 1];
          j += 2;
          continue;
        }
        v += src[j++];
      }
      out.push({ t: 's', v, pos: i });
      i = j + 1;
      continue;
    }
    if (c === '`') {
      const quasis = [];
      const exprs = [];
      let j = i + 1;
      let v = '';
      while (j < src.length && src[j] !== '`') {
        if (src[j] === '\\') {
          v += src[j + 1];
          j += 2;
          continue;
        }
        if (src[j] === '$' && src[j + 1] === '{') {
          quasis.push(v);
          v = '';
          const inner = tokenize(src, j + 2, true);
          exprs.push(inner.tokens);
          j = inner.end + 1;
          continue;
        }
        v += src[j++];
      }
      quasis.push(v);
      out.push({ t: 'tpl', quasis, exprs, pos: i });
      i = j + 1;
      continue;
    }
    if (/[A-Za-z_$\u0080-\uffff]/.test(c)) {
      let j = i;
      while (j < src.length && /[\w$\u0080-\uffff]/.test(src[j])) j++;
      out.push({ t: 'id', v: src.slice(i, j), pos: i });
      i = j;
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(src[i + 1]))) {
      let j = i;
      while (j < src.length && /[\w.]/.test(src[j])) j++;
      out.push({ t: 'n', v: src.slice(i, j), pos: i });
      i = j;
      continue;
    }
    if (c === '/' && prevAllowsRegex()) {
      let j = i + 1;
      let inClass = false;
      while (j < src.length && (inClass || src[j] !== '/') && src[j] !== '\n') {
        if (src[j] === '\\') j++;
        else if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
        j++;
      }
      j++;
      while (j < src.length && /[a-z]/.test(src[j])) j++;
      out.push({ t: 'r', v: src.slice(i, j), pos: i });
      i = j;
      continue;
    }
    if (c === '{') depth++;
    if (c === '}') {
      if (stop && depth === 0) return { tokens: out, end: i };
      depth--;
    }
    const p = PUNCT.find((x) => src.startsWith(x, i)) || c;
    out.push({ t: 'p', v: p, pos: i });
    i += p.length;
  }
  return { tokens: out, end: i };
}

// The 1-based line of an offset in `src`.
function lineAt(src, pos) {
  let line = 1;
  for (let i = src.indexOf('\n'); i >= 0 && i < pos; i = src.indexOf('\n', i + 1)) line++;
  return line;
}

export { LIBRARIES, lineAt, tokenize };
