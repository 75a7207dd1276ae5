#!/usr/bin/env node
// The front end calls the service only on the routes of its contract (backend/contract.json),
// and every route of the contract has a caller. This script finds the backend calls of the
// front end without running it: every `fetchWithAuth`, `fetch`, `EventSource` and
// XMLHttpRequest call, every helper that forwards its address to one of those (found by
// following the address through parameters), and every address built on the backend root
// (links, images, frames and streams handed to other code). Addresses are evaluated from the
// source: literal text, template literals, `+`, conditionals, constants and the helpers of the
// same module (or of a module that exports them) are followed; `encodeURIComponent(...)` is
// one path segment whatever it holds; anything else is an unknown part.
//
// A call must match a row: same method, and the same segments, where a row's `:name` takes
// one segment and its `*` the rest. An address whose path cannot be worked out is refused,
// except at the few places listed in PASS_THROUGH, which hand on an address they were given.
//
// Usage: node scripts/check-contract.mjs [frontend/src] [contract.json]   (exit code 1 on a
// problem; --list prints every call found)

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LIBRARIES, tokenize } from './lib/js-scan.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');

// Names that stand for the backend root: the injected root URL and the page's own origin
// (the preview page and the file preview resolve addresses against it).
const BASE_NAMES = new Set(['getApiUrl', 'API_URL', 'API_BASE', 'apiUrl', 'apiBase', 'ORVEL_API_URL', 'origin']);

// Functions that send whatever address they are handed, which the checker cannot follow
// further: the address comes from outside (a link in a message, the preview page's query, a
// download). Their callers are checked where they write an address out; what they receive
// from outside is not. Each entry: file, the function holding the call ("*": any), why, and
// the routes such outside addresses reach.
const PASS_THROUGH = [
  ['js/auth.js', 'fetchWithAuth', 'the signed-in fetch itself'],
  ['js/os-core.js', 'fetchWithAuth', 'the registry getter of the signed-in fetch'],
  ['js/sse-client.js', '*', 'the stream client opens the address its owner gives it'],
  ['js/host-download.js', '*', 'a download fetches the link the member clicked'],
  ['js/link-proxies.js', '*', 'a link of a message, fetched as the member clicked it'],
  ['js/file-preview.js', '*', 'the viewer fetches the file address it was opened with: a workspace file, an attachment or a document link of a message', [
    'GET /api/documents/:id/file',
    'HEAD /api/documents/:id/file',
    'GET /plugin/:name/api/documents/:id/file',
    'HEAD /plugin/:name/api/documents/:id/file',
  ]],
  ['preview-page/index.html', '*', 'the page asks for the file address of its query, a workspace file, with HEAD first', ['HEAD /workspace/serve', 'HEAD /workspace/shared/serve']],
];

// Addresses on the backend root that the front end shows but never calls: the address an
// outside service is to call, shown for the administrator to copy.
const NOT_CALLS = [['js/setup-mail.js', '/channel/webhook/:id/wecom']];

function notCall(rel, segs) {
  return NOT_CALLS.some(([file, pattern]) => file === rel && matchRow({ path: pattern }, segs));
}


// --- expressions -----------------------------------------------------------------------------

