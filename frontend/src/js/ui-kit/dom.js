// Safe DOM building: `esc` for text in markup, `el` for an element holding text, `clear`, and the `html` tagged template that
// turns a template into a document fragment with its event listeners bound.
//
// `html` knows where each value lands (text, a tag name, an attribute name, a quoted or an
// unquoted attribute value) and writes it so that it can only ever be what it is in that
// place: text stays text, a value never opens a new attribute or tag, only a function may
// go into an event-handler attribute, and URL attributes refuse script-bearing URLs.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The single quote is escaped as well, so an escaped value is also safe inside a
// single-quoted attribute.
function esc(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Unquoted attribute values end at white space or ">", so those characters (and the
// quotes, "=", "<" and "`") are written as character references.
function escUnquoted(text) {
  return String(text ?? '').replace(/[&<>"'`=\s]/g, (c) => `&#${c.charCodeAt(0)};`);
}

// An element with a class and its text set as text (never parsed as markup).
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function clear(container) {
  while (container.firstChild) container.removeChild(container.firstChild);
}

// Attributes whose value is a URL that the browser may navigate to or load.
const URL_ATTRS = new Set(['href', 'src', 'action', 'formaction', 'xlink:href', 'poster', 'data', 'background', 'cite']);
// Attributes whose value is itself markup: never filled from a value.
const MARKUP_ATTRS = new Set(['srcdoc']);
const NAME_LIKE = /^[A-Za-z][\w:.-]*$/;
const ATTR_NAMES_LIKE = /^[\s\w:.-]*$/;

// True for javascript:, vbscript: and data: URLs other than raster images. The browser
// ignores surrounding spaces and control characters and tabs or newlines anywhere in the
// scheme, so those are dropped before looking at it.
function isScriptUrl(url) {
  // eslint-disable-next-line no-control-regex
  const s = String(url).replace(/[\u0000-\u0020\u007f]+/g, '').toLowerCase();
  const m = /^([a-z][a-z0-9+.-]*):/.exec(s);
  if (!m) return false;
  const scheme = m[1];
  if (scheme === 'javascript' || scheme === 'vbscript') return true;
  if (scheme === 'data') return !/^data:image\/(png|jpe?g|gif|webp|bmp|avif)[;,]/.test(s);
  return false;
}

const TEXT = 0;
const COMMENT = 1;
const TAG_NAME = 2;
const IN_TAG = 3;
const ATTR_NAME = 4;
const AFTER_ATTR_NAME = 5;
const BEFORE_VALUE = 6;
const VALUE_DQ = 7;
const VALUE_SQ = 8;
const VALUE_UNQ = 9;

const isSpace = (c) => c === ' ' || c === '\n' || c === '\t' || c === '\r' || c === '\f';

// Follows the markup written so far closely enough to know, at each interpolation, which
// place the value fills. Only the template's literal parts move it: values are written so
// that they cannot.
class Context {
  constructor() {
    this.state = TEXT;
    this.attr = '';
    this.value = '';
    this.tail = '';
  }

  feed(str) {
    for (let i = 0; i < str.length; i++) {
      const c = str[i];
      switch (this.state) {
        case TEXT:
          if (c === '<') {
            if (str.startsWith('!--', i + 1)) {
              this.state = COMMENT;
              this.tail = '';
              i += 3;
            } else if (i + 1 >= str.length || /[A-Za-z/]/.test(str[i + 1])) {
              this.state = TAG_NAME;
            }
          }
          break;
        case COMMENT:
          this.tail = (this.tail + c).slice(-3);
          if (this.tail === '-->') this.state = TEXT;
          break;
        case TAG_NAME:
          if (isSpace(c)) this.state = IN_TAG;
          else if (c === '>') this.state = TEXT;
          break;
        case IN_TAG:
          if (c === '>') this.state = TEXT;
          else if (!isSpace(c) && c !== '/') this.startAttr(c);
          break;
        case ATTR_NAME:
          if (isSpace(c)) this.state = AFTER_ATTR_NAME;
          else if (c === '=') this.state = BEFORE_VALUE;
          else if (c === '>') this.state = TEXT;
          else if (c === '/') this.state = IN_TAG;
          else this.attr += c.toLowerCase();
          break;
        case AFTER_ATTR_NAME:
          if (c === '=') this.state = BEFORE_VALUE;
          else if (c === '>') this.state = TEXT;
          else if (c === '/') this.state = IN_TAG;
          else if (!isSpace(c)) this.startAttr(c);
          break;
        case BEFORE_VALUE:
          this.value = '';
          if (c === '"') this.state = VALUE_DQ;
          else if (c === "'") this.state = VALUE_SQ;
          else if (c === '>') this.state = TEXT;
          else if (!isSpace(c)) {
            this.state = VALUE_UNQ;
            this.value = c;
          }
          break;
        case VALUE_DQ:
          if (c === '"') this.state = IN_TAG;
          else this.value += c;
          break;
        case VALUE_SQ:
          if (c === "'") this.state = IN_TAG;
          else this.value += c;
          break;
        case VALUE_UNQ:
          if (isSpace(c)) this.state = IN_TAG;
          else if (c === '>') this.state = TEXT;
          else this.value += c;
          break;
      }
    }
  }

  startAttr(c) {
    this.state = ATTR_NAME;
    this.attr = c.toLowerCase();
    this.value = '';
  }
}

const isNode = (v) => v instanceof DocumentFragment || v instanceof Element;

// The text a value writes into an attribute value; nodes and functions write nothing there.
function attrText(value) {
  if (Array.isArray(value)) return value.map(attrText).join('');
  if (value == null || typeof value === 'function' || isNode(value)) return '';
  return String(value);
}

function html(strings, ...values) {
  const nodes = [];
  const handlers = [];
  const ctx = new Context();
  let out = '';

  const write = (s) => {
    out += s;
    ctx.feed(s);
  };

  for (let i = 0; i < strings.length; i++) {
    // The morph matches children by `data-key`; templates write the shorter `key="..."`.
    write(strings[i].replace(/(\s)key=(?=")/g, '$1data-key='));
    if (i >= values.length) break;
    const value = values[i];
    if (value == null) continue;

    switch (ctx.state) {
      case TEXT:
        out += textPart(value, nodes);
        break;
      case COMMENT:
        // A node marker would end the comment early; text is harmless once escaped.
        out += esc(attrText(value));
        break;
      case TAG_NAME:
        if (typeof value === 'string' && NAME_LIKE.test(value)) write(value);
        break;
      case IN_TAG:
      case ATTR_NAME:
      case AFTER_ATTR_NAME:
        // Only plain attribute names (`${disabled ? 'disabled' : ''}`) may be written here.
        if (typeof value === 'string' && ATTR_NAMES_LIKE.test(value)) write(value);
        break;
      default: {
        const unquoted = ctx.state === BEFORE_VALUE || ctx.state === VALUE_UNQ;
        const opening = ctx.state === BEFORE_VALUE;
        if (opening) {
          ctx.state = VALUE_UNQ;
          ctx.value = '';
        }
        const name = ctx.attr;
        if (name.startsWith('on')) {
          // Only a function may fill an event-handler attribute; any other value would
          // run as script, so it is dropped.
          if (typeof value === 'function' && ctx.value.trim() === '') {
            const marker = `__EVT_${handlers.length}__`;
            handlers.push({ name, fn: value, marker });
            out += marker;
            ctx.value += marker;
          } else if (opening) {
            out += '""';
            ctx.state = IN_TAG;
          }
          break;
        }
        let text = MARKUP_ATTRS.has(name) ? '' : attrText(value);
        if (URL_ATTRS.has(name) && isScriptUrl(ctx.value + text)) text = '';
        if (opening && text === '') {
          // An empty unquoted value would let the parser take the next attribute as it.
          out += '""';
          ctx.state = IN_TAG;
          break;
        }
        out += unquoted ? escUnquoted(text) : esc(text);
        ctx.value += text;
      }
    }
  }

  const tpl = document.createElement('template');
  tpl.innerHTML = out;
  const frag = tpl.content;

  if (nodes.length) {
    const walker = document.createTreeWalker(frag, NodeFilter.SHOW_COMMENT);
    const markers = [];
    for (let c = walker.nextNode(); c; c = walker.nextNode()) {
      const m = /^node:(\d+)$/.exec(c.nodeValue.trim());
      if (m && nodes[Number(m[1])]) markers.push([c, nodes[Number(m[1])]]);
    }
    for (const [comment, node] of markers) comment.replaceWith(node);
  }

  for (const { name, fn, marker } of handlers) {
    const walker = document.createTreeWalker(frag, NodeFilter.SHOW_ELEMENT);
    for (let el = walker.nextNode(); el; el = walker.nextNode()) {
      const v = el.getAttribute(name);
      if (v !== null && v.includes(marker)) {
        el.removeAttribute(name);
        el.addEventListener(name.slice(2), fn);
        break;
      }
    }
  }
  return frag;
}

// A value in text position: nodes become markers replaced after parsing, arrays write each
// member, functions write nothing, anything else is escaped text.
function textPart(value, nodes) {
  if (isNode(value)) {
    nodes.push(value);
    return `<!--node:${nodes.length - 1}-->`;
  }
  if (Array.isArray(value)) {
    return value.map((v) => (v == null || typeof v === 'function' ? '' : isNode(v) ? textPart(v, nodes) : esc(v))).join('');
  }
  if (typeof value === 'function') return '';
  return esc(value);
}

// Adds a style sheet of `css` to the document once, under the element id `id`: for widgets
// that carry their own rules and may be shown on a page that did not link them.
function ensureStyle(id, css) {
  if (document.getElementById(id)) return;
  const style = document.createElement('style');
  style.id = id;
  style.textContent = css;
  document.head.appendChild(style);
}

export { esc, el, clear, html, isScriptUrl, ensureStyle };