// A small expression parser over the tokens: enough of the language to follow an address.
// Whatever it does not model becomes {k: 'other'}; it never throws on valid code.
class Parser {
  constructor(tokens, i = 0) {
    this.tk = tokens;
    this.i = i;
  }
  peek(o = 0) {
    return this.tk[this.i + o];
  }
  is(v, o = 0) {
    const t = this.peek(o);
    return !!t && (t.t === 'p' || t.t === 'id') && t.v === v;
  }
  next() {
    return this.tk[this.i++];
  }
  // Skips a balanced group starting at an opening bracket; returns the index after it.
  skipGroup(i = this.i) {
    const open = this.tk[i].v;
    const close = { '(': ')', '[': ']', '{': '}' }[open];
    let d = 0;
    for (let j = i; j < this.tk.length; j++) {
      const t = this.tk[j];
      if (t.t !== 'p') continue;
      if (t.v === open) d++;
      else if (t.v === close && --d === 0) return j + 1;
    }
    return this.tk.length;
  }
  expr() {
    const e = this.assign();
    if (this.is(',')) {
      while (this.is(',')) {
        this.next();
        this.assign();
      }
    }
    return e;
  }
  assign() {
    const arrow = this.arrow();
    if (arrow) return arrow;
    const left = this.cond();
    if (this.peek() && this.peek().t === 'p' && /^(=|\+=|-=|\|\|=|&&=|\?\?=)$/.test(this.peek().v)) {
      this.next();
      this.assign();
      return { k: 'other' };
    }
    return left;
  }
  // `(a, b = 1) => ...`, `a => ...`, `async (...) => ...`
  arrow() {
    const save = this.i;
    if (this.is('async') && (this.peek(1)?.t === 'id' || this.is('(', 1))) this.next();
    let params = null;
    if (this.peek()?.t === 'id' && this.is('=>', 1)) {
      params = [{ name: this.next().v }];
    } else if (this.is('(')) {
      const end = this.skipGroup();
      if (this.tk[end] && this.tk[end].t === 'p' && this.tk[end].v === '=>') {
        params = parseParams(this.tk.slice(this.i + 1, end - 1));
        this.i = end - 1;
        this.next();
      }
    }
    if (!params || !this.is('=>')) {
      this.i = save;
      return null;
    }
    this.next();
    if (this.is('{')) {
      const start = this.i;
      this.i = this.skipGroup();
      return { k: 'fn', params, body: [start + 1, this.i - 1], tokens: this.tk };
    }
    const from = this.i;
    const expr = this.assign();
    return { k: 'fn', params, expr, body: [from, this.i] };
  }
  cond() {
    const test = this.binary(0);
    if (!this.is('?')) return test;
    this.next();
    const a = this.assign();
    if (this.is(':')) this.next();
    const b = this.assign();
    return { k: 'cond', a, b };
  }
  binary(level) {
    const LEVELS = [['||', '??'], ['&&'], ['|', '^', '&'], ['===', '!==', '==', '!='], ['<', '>', '<=', '>=', 'instanceof', 'in'], ['<<', '>>', '>>>'], ['+', '-'], ['*', '/', '%', '**']];
    if (level >= LEVELS.length) return this.unary();
    let left = this.binary(level + 1);
    while (this.peek() && LEVELS[level].includes(this.peek().v) && (this.peek().t === 'p' || this.peek().t === 'id')) {
      const op = this.next().v;
      const right = this.binary(level + 1);
      if (op === '+') left = { k: 'plus', l: left, r: right };
      else if (op === '||' || op === '??') left = { k: 'or', l: left, r: right };
      else left = { k: 'other' };
    }
    return left;
  }
  unary() {
    const t = this.peek();
    if (t && ((t.t === 'p' && /^(!|-|\+|~|\.\.\.|\+\+|--)$/.test(t.v)) || (t.t === 'id' && /^(typeof|void|delete|await)$/.test(t.v)))) {
      this.next();
      const e = this.unary();
      return t.v === 'await' ? e : { k: 'other' };
    }
    return this.postfix(this.primary());
  }
  args() {
    const out = [];
    const start = this.i;
    const end = this.skipGroup();
    this.next();
    while (this.i < end - 1) {
      const at = this.i;
      out.push({ e: this.assign(), from: at, to: this.i });
      if (this.is(',')) this.next();
      else break;
    }
    this.i = end;
    return { list: out, from: start, to: end };
  }
  postfix(e) {
    for (;;) {
      if (this.is('.') || this.is('?.')) {
        this.next();
        if (this.is('(')) {
          e = { k: 'call', callee: e, args: this.args().list };
          continue;
        }
        if (this.is('[')) {
          this.i = this.skipGroup();
          e = { k: 'other' };
          continue;
        }
        const name = this.next();
        e = { k: 'member', obj: e, prop: name ? name.v : '' };
      } else if (this.is('(')) {
        e = { k: 'call', callee: e, args: this.args().list };
      } else if (this.is('[')) {
        this.i = this.skipGroup();
        e = { k: 'index', obj: e };
      } else if (this.peek()?.t === 'tpl') {
        this.next();
        e = { k: 'other' };
      } else {
        return e;
      }
    }
  }
  primary() {
    const t = this.next();
    if (!t) return { k: 'other' };
    if (t.t === 's') return { k: 'str', v: t.v, pos: t.pos };
    if (t.t === 'tpl') return { k: 'tpl', quasis: t.quasis, exprs: t.exprs.map((x) => new Parser(x).expr()), pos: t.pos };
    if (t.t === 'id') {
      if (t.v === 'new') {
        const callee = this.postfixNoCall(this.primary());
        const args = this.is('(') ? this.args().list : [];
        return { k: 'new', callee, args };
      }
      if (t.v === 'function') {
        if (this.peek()?.t === 'id') this.next();
        const pend = this.skipGroup();
        const params = parseParams(this.tk.slice(this.i + 1, pend - 1));
        this.i = pend;
        const start = this.i;
        this.i = this.skipGroup();
        return { k: 'fn', params, body: [start + 1, this.i - 1], tokens: this.tk };
      }
      return { k: 'id', name: t.v, pos: t.pos };
    }
    if (t.t === 'p' && t.v === '(') {
      this.i--;
      const end = this.skipGroup();
      const inner = new Parser(this.tk.slice(this.i + 1, end - 1)).expr();
      this.i = end;
      return inner;
    }
    if (t.t === 'p' && t.v === '{') {
      this.i--;
      return this.object();
    }
    if (t.t === 'p' && t.v === '[') {
      this.i--;
      this.i = this.skipGroup();
      return { k: 'other' };
    }
    return { k: 'other' };
  }
  postfixNoCall(e) {
    while (this.is('.')) {
      this.next();
      e = { k: 'member', obj: e, prop: this.next()?.v || '' };
    }
    return e;
  }
  object() {
    const end = this.skipGroup();
    this.next();
    const props = {};
    while (this.i < end - 1) {
      const t = this.peek();
      if (this.is('...')) {
        this.next();
        this.assign();
      } else if (t.t === 'id' || t.t === 's') {
        const name = this.next().v;
        if (this.is(':')) {
          this.next();
          props[name] = this.assign();
        } else if (this.is('(')) {
          this.i = this.skipGroup();
          if (this.is('{')) this.i = this.skipGroup();
        } else {
          props[name] = { k: 'id', name };
        }
      } else if (this.is('[')) {
        this.i = this.skipGroup();
        if (this.is(':')) {
          this.next();
          this.assign();
        }
      } else {
        this.next();
      }
      if (this.is(',')) this.next();
      if (this.i >= end - 1) break;
      // Anything else before the next property (a getter's body, say) is skipped.
      if (this.peek() && this.peek().t !== 'id' && this.peek().t !== 's' && !this.is('...') && !this.is('[')) this.next();
    }
    this.i = end;
    return { k: 'obj', props };
  }
}

// Parameters of a function from the tokens between its parentheses: names with their default
// expressions; destructured ones count as unknown.
function parseParams(tokens) {
  const out = [];
  const p = new Parser(tokens);
  while (p.i < tokens.length) {
    const t = p.peek();
    if (t.t === 'id') {
      p.next();
      const param = { name: t.v };
      if (p.is('=')) {
        p.next();
        param.def = p.assign();
      }
      out.push(param);
    } else if (p.is('{') || p.is('[')) {
      p.i = p.skipGroup();
      out.push({ name: null });
      if (p.is('=')) {
        p.next();
        p.assign();
      }
    } else if (p.is('...')) {
      p.next();
      continue;
    } else {
      p.next();
      continue;
    }
    if (p.is(',')) p.next();
  }
  return out;
}

// --- modules ---------------------------------------------------------------------------------

const KEYWORDS = new Set(['if', 'for', 'while', 'switch', 'catch', 'function', 'return', 'with', 'else']);

// The functions of a module (with their token ranges), its variables by scope, and the names
// it imports.
function analyse(rel, src) {
  const { tokens } = tokenize(src);
  const fns = [];
  const defs = [];
  // Imported names: local name -> {from: the module's path under the root, name: its name there}.
  const imports = new Map();
  const importsFrom = new Set();
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    if (t.t !== 'id' && !(t.t === 'p' && t.v === '(')) continue;
    const p = new Parser(tokens, i);
    // function NAME(params) { ... }
    if (t.v === 'function') {
      let j = i + 1;
      if (tokens[j] && tokens[j].t === 'p' && tokens[j].v === '*') j++;
      const name = tokens[j] && tokens[j].t === 'id' ? tokens[j].v : null;
      if (name) j++;
      if (!(tokens[j] && tokens[j].v === '(')) continue;
      const pend = p.skipGroup(j);
      if (!(tokens[pend] && tokens[pend].v === '{')) continue;
      const bend = p.skipGroup(pend);
      fns.push({ name, params: parseParams(tokens.slice(j + 1, pend - 1)), body: [pend + 1, bend - 1] });
      continue;
    }
    // NAME = (params) => ..., NAME = function ..., and method shorthand NAME(params) { ... }
    if (t.t === 'id' && tokens[i + 1] && tokens[i + 1].v === '(' && !KEYWORDS.has(t.v)) {
      const prev = tokens[i - 1];
      const pend = p.skipGroup(i + 1);
      if (tokens[pend] && tokens[pend].v === '{' && (!prev || (prev.t === 'p' && /^[{};,]$/.test(prev.v)) || (prev.t === 'id' && /^(async|static|get|set)$/.test(prev.v)))) {
        const bend = p.skipGroup(pend);
        fns.push({ name: t.v, params: parseParams(tokens.slice(i + 2, pend - 1)), body: [pend + 1, bend - 1] });
      }
    }
    if (t.t === 'id' && /^(const|let|var)$/.test(t.v) && tokens[i + 1]?.t === 'id' && tokens[i + 2]?.v === '=') {
      const q = new Parser(tokens, i + 3);
      const e = q.assign();
      defs.push({ name: tokens[i + 1].v, e, pos: i });
      if (e.k === 'fn') fns.push({ name: tokens[i + 1].v, params: e.params, body: e.body, expr: e.expr });
    }
    // this.NAME = value (a member set in a constructor)
    if (t.t === 'id' && t.v === 'this' && tokens[i + 1]?.v === '.' && tokens[i + 2]?.t === 'id' && tokens[i + 3]?.v === '=') {
      defs.push({ name: `this.${tokens[i + 2].v}`, e: new Parser(tokens, i + 4).assign(), pos: i });
    }
    if ((t.t === 'id' && t.v === 'from') || (t.t === 'id' && t.v === 'import' && tokens[i + 1]?.t === 's')) {
      const spec = tokens[i + 1]?.t === 's' ? tokens[i + 1].v : null;
      if (spec && /^\.{0,2}\//.test(spec)) importsFrom.add(path.posix.normalize(spec.startsWith('/') ? spec.slice(1) : path.posix.join(path.posix.dirname(rel), spec)));
    }
    if (t.t === 'id' && t.v === 'import' && tokens[i + 1]?.v === '{') {
      const end = p.skipGroup(i + 1);
      const spec = tokens[end]?.v === 'from' && tokens[end + 1]?.t === 's' ? tokens[end + 1].v : null;
      if (!spec) continue;
      const from = path.posix.normalize(spec.startsWith('/') ? spec.slice(1) : path.posix.join(path.posix.dirname(rel), spec));
      for (let j = i + 2; j < end - 1; j++) {
        if (tokens[j].t !== 'id' || tokens[j].v === 'as') continue;
        if (tokens[j + 1]?.v === 'as' && tokens[j + 2]?.t === 'id') {
          imports.set(tokens[j + 2].v, { from, name: tokens[j].v });
          j += 2;
        } else {
          imports.set(tokens[j].v, { from, name: tokens[j].v });
        }
      }
    }
  }
  return { rel, tokens, fns, defs, imports, importsFrom };
}

// The innermost function whose body holds token index i.
function enclosing(mod, i) {
  let best = null;
  for (const f of mod.fns) {
    if (f.body && f.body[0] <= i && i < f.body[1] && (!best || f.body[0] >= best.body[0])) best = f;
  }
  return best;
}

// Return expressions of a function with a block body (alternatives), or its expression.
function returnsOf(mod, f) {
  if (f.expr) return [f.expr];
  const out = [];
  for (let i = f.body[0]; i < f.body[1]; i++) {
    const t = mod.tokens[i];
    if (t.t !== 'id' || t.v !== 'return') continue;
    // Only returns of this function, not of a function nested in it.
    if (enclosing(mod, i) !== f) continue;
    const e = new Parser(mod.tokens, i + 1).expr();
    // `return null` and a bare `return` give no address.
    if (e.k === 'id' && (e.name === 'null' || e.name === 'undefined')) continue;
    if (mod.tokens[i + 1] && mod.tokens[i + 1].v === ';') continue;
    out.push(e);
  }
  return out;
}

// --- values ----------------------------------------------------------------------------------

// A value is a list of alternatives; each is a list of pieces: {s: text}, {base: true},
// {hole: 'seg'} (one encoded segment), {hole: 'raw'} (unknown text) or {param: n}.
const HOLE = [[{ hole: 'raw' }]];
const SEG = [[{ hole: 'seg' }]];
const MAX_ALTERNATIVES = 24;

function concat(a, b) {
  const out = [];
  for (const x of a) for (const y of b) if (out.length < MAX_ALTERNATIVES) out.push([...x, ...y]);
  return out;
}

class Evaluator {
  constructor(mods) {
    this.mods = mods;
    // Literal and name tokens an evaluation went through, by module and offset: the address
    // scan leaves them to the calls that used them.
    this.visited = new Set();
    this.byRel = new Map(mods.map((m) => [m.rel, m]));
  }
  // A function named `name` visible from module `mod`: its own, else one that an importing
  // module names and another module defines.
  findFn(mod, name) {
    const own = mod.fns.filter((f) => f.name === name);
    if (own.length) return { mod, f: own[0] };
    const imp = mod.imports.get(name);
    const m = imp && this.byRel.get(imp.from);
    if (!m) return null;
    const f = m.fns.find((x) => x.name === imp.name && !enclosing(m, x.body[0] - 1));
    return f ? { mod: m, f } : null;
  }
  // The definition of a variable seen from token index `at`: the nearest enclosing scope's.
  findDef(mod, name, at) {
    const candidates = mod.defs.filter((d) => d.name === name);
    if (!candidates.length) return null;
    let scope = at === undefined ? null : enclosing(mod, at);
    for (;;) {
      const here = candidates.filter((d) => enclosing(mod, d.pos) === scope && (scope === null || d.pos < at + 1e9));
      if (here.length) return here[here.length - 1];
      if (!scope) return null;
      scope = enclosing(mod, scope.body[0] - 1);
    }
  }
  value(mod, e, env, at, depth = 0) {
    if (!e || depth > 12) return HOLE;
    if (e.pos !== undefined) this.visited.add(`${mod.rel}:${e.pos}`);
    switch (e.k) {
      case 'str':
        return [[{ s: e.v }]];
      case 'tpl': {
        let v = [[{ s: e.quasis[0] }]];
        e.exprs.forEach((x, n) => {
          v = concat(v, this.value(mod, x, env, at, depth + 1));
          v = concat(v, [[{ s: e.quasis[n + 1] }]]);
        });
        return v;
      }
      case 'plus':
        return concat(this.value(mod, e.l, env, at, depth + 1), this.value(mod, e.r, env, at, depth + 1));
      case 'cond':
      case 'or': {
        const a = this.value(mod, e.k === 'cond' ? e.a : e.l, env, at, depth + 1);
        const b = this.value(mod, e.k === 'cond' ? e.b : e.r, env, at, depth + 1);
        return [...a, ...b].slice(0, MAX_ALTERNATIVES);
      }
      case 'id': {
        if (env && env.has(e.name)) return env.get(e.name);
        if (BASE_NAMES.has(e.name)) return [[{ base: true }]];
        const d = this.findDef(mod, e.name, at);
        // A local variable sees the parameters of its function; a module constant does not.
        if (d) return this.value(mod, d.e, enclosing(mod, d.pos) ? env : null, d.pos, depth + 1);
        return HOLE;
      }
      case 'member': {
        if (BASE_NAMES.has(e.prop)) return [[{ base: true }]];
        // `new URL(address).href` is the address.
        if (e.prop === 'href') return this.value(mod, e.obj, env, at, depth + 1);
        // TABLE[key].prop of a constant table: the prop of every row.
        if (e.obj.k === 'index') {
          const table = this.object(mod, e.obj.obj, env, at, depth + 1);
          if (!table) return HOLE;
          const alts = [];
          for (const row of Object.values(table.props)) {
            const o = this.object(table.mod, row, table.env, table.at, depth + 1);
            if (o && o.props[e.prop]) alts.push(...this.value(o.mod, o.props[e.prop], o.env, o.at, depth + 1));
          }
          return alts.length ? alts.slice(0, MAX_ALTERNATIVES) : HOLE;
        }
        const o = this.object(mod, e.obj, env, at, depth + 1);
        if (o && o.props[e.prop]) return this.value(o.mod, o.props[e.prop], o.env, o.at, depth + 1);
        if (e.obj.k === 'id' && e.obj.name === 'this') {
          const d = this.findDef(mod, `this.${e.prop}`, undefined);
          if (d) return this.value(mod, d.e, null, d.pos, depth + 1);
        }
        return HOLE;
      }
      case 'call': {
        const name = e.callee.k === 'id' ? e.callee.name : e.callee.k === 'member' ? e.callee.prop : null;
        if (name === 'encodeURIComponent') return SEG;
        if (name && BASE_NAMES.has(name)) return [[{ base: true }]];
        if (!name || e.callee.k === 'member' && !(e.callee.obj.k === 'id' && e.callee.obj.name === 'this')) {
          return HOLE;
        }
        const found = this.findFn(mod, name);
        if (!found) return HOLE;
        const inner = new Map();
        found.f.params.forEach((p, n) => {
          if (!p.name) return;
          const arg = e.args[n];
          if (arg) inner.set(p.name, this.value(mod, arg.e, env, at, depth + 1));
          else if (p.def) inner.set(p.name, this.value(found.mod, p.def, inner, found.f.body[0], depth + 1));
          else inner.set(p.name, [[{ s: '' }]]);
        });
        const alts = [];
        for (const r of returnsOf(found.mod, found.f)) alts.push(...this.value(found.mod, r, inner, found.f.body[0], depth + 1));
        return alts.length ? alts.slice(0, MAX_ALTERNATIVES) : HOLE;
      }
      case 'new':
        if (e.callee.k === 'id' && e.callee.name === 'URL' && e.args[0]) return this.value(mod, e.args[0].e, env, at, depth + 1);
        return HOLE;
      default:
        return HOLE;
    }
  }
  // The object an options argument stands for, followed through variables and helpers.
  object(mod, e, env, at, depth = 0) {
    if (!e || depth > 8) return null;
    if (e.k === 'obj') return { props: e.props, env, mod, at };
    if (e.k === 'id') {
      if (env && env.has(e.name)) {
        const v = env.get(e.name);
        return v.obj || null;
      }
      const d = this.findDef(mod, e.name, at);
      return d ? this.object(mod, d.e, enclosing(mod, d.pos) ? env : null, d.pos, depth + 1) : null;
    }
    if (e.k === 'call' && e.callee.k === 'id') {
      const found = this.findFn(mod, e.callee.name);
      if (!found) return null;
      const inner = new Map();
      found.f.params.forEach((p, n) => {
        if (p.name && e.args[n]) inner.set(p.name, this.value(mod, e.args[n].e, env, at, depth + 1));
      });
      for (const r of returnsOf(found.mod, found.f)) {
        const o = this.object(found.mod, r, inner, found.f.body[0], depth + 1);
        if (o) return o;
      }
    }
    return null;
  }
}

// --- calls -----------------------------------------------------------------------------------

// Splits one alternative into {path, hasBase, params: [n...]} or null when it is no address:
// the path part runs up to "?" or "#".
function addressOf(alt) {
  let i = 0;
  let hasBase = false;
  while (i < alt.length && alt[i].s === '') i++;
  if (alt[i] && alt[i].base) {
    hasBase = true;
    i++;
  }
  const pieces = [];
  for (; i < alt.length; i++) {
    const p = alt[i];
    if (p.s !== undefined) {
      const cut = p.s.search(/[?#]/);
      if (cut >= 0) {
        if (cut > 0) pieces.push({ s: p.s.slice(0, cut) });
        break;
      }
      if (p.s) pieces.push(p);
    } else {
      pieces.push(p);
    }
  }
  return { pieces, hasBase };
}

// Path segments of an address: each {s} literal, {seg} one encoded segment, {raw} unknown text
// (one or more segments), {param} a parameter of the function that builds it. A literal
// glued to a hole in one segment makes it unknown.
function segmentsOf(pieces) {
  const segs = [];
  let cur = [];
  const flush = () => {
    if (!cur.length) return;
    if (cur.length === 1) segs.push(cur[0]);
    else if (cur.some((c) => c.param !== undefined)) segs.push({ param: cur.find((c) => c.param !== undefined).param });
    else segs.push({ raw: true });
    cur = [];
  };
  let first = true;
  for (const p of pieces) {
    if (p.s !== undefined) {
      const parts = p.s.split('/');
      parts.forEach((part, n) => {
        if (n > 0) flush();
        if (part) cur.push({ s: part });
      });
      if (first && !p.s.startsWith('/')) segs.notRooted = true;
    } else if (p.hole === 'seg') cur.push({ seg: true });
    else if (p.hole === 'raw') cur.push({ raw: true });
    else if (p.param !== undefined) cur.push({ param: p.param });
    else if (p.base) cur.push({ raw: true });
    first = false;
  }
  flush();
  return segs;
}

// Whether a call's segments fit a row's path: a `:name` takes one segment, a `*` one or
// more; an encoded unknown fills one segment, unknown text one or more.
function matchRow(row, segs) {
  const want = row.path.split('/').filter(Boolean);
  const go = (i, j) => {
    if (i === want.length) return j === segs.length;
    const w = want[i];
    if (w === '*') return j < segs.length;
    if (j >= segs.length) return false;
    const s = segs[j];
    if (s.raw) {
      for (let n = i + 1; n <= want.length; n++) if (go(n, j + 1)) return true;
      return false;
    }
    if (w.startsWith(':')) return go(i + 1, j + 1);
    return s.s === w && go(i + 1, j + 1);
  };
  return go(0, 0);
}

function showSegs(segs) {
  return '/' + segs.map((s) => (s.s !== undefined ? s.s : s.seg ? '{}' : '{…}')).join('/');
}

// Every module of the front end: the JS files and the inline scripts of the HTML pages.
function listSources(root) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'vendor' && e.name !== 'node_modules') walk(full);
        continue;
      }
      const rel = path.relative(root, full).split(path.sep).join('/');
      if (LIBRARIES.has(rel) || /\.min\.js$/.test(rel)) continue;
      if (rel.endsWith('.js')) out.push({ rel, src: fs.readFileSync(full, 'utf8') });
      else if (rel.endsWith('.html')) {
        const html = fs.readFileSync(full, 'utf8');
        const scripts = [...html.matchAll(/<script\b(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
        if (scripts.length) out.push({ rel, src: scripts.join('\n;\n') });
      }
    }
  };
  walk(root);
  return out.sort((a, b) => (a.rel < b.rel ? -1 : 1));
}

const SINKS = new Set(['fetchWithAuth', 'fetch', 'EventSource']);
// Names a module gives the signed-in fetch it was handed: the file preview's injected one.
const SINK_ALIASES = { 'js/file-preview.js': ['authFetch'] };
const METHODS = new Set(['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD']);

function passThrough(rel, fnName) {
  return PASS_THROUGH.some(([file, fn]) => file === rel && (fn === '*' || fn === fnName));
}

// Every backend call of the front end under `root`: {file, line, method, segs} plus the
// problems met on the way.
function callsOf(root) {
  const sources = listSources(root);
  const mods = sources.map((s) => Object.assign(analyse(s.rel, s.src), { src: s.src }));
  const ev = new Evaluator(mods);
  const calls = [];
  const problems = [];
  const lineOf = (mod, pos) => mod.src.slice(0, pos).split('\n').length;
  // The parameters seen from inside function f: its own and those of the functions around it.
  const paramEnv = (mod, f) => {
    const env = new Map();
    for (let g = f; g; g = enclosing(mod, g.body[0] - 1)) {
      g.params.forEach((p, n) => {
        if (p.name && !env.has(p.name)) env.set(p.name, [[{ param: n, fn: g }]]);
      });
    }
    return env;
  };
  const chain = (mod, f) => {
    const out = [];
    for (let g = f; g; g = enclosing(mod, g.body[0] - 1)) out.push(g.name);
    return out;
  };
  // A named pass-through function is not followed to its callers; in a module listed with "*"
  // addresses are still followed as far as they go, and what stays unknown is let be.
  const stops = (mod, f) => chain(mod, f).some((name) => PASS_THROUGH.some(([file, fn]) => file === mod.rel && fn === name));
  const passes = (mod, f) => stops(mod, f) || passThrough(mod.rel, '*');

  // The methods an options argument gives: a method name, null for one that cannot be known,
  // or {options: n} when the options are the n-th parameter of the enclosing function.
  const methodsOf = (mod, optE, env, at) => {
    if (!optE) return ['GET'];
    if (optE.k === 'or') return [...methodsOf(mod, optE.l, env, at), ...methodsOf(mod, optE.r, env, at)];
    if (optE.k === 'id' && env && env.has(optE.name)) {
      const v = env.get(optE.name);
      if (v.length === 1 && v[0].length === 1 && v[0][0].param !== undefined) return [{ options: v[0][0].param, fn: v[0][0].fn }];
    }
    const o = ev.object(mod, optE, env, at);
    if (!o) return [null];
    if (!o.props.method) return ['GET'];
    return literalMethods(ev.value(o.mod, o.props.method, o.env, o.at));
  };
  const literalMethods = (v) =>
    v.map((alt) => {
      if (alt.length === 1 && alt[0].s && METHODS.has(alt[0].s.toUpperCase())) return alt[0].s.toUpperCase();
      if (alt.length === 1 && alt[0].param !== undefined) return { param: alt[0].param, fn: alt[0].fn };
      return null;
    });

  // The function whose parameters an address or its methods depend on (the first met).
  const ownerOf = (v, methods) => {
    for (const alt of v) for (const p of alt) if (p.param !== undefined) return p.fn;
    for (const m of methods) if (m && typeof m === 'object') return m.fn;
    return null;
  };

  // Calls of a function named `name` seen from module `fmod`: in that module (also as
  // `this.name(...)`), and in the modules that import the name.
  const callersOf = (fmod, f) => {
    const out = [];
    for (const mod of mods) {
      let local = mod === fmod ? f.name : null;
      for (const [as, imp] of mod.imports) if (imp.from === fmod.rel && imp.name === f.name) local = as;
      // Methods mixed into a class from other modules call each other through `this`.
      const related = [...mod.imports.values()].some((imp) => imp.from === fmod.rel) || [...fmod.imports.values()].some((imp) => imp.from === mod.rel) || fmod.importsFrom.has(mod.rel);
      const mixin = !local && related && !mod.fns.some((g) => g.name === f.name);
      if (!local && !mixin) continue;
      const tk = mod.tokens;
      for (let i = 0; i < tk.length; i++) {
        if (tk[i].t !== 'id' || tk[i].v !== (local || f.name) || tk[i + 1]?.v !== '(') continue;
        const prev = tk[i - 1];
        const viaThis = prev && prev.v === '.' && tk[i - 2]?.v === 'this';
        if (mixin && !viaThis) continue;
        if (prev && prev.v === '.' && !viaThis && mod !== fmod) continue;
        if (prev && prev.v === 'function') continue;
        const p = new Parser(tk, i + 1);
        const end = p.skipGroup(i + 1);
        if (tk[end]?.v === '{') continue;
        out.push({ mod, at: i, args: p.args().list });
      }
    }
    return out;
  };

  // Settles one found call: a call whose address or method depends on the parameters of the
  // function it sits in is followed to that function's callers.
  const settle = (mod, at, fnHere, v, methods, how, depth = 0) => {
    const owner = ownerOf(v, methods);
    if (owner && owner.name && depth < 8 && !stops(mod, fnHere)) {
      const callers = callersOf(mod, owner);
      for (const c of callers) {
        const cfn = enclosing(c.mod, c.at);
        const cenv = paramEnv(c.mod, cfn);
        const argValues = owner.params.map((p, n) => {
          const a = c.args[n];
          if (a) return ev.value(c.mod, a.e, cenv, c.at);
          if (p.def) return ev.value(mod, p.def, new Map(), owner.body[0]);
          return [[{ s: '' }]];
        });
        const nv = [];
        for (const alt of v) {
          let alts = [[]];
          for (const piece of alt) alts = concat(alts, piece.param !== undefined && piece.fn === owner ? argValues[piece.param] || HOLE : [[piece]]);
          nv.push(...alts);
        }
        const nm = [];
        for (const m of methods) {
          if (m && typeof m === 'object' && m.fn !== owner) nm.push(m);
          else if (m && typeof m === 'object' && m.options !== undefined) nm.push(...methodsOf(c.mod, c.args[m.options]?.e, cenv, c.at));
          else if (m && typeof m === 'object') nm.push(...(c.args[m.param] ? literalMethods(ev.value(c.mod, c.args[m.param].e, cenv, c.at)) : ['GET']));
          else nm.push(m);
        }
        const uniq = [];
        for (const m of nm) if (!uniq.some((x) => x === m || (x && m && typeof x === 'object' && x.fn === m.fn && x.param === m.param && x.options === m.options))) uniq.push(m);
        settle(c.mod, c.at, cfn, nv.slice(0, MAX_ALTERNATIVES * 4), uniq, owner.name, depth + 1);
      }
      if (callers.length) return;
    }
    const line = lineOf(mod, mod.tokens[at].pos);
    for (const alt of v) {
      const { pieces } = addressOf(alt.map((p) => (p.param !== undefined ? { hole: 'raw' } : p)));
      const segs = segmentsOf(pieces);
      if (!pieces.length || segs.notRooted || !segs.length || segs[0].s === undefined) {
        if (!passes(mod, fnHere)) problems.push(`${mod.rel}:${line}: ${how}: the address cannot be worked out; write its path out`);
        continue;
      }
      for (const m of methods) calls.push({ file: mod.rel, line, method: typeof m === 'string' ? m : '*', segs });
    }
  };

  // Calls of the sinks.
  for (const mod of mods) {
    const tk = mod.tokens;
    for (let i = 0; i < tk.length; i++) {
      const t = tk[i];
      if (t.t !== 'id' || tk[i + 1]?.v !== '(') continue;
      let xhr = false;
      if (t.v === 'open' && tk[i - 1]?.v === '.' && tk[i - 2]?.t === 'id') {
        const d = ev.findDef(mod, tk[i - 2].v, i);
        xhr = !!d && d.e.k === 'new' && d.e.callee.k === 'id' && d.e.callee.name === 'XMLHttpRequest';
      }
      if (!SINKS.has(t.v) && !(SINK_ALIASES[mod.rel] || []).includes(t.v) && !xhr) continue;
      const p = new Parser(tk, i + 1);
      const end = p.skipGroup(i + 1);
      // A definition (`fetchWithAuth(url, options) {`, `function fetchWithAuth(`) is no call.
      if (tk[end]?.v === '{' || tk[i - 1]?.v === 'function') continue;
      const fnHere = enclosing(mod, i);
      const env = paramEnv(mod, fnHere);
      const args = p.args().list;
      if (!args.length) continue;
      if (xhr) {
        settle(mod, i, fnHere, ev.value(mod, args[1]?.e, env, i), literalMethods(ev.value(mod, args[0].e, env, i)), 'XMLHttpRequest');
      } else {
        const methods = t.v === 'EventSource' ? ['GET'] : methodsOf(mod, args[1]?.e, env, i);
        settle(mod, i, fnHere, ev.value(mod, args[0].e, env, i), methods, t.v);
      }
    }
  }

  // Addresses on the backend root handed to other code (links, images, frames, streams) are
  // GET calls. A helper's returned address that matches no route is a part of an address
  // finished by its callers.
  for (const mod of mods) {
    const tk = mod.tokens;
    for (let i = 0; i < tk.length; i++) {
      const t = tk[i];
      const starts = t.t === 'tpl' || (t.t === 'id' && (BASE_NAMES.has(t.v) || (tk[i + 1]?.v === '.' && BASE_NAMES.has(tk[i + 2]?.v))));
      if (!starts || ev.visited.has(`${mod.rel}:${t.pos}`)) continue;
      const prev = tk[i - 1];
      if (prev && prev.t === 'p' && (prev.v === '+' || prev.v === '.' || prev.v === '?.')) continue;
      const p = new Parser(tk, i);
      const e = p.binary(6);
      const fnHere = enclosing(mod, i);
      const returned = prev && ((prev.t === 'id' && prev.v === 'return') || prev.v === '=>');
      const v = ev.value(mod, e, paramEnv(mod, fnHere), i);
      for (const alt of v) {
        const { pieces, hasBase } = addressOf(alt);
        if (!pieces.length || pieces[0].s === undefined || !pieces[0].s.startsWith('/') || pieces[0].s === '/') continue;
        if (pieces.some((x) => x.param !== undefined)) continue;
        const segs = segmentsOf(pieces);
        if (!segs.length || segs[0].s === undefined) continue;
        // Root-relative text without the backend root may be a page or an asset of the front
        // end: it counts when it names a route. A returned address may be the start of one.
        calls.push({ file: mod.rel, line: lineOf(mod, t.pos), method: 'GET', segs, optional: !hasBase || notCall(mod.rel, segs), prefix: returned });
      }
      i = Math.max(i, p.i - 1);
    }
  }
  return { calls, problems };
}

// Checks the front end against the contract: a list of problems (empty when it holds).
function checkContract(root = path.join(repo, 'frontend/src'), contract = loadContract()) {
  const { calls, problems } = callsOf(root);
  const used = new Set();
  for (const [, , , reaches] of PASS_THROUGH) for (const r of reaches || []) used.add(r);
  const seen = new Set();
  const literal = (r) => r.path.split('/').filter((x) => x && !x.startsWith(':') && x !== '*').length;
  for (const c of calls) {
    const hits = contract.filter((r) => (c.method === '*' || r.method === c.method) && matchRow(r, c.segs));
    const key = `${c.file}:${c.line}: ${c.method} ${showSegs(c.segs)}`;
    if (c.method === '*' && !hits.some((r) => r.path.endsWith('/*'))) {
      // An unknown method may only pass an app's own method through to the app's routes.
      if (!seen.has(key)) problems.push(`${c.file}:${c.line}: the method of ${showSegs(c.segs)} cannot be worked out`);
      seen.add(key);
      continue;
    }
    // Of several rows a written-out path matches, the most literal ones are meant; unknown
    // text in the path reaches all of them.
    const best = hits.length ? Math.max(...hits.map(literal)) : 0;
    for (const r of hits) {
      if (c.method === '*' ? r.path.endsWith('/*') : literal(r) === best || c.segs.some((x) => x.raw)) used.add(`${r.method} ${r.path}`);
    }
    if (hits.length || c.optional || seen.has(key)) continue;
    if (c.prefix && contract.some((r) => matchRow({ path: r.path.split('/').slice(0, c.segs.length + 1).join('/') }, c.segs) && r.path.split('/').length > c.segs.length + 1)) continue;
    seen.add(key);
    problems.push(`${key} is no route of the service`);
  }
  for (const r of contract) if (!used.has(`${r.method} ${r.path}`)) problems.push(`contract: ${r.method} ${r.path} has no caller in the front end`);
  return problems;
}

function loadContract(file = path.join(repo, 'backend/contract.json')) {
  return JSON.parse(fs.readFileSync(file, 'utf8')).routes;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const list = args.includes('--list');
  const rest = args.filter((a) => a !== '--list');
  const root = path.resolve(rest[0] || path.join(repo, 'frontend/src'));
  const contract = rest[1] ? loadContract(path.resolve(rest[1])) : loadContract();
  if (list) {
    const { calls, problems } = callsOf(root);
    for (const c of calls) process.stdout.write(`${c.method} ${showSegs(c.segs)}  ${c.file}:${c.line}${c.address ? ' (address)' : ''}\n`);
    for (const p of problems) process.stdout.write(`! ${p}\n`);
  }
  const problems = checkContract(root, contract);
  if (problems.length) {
    process.stderr.write(problems.join('\n') + '\n');
    process.exit(1);
  }
  process.stdout.write(`contract kept: ${contract.length} routes\n`);
}

export { callsOf, checkContract, loadContract, matchRow };
