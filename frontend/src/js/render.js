// The message renderer: turns messages and their parts into DOM. Markdown goes through marked
// and then through a sanitiser configured for chat content; the renderer's own markers (link
// targets for the click proxies, file cards, part ids, share-card buttons) are added after
// sanitising, from the renderer's own data, so that message content can never forge them.

import { getApiUrl, getAuth } from './os-core.js';
import { pageLocale } from './platform.js';
import { StreamingText } from './im/im-stream-text.js';

const SUGGESTION_MARKER = '<|suggestion|>';
const SEPARATOR_GAP_MS = 600000;
const PRODUCT_NAME = 'Orvel';

const FILE_LINK_EXTENSIONS = [
  'pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'csv', 'txt', 'md', 'zip', 'rar', '7z',
  'tar', 'gz', 'png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'mp3', 'mp4', 'wav',
];

const ICON_TYPE_BY_EXTENSION = {
  pdf: 'application/pdf',
  doc: 'application/word',
  docx: 'application/word',
  xls: 'application/excel',
  xlsx: 'application/excel',
  ppt: 'application/presentation',
  pptx: 'application/presentation',
  csv: 'text/csv',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  svg: 'image/svg',
  webp: 'image/webp',
};

const INTERNAL_PREFIXES = ['/workspace/', '/session/', '/conversations/', '/plugin/'];

// What message HTML may contain. Everything else is dropped: scripts, styles, forms and form
// controls, frames, objects, embeds, SVG and MathML, ids, names, data attributes, inline
// styles and event handlers.
const ALLOWED_TAGS = [
  'a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'code', 'col', 'colgroup', 'dd', 'del',
  'details', 'div', 'dl', 'dt', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img',
  'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'samp', 'small', 'span', 'strong',
  'sub', 'summary', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'u', 'ul',
];
// The link marker attribute is allowed through so that the renderer can find its own links
// afterwards; its value must carry this call's random nonce to count.
const LINK_MARKER = 'data-orvel-link';
const ALLOWED_ATTR = [
  'href', 'title', 'alt', 'src', 'width', 'height', 'colspan', 'rowspan', 'align', 'start',
  'open', 'class', 'target', 'rel', LINK_MARKER,
];
// http, https, mailto and relative URLs only.
const SAFE_URL = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;
// The only classes content may carry are the code-highlighting ones.
const CONTENT_CLASS = /^(?:language-[\w+#.-]+|hljs(?:-[\w-]+)*)$/;

const WEEKDAYS = ['日', '一', '二', '三', '四', '五', '六'];
// A message text past this many characters is not formatted: its beginning is shown as plain
// text with a button that adds the rest, a slice per frame, so the page never stalls on it.
const LONG_TEXT_CHARS = 512 * 1024;
const LONG_TEXT_SLICE = 256 * 1024;
// Long texts are shown in pieces of this many characters, each laid out on its own.
const LONG_TEXT_PIECE = 16 * 1024;
// The finished blocks of an answer are kept in groups of about this many characters, which
// the page lays out and paints only while they are on screen: an answer that grows at its end
// then costs each frame its last block, not every block before it.
const BLOCK_GROUP_CHARS = 4096;
const HTML_LIKE = /<[A-Za-z/!?]/;

// Code highlighting runs at once only while a task has spent less than this on it; the blocks
// past it are highlighted in slices between frames, so that a long answer never holds the
// page in one pass over all its code. A short text is highlighted before it is returned.
const HIGHLIGHT_NOW_MS = 6;
// How long one slice of deferred work may run before it gives the page back.
const SLICE_MS = 8;

// Work that is done in slices between frames: highlighting of code blocks and the drawing of
// long streamed answers. One queue serves the page, so that slices of several answers never
// add up to a long task. A job is a function that does a bounded step and answers true while
// it has more to do.
const sliced = {
  jobs: [],
  timer: null,
  idle: [],
  // Jobs queued to start after a delay (see `later`); the queue is not idle while there are.
  waiting: 0,
  add(job) {
    this.jobs.push(job);
    this.schedule();
  },
  later(job, delay) {
    this.waiting += 1;
    setTimeout(() => {
      this.waiting -= 1;
      this.add(job);
    }, delay);
  },
  schedule() {
    if (this.timer === null) this.timer = setTimeout(() => this.run(), 0);
  },
  run() {
    this.timer = null;
    const started = performance.now();
    while (this.jobs.length && performance.now() - started < SLICE_MS) {
      const job = this.jobs[0];
      let more = false;
      try {
        more = job(started + SLICE_MS) === true;
      } catch (err) {
        console.warn('[Render] deferred work failed:', err);
      }
      if (!more) this.jobs.shift();
    }
    if (this.jobs.length) {
      this.schedule();
      return;
    }
    if (this.waiting) return;
    const waiting = this.idle;
    this.idle = [];
    for (const resolve of waiting) resolve();
  },
  // Resolves once every job queued so far, and every job those queue, has finished.
  whenIdle() {
    if (!this.jobs.length && this.timer === null && !this.waiting) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  },
};

// The time one task has spent highlighting so far; it starts again in the next task.
const highlightBudget = { used: 0, task: null };

// Element trees that the page has thrown away (a streamed block drawn again, say): their
// queued highlighting is skipped.
const discarded = new WeakSet();

function treeRoot(node) {
  let n = node;
  while (n.parentNode) n = n.parentNode;
  return n;
}

// The whole texts of the elements that show only their beginning (see longText).
const longTexts = new WeakMap();

// A very long text as plain text: its beginning, in pieces that the page lays out only while
// they are on screen, and a button that adds the rest, a slice per frame (or calls `onMore`,
// which shows all of it its own way). Formatting it, or laying out half a megabyte of text in
// one piece, would hold the page for a second.
function longText(body, text, onMore = null) {
  body.classList.add('is-long-text');
  longTexts.set(body, text);
  const shown = el('div', 'long-text');
  const add = (from, to) => {
    for (let at = from; at < to; at += LONG_TEXT_PIECE) {
      shown.appendChild(el('div', 'long-text-piece', text.slice(at, Math.min(to, at + LONG_TEXT_PIECE))));
    }
  };
  add(0, LONG_TEXT_CHARS);
  const more = el('button', 'ui-btn ui-btn--ghost ui-btn--sm long-text-more', `显示全部（共 ${text.length} 字）`);
  more.type = 'button';
  more.addEventListener('click', () => {
    more.disabled = true;
    if (onMore) {
      onMore();
      return;
    }
    let at = LONG_TEXT_CHARS;
    const step = () => {
      const to = Math.min(text.length, at + LONG_TEXT_SLICE);
      add(at, to);
      at = to;
      if (at < text.length) requestAnimationFrame(step);
      else more.remove();
    };
    requestAnimationFrame(step);
  });
  body.append(shown, more);
  return body;
}

// The text of a message as its body element: formatted, or for a very long one its beginning.
function textBody(render, text) {
  const body = el('div', 'markdown-body');
  if (text.length <= LONG_TEXT_CHARS) {
    body.appendChild(render.markdownFragment(text));
    return body;
  }
  return longText(body, text);
}

function escapeHtml(text) {
  if (text === undefined || text === null || text === '') return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#039;');
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function icon(className) {
  return el('i', className);
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function clockText(date) {
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

function dayStart(date, daysBack = 0) {
  const d = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  d.setDate(d.getDate() - daysBack);
  return d.getTime();
}

// The label of a time separator, relative to `now`.
function separatorLabel(timestamp, now = new Date()) {
  const d = new Date(timestamp);
  const time = clockText(d);
  if (timestamp >= dayStart(now)) return time;
  if (timestamp >= dayStart(now, 1)) return `昨天 ${time}`;
  if (timestamp >= dayStart(now, 6)) return `周${WEEKDAYS[d.getDay()]} ${time}`;
  const monthDay = `${d.getMonth() + 1}月${d.getDate()}日 ${time}`;
  if (timestamp >= new Date(now.getFullYear(), 0, 1).getTime()) return monthDay;
  return `${d.getFullYear()}年${monthDay}`;
}

function formatFileSize(bytes) {
  const n = Number(bytes);
  if (!(n > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const i = Math.min(3, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = n / Math.pow(1024, i);
  return `${i === 0 ? value.toFixed(0) : value.toFixed(1)} ${units[i]}`;
}

function fileIcon(type) {
  if (!type) return 'ri-file-line';
  const t = String(type).toLowerCase();
  if (t.startsWith('image/')) return 'ri-image-line';
  if (t.includes('pdf')) return 'ri-file-pdf-line';
  if (t.includes('spreadsheet') || t.includes('excel') || t.includes('csv')) return 'ri-file-excel-line';
  if (t.includes('word') || t.includes('document')) return 'ri-file-word-line';
  return 'ri-attachment-line';
}

// Whether a link target names a file, and the icon type of its extension.
function fileLinkInfo(target) {
  let url;
  try {
    url = new URL(target, window.location.href);
  } catch {
    return null;
  }
  const path = url.pathname.toLowerCase();
  const ext = FILE_LINK_EXTENSIONS.find((e) => path.endsWith('.' + e));
  const disposition = url.searchParams.get('response-content-disposition') || '';
  const fileLike =
    Boolean(ext) ||
    url.searchParams.has('download') ||
    disposition.toLowerCase().includes('attachment') ||
    path.endsWith('/file');
  if (!fileLike) return null;
  return { iconType: ext ? ICON_TYPE_BY_EXTENSION[ext] : undefined };
}

function isInternalTarget(target) {
  return INTERNAL_PREFIXES.some((p) => target.startsWith(p));
}

function randomNonce() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function isImageType(type) {
  return typeof type === 'string' && type.startsWith('image/') && type !== 'image/svg+xml';
}

function partTypeOf(part) {
  return (part && part.mimeType) || (part && part.mime) || '';
}

function partFileName(part) {
  return (part && (part.filename || part.fileName)) || '';
}

function attachmentPath(conversationID, partID) {
  return `/conversations/${encodeURIComponent(conversationID || '')}/attachment/${encodeURIComponent(partID || '')}`;
}

// Thumbnails are images: they cannot send the authorisation header, so the token rides along.
function thumbnailUrl(path) {
  const token = getAuth()?.getToken?.();
  return getApiUrl() + path + '?thumb=true' + (token ? '&token=' + encodeURIComponent(token) : '');
}

// The path of a plug-in's icon, or null when the app name cannot form a safe path (dot or
// empty segments would let the address climb out of /plugin/).
function pluginIconPath(sourceApp) {
  const segments = String(sourceApp).split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..')) return null;
  return '/plugin/' + segments.map(encodeURIComponent).join('/') + '/icon.png';
}

const ICON_CLASS = /^ri-[a-z0-9-]+$/;

// The share card's markup. `button` holds the import button's attributes and label; the
// container's data attributes are given by `containerAttrs`.
function shareCardMarkup(card, { containerAttrs = '', buttonAttrs = '', buttonLabel = '导入' } = {}) {
  const c = card || {};
  const marketplace = Boolean(c.sourceApp) && String(c.sourceApp).includes('/');
  const fallbackClass = ICON_CLASS.test(c.thumbnail || '') ? c.thumbnail : 'ri-file-card-line';
  const iconPath = c.sourceApp ? pluginIconPath(c.sourceApp) : null;
  let iconHtml;
  if (iconPath) {
    iconHtml =
      `<img class="im-share-card__icon-img" src="${escapeHtml(getApiUrl() + iconPath)}" alt="">` +
      `<i class="${escapeHtml(fallbackClass)} im-share-card__icon-fallback" hidden></i>`;
  } else {
    iconHtml = `<i class="${escapeHtml(fallbackClass)} im-share-card__icon-fallback"></i>`;
  }
  let body = `<div class="im-share-card__title">${escapeHtml(c.title)}</div>`;
  if (c.subtitle) body += `<div class="im-share-card__subtitle">${escapeHtml(c.subtitle)}</div>`;
  if (c.description) body += `<div class="im-share-card__desc">${escapeHtml(c.description)}</div>`;
  body +=
    '<div class="im-share-card__footer">' +
    (c.sourceAppDisplayName
      ? `<span class="im-share-card__source">来自 ${escapeHtml(c.sourceAppDisplayName)}</span>`
      : '') +
    `<button type="button" class="im-share-card__import-btn"${buttonAttrs}>${escapeHtml(buttonLabel)}</button>` +
    '</div>';
  return (
    `<div class="im-share-card ${marketplace ? 'im-share-card--marketplace' : 'im-share-card--builtin'}"${containerAttrs}>` +
    `<div class="im-share-card__icon">${iconHtml}</div>` +
    `<div class="im-share-card__body">${body}</div>` +
    '</div>'
  );
}

// A share card's icon that fails to load gives way to its fallback glyph. One capturing
// listener serves every card, however its markup was inserted (error events do not bubble).
let iconFallbackInstalled = false;
function installIconFallback() {
  if (iconFallbackInstalled || typeof document === 'undefined') return;
  iconFallbackInstalled = true;
  document.addEventListener(
    'error',
    (ev) => {
      const img = ev.target;
      if (!(img instanceof HTMLImageElement) || !img.classList.contains('im-share-card__icon-img')) return;
      img.hidden = true;
      const fallback = img.parentElement?.querySelector('.im-share-card__icon-fallback');
      if (fallback) fallback.hidden = false;
    },
    true,
  );
}

function toolStatusOf(part) {
  return (part.state && part.state.status) || part.status || '';
}

function toolDisplayName(part) {
  return part.displayName || part.tool || 'unknown';
}

function toolOutputText(output) {
  if (typeof output === 'string') return output;
  if (output && typeof output === 'object') {
    if (output.type === 'text' && output.value !== undefined) return String(output.value);
    if (output.type === 'json' && output.value !== undefined) return JSON.stringify(output.value, null, 2);
    if (output.type === 'error-text' && output.text !== undefined) return 'Error: ' + output.text;
    if (output.type === 'error-json' && output.value !== undefined) {
      return 'Error: ' + JSON.stringify(output.value, null, 2);
    }
  }
  try {
    const json = JSON.stringify(output, null, 2);
    if (json !== undefined) return json;
  } catch {
    // fall through to the string form
  }
  return String(output);
}

function codeBlock(text, language) {
  const pre = el('pre');
  const code = el('code', language ? `language-${language}` : '', text);
  pre.appendChild(code);
  return pre;
}

function blinkingDot() {
  return el('span', 'blinking-dot');
}

// Fills a disclosure's body the first time it is opened.
function fillOnFirstOpen(details, fill) {
  let filled = false;
  details.addEventListener('toggle', () => {
    if (!details.open || filled) return;
    filled = true;
    fill();
  });
}

class Render {
  constructor() {
    this.marked = window.marked || null;
    this.hljs = window.hljs || null;
    // A private sanitiser instance, so that our hooks neither stack up over sign-ins nor
    // reach other users of the page's sanitiser.
    this.purify = window.DOMPurify ? window.DOMPurify(window) : null;
    this._lastUserTime = null;
    this._links = null;
    this._groupStamp = 0;
    installIconFallback();

    if (this.purify) {
      // Set once: the configuration is then not parsed again for every message.
      this.purify.setConfig({
        ALLOWED_TAGS,
        ALLOWED_ATTR,
        ALLOW_DATA_ATTR: false,
        ALLOW_ARIA_ATTR: false,
        ALLOWED_URI_REGEXP: SAFE_URL,
        RETURN_DOM_FRAGMENT: true,
      });
      this.purify.addHook('uponSanitizeAttribute', (node, data) => {
        if (data.attrName !== 'class') return;
        const kept = String(data.attrValue)
          .split(/\s+/)
          .filter((c) => CONTENT_CLASS.test(c));
        if (kept.length) data.attrValue = kept.join(' ');
        else data.keepAttr = false;
      });
      this.purify.addHook('afterSanitizeAttributes', (node) => {
        for (const name of ['href', 'src']) {
          const value = node.getAttribute?.(name);
          if (value !== null && value !== undefined && !SAFE_URL.test(value.trim())) node.removeAttribute(name);
        }
        if ('target' in node) {
          node.setAttribute('target', '_blank');
          node.setAttribute('rel', 'noopener noreferrer');
        }
      });
    }

    if (this.marked && this.marked.Marked) {
      const self = this;
      this.md = new this.marked.Marked({
        gfm: true,
        breaks: true,
        renderer: {
          link(token) {
            return self._renderLink(token);
          },
          // Task-list boxes would be form controls, which messages may not hold.
          checkbox({ checked }) {
            return checked ? '☑ ' : '☐ ';
          },
        },
      });
    } else {
      this.md = null;
    }
  }

  escapeHtml(text) {
    return escapeHtml(text);
  }

  formatFileSize(bytes) {
    return formatFileSize(bytes);
  }

  fileIcon(type) {
    return fileIcon(type);
  }

  // Markdown link: the label's source text goes in unchanged (it is sanitised with the rest);
  // where the link points is recorded under a marker and applied after sanitising.
  _renderLink(token) {
    let target = String(token.href || '');
    if (target.startsWith('plugin/')) target = '/' + target;
    const internal = isInternalTarget(target);
    const file = fileLinkInfo(target);
    const records = this._links;
    const index = records ? records.list.push({ target, internal, file }) - 1 : -1;
    const marker = records ? ` ${LINK_MARKER}="${records.nonce}:${index}"` : '';
    const title = token.title ? ` title="${escapeHtml(token.title)}"` : '';
    const text = token.text || '';
    if (internal) return `<a${marker}${title} rel="noopener noreferrer">${text}</a>`;
    return `<a href="${escapeHtml(target)}"${title} target="_blank"${marker}>${text}</a>`;
  }

  // Applies the recorded link targets to the sanitised fragment and drops every marker that
  // this call did not write.
  _applyLinks(root, records) {
    for (const a of root.querySelectorAll(`[${LINK_MARKER}]`)) {
      const [nonce, indexText] = String(a.getAttribute(LINK_MARKER)).split(':');
      a.removeAttribute(LINK_MARKER);
      if (nonce !== records.nonce || a.tagName !== 'A') continue;
      const rec = records.list[Number(indexText)];
      if (!rec) continue;
      if (rec.internal) {
        a.removeAttribute('href');
        a.removeAttribute('target');
        a.setAttribute('data-workspace-href', rec.target);
        a.setAttribute('rel', 'noopener noreferrer');
      } else if (!a.hasAttribute('href')) {
        // The sanitiser refused the target (a script scheme, say): no file card for it.
        continue;
      }
      if (rec.file) {
        a.classList.add('file-source-link');
        a.insertBefore(icon(fileIcon(rec.file.iconType)), a.firstChild);
        a.appendChild(icon('ri-external-link-line file-source-ext-icon'));
      }
    }
  }

  markdown(text) {
    if (!text) return '';
    if (!this.md || !this.purify) return escapeHtml(text);
    const holder = document.createElement('div');
    holder.appendChild(this.markdownFragment(text));
    return holder.innerHTML;
  }

  // The sanitised fragment of a Markdown text, links applied. `tokens`, when given, are the
  // lexer's tokens of exactly this text: a caller that has lexed it already saves lexing it
  // again. The fragment goes into the page as it is; writing it out as markup and parsing that
  // again would only repeat the work.
  markdownFragment(text, tokens) {
    const fragment = document.createDocumentFragment();
    if (!text) return fragment;
    if (!this.md || !this.purify) {
      fragment.appendChild(document.createTextNode(String(text)));
      return fragment;
    }
    const records = { nonce: randomNonce(), list: [] };
    let html;
    this._links = records;
    try {
      html = tokens ? this.md.parser(tokens) : this.md.parse(String(text));
    } catch (err) {
      console.error('Markdown parse error:', err);
      fragment.appendChild(document.createTextNode(String(text)));
      return fragment;
    } finally {
      this._links = null;
    }
    const clean = this.purify.sanitize(html);
    this._applyLinks(clean, records);
    return clean;
  }

  // The formatted nodes of a piece of Markdown (see markdownFragment), code highlighted: all
  // of it at once with `highlightAll` (for a caller that sizes its own slices), else within
  // this task's budget and the rest between frames.
  textNodes(text, tokens, highlightAll = false) {
    const fragment = this.markdownFragment(text, tokens);
    if (highlightAll && this.hljs) for (const code of fragment.querySelectorAll('pre code')) this._highlightOne(code);
    else this._highlight(fragment);
    return [...fragment.childNodes];
  }

  // Marks nodes the page no longer shows, so that their queued highlighting is skipped.
  discard(node) {
    discarded.add(node);
  }

  // Resolves when the deferred highlighting and drawing queued so far are done.
  whenIdle() {
    return sliced.whenIdle();
  }

  // Runs `job` in slices between frames (see `sliced`), from `delay` ms on.
  defer(job, delay = 0) {
    if (delay > 0) sliced.later(job, delay);
    else sliced.add(job);
  }

  _highlightOne(code) {
    try {
      this.hljs.highlightElement(code);
    } catch (err) {
      console.warn('[Render] highlight failed:', err);
    }
  }

  // Highlights the code blocks under `root`: at once while this task's budget lasts, the rest
  // in slices between frames, in document order.
  _highlight(root) {
    if (!this.hljs) return;
    const blocks = root.querySelectorAll('pre code');
    if (!blocks.length) return;
    const now = performance.now();
    if (highlightBudget.task === null) {
      highlightBudget.used = 0;
      highlightBudget.task = setTimeout(() => {
        highlightBudget.task = null;
      }, 0);
    }
    let i = 0;
    let spent = now;
    for (; i < blocks.length && highlightBudget.used < HIGHLIGHT_NOW_MS; i++) {
      this._highlightOne(blocks[i]);
      const t = performance.now();
      highlightBudget.used += t - spent;
      spent = t;
    }
    if (i >= blocks.length) return;
    const rest = Array.prototype.slice.call(blocks, i);
    let at = 0;
    sliced.add((deadline) => {
      while (at < rest.length && performance.now() < deadline) {
        const code = rest[at++];
        if (!discarded.has(treeRoot(code)) && !code.classList.contains('hljs')) this._highlightOne(code);
      }
      return at < rest.length;
    });
  }

  // The key that finds a part's element again when the part is updated. A part without an id
  // gets a key from what stays the same across its updates.
  _partKey(part) {
    if (part.id) return String(part.id);
    const base = `${part.type}-${part.messageID || 'unknown'}`;
    return part.type === 'tool' && part.tool ? `${base}-${part.tool}` : base;
  }

  renderPart(part) {
    const p = part || {};
    let node;
    switch (p.type) {
      case 'text':
        node = this._renderTextPart(p);
        break;
      case 'tool':
        node = this._renderToolPart(p);
        break;
      case 'reasoning':
        node = this._renderReasoningPart(p);
        break;
      case 'file':
        node = this._renderFilePart(p);
        break;
      case 'suggestion':
        node = this.renderSuggestionPart({ items: p.items });
        break;
      default:
        node = el('div');
    }
    node.setAttribute('data-part-id', this._partKey(p));
    return node;
  }

  _renderTextPart(part) {
    const node = el('div', 'markdown-body text-part');
    let text = part.text || '';
    const cut = text.indexOf(SUGGESTION_MARKER);
    if (cut >= 0) text = text.slice(0, cut);
    // A very long answer shows its beginning; asked for all, it is drawn in slices as a
    // streamed text is.
    if (text.length > LONG_TEXT_CHARS) return new StreamingText(this, { ...part, text }).node;
    node.append(...this.textBlocks(text));
    this._highlight(node);
    return node;
  }

  // The nodes of an answer's text: its finished blocks (see finalBlockCount) in groups of
  // about BLOCK_GROUP_CHARS characters, then the rest in its box (see openBox). A text
  // streamed a block at a time ends with the same groups: a block joins the last group while
  // that group holds fewer characters than the limit, else it starts a group of its own.
  textBlocks(text) {
    if (!text || !this.md || !this.purify) return [...this.markdownFragment(text).childNodes];
    let tokens;
    try {
      tokens = this.md.lexer(String(text));
    } catch {
      return [...this.markdownFragment(text).childNodes];
    }
    let length = 0;
    for (const t of tokens) length += t.raw.length;
    if (length !== text.length) return [...this.markdownFragment(text).childNodes];
    const final = this.finalBlockCount(tokens);
    const out = [];
    let run = [];
    let runText = '';
    const close = () => {
      if (!run.length) return;
      if (out.length) this.followGroup(out[out.length - 1], true);
      const group = this.blockGroup();
      group.appendChild(this.markdownFragment(runText, run));
      out.push(group);
      run = [];
      runText = '';
    };
    for (let i = 0; i < final; i++) {
      if (runText.length >= BLOCK_GROUP_CHARS) close();
      run.push(tokens[i]);
      runText += tokens[i].raw;
    }
    close();
    const rest = tokens.slice(final);
    rest.links = tokens.links;
    const restText = rest.map((t) => t.raw).join('');
    const restNodes = this.markdownFragment(restText, rest);
    if (!out.length) {
      out.push(...restNodes.childNodes);
    } else if (restNodes.firstChild) {
      const box = this.openBox();
      box.appendChild(restNodes);
      out.push(box);
    }
    return out;
  }

  // How many of a text's top-level tokens are finished blocks, which text added at its end
  // can no longer change: every block before the last one, up to the first that holds raw
  // HTML (a tag opened there may be closed by a later block).
  finalBlockCount(tokens) {
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === 'space') last -= 1;
    let final = 0;
    while (final < last && !this.holdsHtml(tokens[final])) final += 1;
    return final;
  }

  holdsHtml(token) {
    if (token.type === 'html') return true;
    if (token.type === 'code' || token.type === 'space' || !HTML_LIKE.test(token.raw)) return false;
    let found = false;
    this.md.walkTokens([token], (t) => {
      if (t.type === 'html') found = true;
    });
    return found;
  }

  // An element that holds a group of finished blocks.
  blockGroup() {
    return el('div', 'md-blocks');
  }

  // Marks a group of finished blocks as one that another group follows: only such a group is
  // left unlaid-out while it is off screen. A class and not the group's place among its
  // siblings, which the page would check again on every change beside it.
  followGroup(group, followed) {
    group.classList.toggle('is-followed', followed);
  }

  // The box of the blocks after the groups (a text without groups has none): the last block,
  // which more text could still change, or everything from the first block with raw HTML on.
  // It has no box of its own in the layout. A growing answer draws its last block again and again: in a box of its own
  // only the box's content changes, where blocks put in beside the groups would have the page
  // go over all of them again.
  openBox() {
    return el('div', 'md-open');
  }

  get blockGroupChars() {
    return BLOCK_GROUP_CHARS;
  }

  // The whole text of an element that shows only the beginning of a very long text, else null.
  wholeText(node) {
    return longTexts.get(node) ?? null;
  }

  // Records `text` as the whole text of `node`, which shows only its beginning (null: it shows
  // all of it again).
  setWholeText(node, text) {
    if (text === null) longTexts.delete(node);
    else longTexts.set(node, text);
  }

  // Shows a very long text's beginning in `node` (see longText).
  longText(node, text, onMore) {
    return longText(node, text, onMore);
  }

  get longTextChars() {
    return LONG_TEXT_CHARS;
  }

  _renderToolPart(part) {
    const status = toolStatusOf(part);
    const state = part.state || {};
    const node = el('div');
    const details = el('details', 'collapsible-part');
    const summary = el('summary', 'tool-summary');
    summary.setAttribute('data-category', part.category || '');
    if (status === 'running' || status === 'pending') summary.appendChild(blinkingDot());
    const name = el('span', 'tool-name');
    name.appendChild(el('span', 'tool-icon', part.icon || '⚙️'));
    name.appendChild(document.createTextNode(' ' + toolDisplayName(part)));
    summary.appendChild(name);
    const known = ['completed', 'error', 'running', 'pending'].includes(status);
    summary.appendChild(el('span', `tool-status ${known ? status : 'unknown'}`, status || 'unknown'));
    const body = el('div', 'collapsible-content');
    details.append(summary, body);
    node.appendChild(details);

    fillOnFirstOpen(details, () => {
      let any = false;
      if (status !== 'pending' && state.input !== undefined) {
        body.appendChild(el('div', 'tool-label text-muted', 'Input:'));
        body.appendChild(codeBlock(JSON.stringify(state.input, null, 2), 'json'));
        any = true;
      }
      if (status === 'completed' && state.output !== undefined) {
        body.appendChild(el('div', 'tool-label', 'Output:'));
        body.appendChild(codeBlock(toolOutputText(state.output)));
        any = true;
      }
      if (status === 'error' && state.error !== undefined) {
        const err = el('div', 'tool-error');
        err.appendChild(icon('ri-error-warning-line'));
        err.appendChild(document.createTextNode(' Error: ' + toolOutputText(state.error)));
        body.appendChild(err);
        any = true;
      }
      if (!any) body.appendChild(el('div', 'tool-waiting text-muted', 'Waiting for execution...'));
      this._highlight(body);
    });
    return node;
  }

  _renderReasoningPart(part) {
    const done = Boolean(part.time && part.time.end);
    const details = el('details', 'collapsible-part');
    const summary = el('summary', 'thinking-summary');
    if (!done) summary.appendChild(blinkingDot());
    summary.appendChild(icon('ri-brain-line'));
    summary.appendChild(document.createTextNode(' Thinking Process'));
    if (done) summary.appendChild(el('span', 'tool-status completed', 'completed'));
    const body = el('div', 'collapsible-content markdown-body');
    details.append(summary, body);
    fillOnFirstOpen(details, () => {
      body.replaceChildren(this.markdownFragment(part.text || ''));
      this._highlight(body);
    });
    return details;
  }

  _renderFilePart(part) {
    const list = el('div', 'attachment-list');
    const item = el('div', 'file-part');
    const name = partFileName(part);
    const size = formatFileSize(part.size);
    const path = attachmentPath(part.conversationID || part.sessionID, part.id);
    const type = partTypeOf(part);
    if (isImageType(type)) {
      const link = el('a', 'attachment-image-preview');
      link.href = path;
      link.setAttribute('data-filename', name);
      link.title = `${name} (${size})`;
      const img = el('img', 'attachment-thumbnail');
      img.loading = 'lazy';
      img.alt = name;
      img.src = thumbnailUrl(path);
      const caption = el('div', 'attachment-image-name', name + ' ');
      caption.appendChild(el('span', 'attachment-size', `(${size})`));
      link.append(img, caption);
      item.appendChild(link);
    } else {
      const link = el('a', 'attachment-tag attachment-downloadable');
      link.href = path;
      link.target = '_blank';
      link.setAttribute('download', name);
      link.appendChild(icon(fileIcon(type)));
      link.appendChild(el('span', 'attachment-name', name));
      link.appendChild(el('span', 'attachment-size', ` (${size})`));
      link.appendChild(icon('ri-download-2-line attachment-download-icon'));
      item.appendChild(link);
    }
    list.appendChild(item);
    return list;
  }

  renderSuggestionPart(payload) {
    const list = el('div', 'suggestion-list');
    const items = payload && Array.isArray(payload.items) ? payload.items : [];
    for (const item of items) {
      const btn = el('button', 'suggestion-item', String(item));
      btn.type = 'button';
      list.appendChild(btn);
    }
    return list;
  }

  renderCompactionSummary(text) {
    const node = el('div', 'part compaction-part');
    const details = el('details', 'collapsible-part');
    const summary = el('summary', 'compaction-summary');
    summary.appendChild(icon('ri-file-list-3-line'));
    summary.appendChild(document.createTextNode(' Context Summary'));
    const body = el('div', 'collapsible-content markdown-body');
    details.append(summary, body);
    node.appendChild(details);
    fillOnFirstOpen(details, () => {
      if (this.md && this.purify) body.replaceChildren(this.markdownFragment(text || ''));
      else body.textContent = text || '';
    });
    return node;
  }

  // A member-chat attachment inside a message row.
  _renderImAttachment(part, conversationID) {
    const node = el('div', 'im-attachment');
    const path = attachmentPath(conversationID, part.id);
    const name = part.filename || part.fileName || '文件';
    if (isImageType(partTypeOf(part))) {
      const link = el('a');
      link.href = path;
      link.setAttribute('data-filename', name);
      const img = el('img', 'im-attach-thumb');
      img.width = 48;
      img.height = 48;
      img.loading = 'lazy';
      img.alt = name;
      img.src = thumbnailUrl(path);
      link.appendChild(img);
      node.appendChild(link);
    } else {
      const box = el('span', 'im-attach-icon');
      box.appendChild(icon('ri-file-line'));
      node.appendChild(box);
    }
    node.appendChild(el('span', 'im-attach-name', name));
    const save = el('button', 'ui-btn ui-btn--ghost ui-btn--sm im-save-workspace');
    save.type = 'button';
    save.setAttribute('data-part-id', part.id || '');
    save.setAttribute('data-conversation-id', conversationID || '');
    save.appendChild(icon('ri-download-line'));
    save.appendChild(document.createTextNode(' 保存到工作区'));
    node.appendChild(save);
    return node;
  }

  _isMine(message, myID) {
    if (message.role === 'assistant') return false;
    if (message.pending) return true;
    const source = message.source || {};
    if (myID && (message.senderID === myID || source.externalUserID === myID)) return true;
    return !message.senderID && message.role === 'user' && source.channel === 'web';
  }

  renderMessage(message, options = {}) {
    const msg = message || {};
    const { myID, getSenderName, getReplyPreview } = options;
    const assistant = msg.role === 'assistant';
    const mine = this._isMine(msg, myID);
    const source = msg.source || {};
    const conversationID = msg.sessionID || msg.conversationID;

    const row = el('div', `im-message-row ${mine ? 'mine' : 'theirs'}`);
    if (msg.id !== undefined && msg.id !== null) {
      row.id = `msg-${msg.id}`;
      row.setAttribute('data-message-id', msg.id);
    }

    if (msg.revoked) {
      const revoked = el('div', 'im-revoked', '消息已撤回');
      row.appendChild(revoked);
      return { el: row, bodyEl: revoked };
    }

    let senderName = '';
    if (!mine) {
      if (assistant) senderName = PRODUCT_NAME;
      else senderName = (getSenderName && getSenderName(msg.senderID)) || source.displayName || '未知用户';
    }
    const created = msg.time && msg.time.created;
    const timeText = created
      ? new Date(created).toLocaleTimeString(pageLocale, { hour: '2-digit', minute: '2-digit' })
      : '';

    if (!mine) {
      const avatar = el('div', 'im-avatar im-avatar--theirs', senderName.charAt(0).toUpperCase());
      if (assistant) avatar.classList.add('im-avatar--ai');
      row.appendChild(avatar);
    }

    const wrap = el('div', 'im-bubble-wrap');
    const nameLine = el('div', 'im-sender-name');
    const badge = source.channel && source.channel !== 'web' ? el('span', 'channel-badge', source.channel) : null;
    if (mine) {
      if (badge) nameLine.appendChild(badge);
      nameLine.appendChild(el('span', 'im-time', timeText));
    } else {
      nameLine.appendChild(el('span', assistant ? 'im-sender-label is-assistant' : 'im-sender-label', senderName));
      if (badge) nameLine.appendChild(badge);
      nameLine.appendChild(document.createTextNode(' · '));
      nameLine.appendChild(el('span', 'im-time', timeText));
    }
    wrap.appendChild(nameLine);

    if (msg.replyTo) {
      const quote = el('div', 'im-reply-bar', (getReplyPreview && getReplyPreview(msg.replyTo)) || '回复');
      quote.setAttribute('data-reply-to', msg.replyTo);
      wrap.appendChild(quote);
    }

    const bubble = el('div', 'im-bubble message-body');
    if (myID && Array.isArray(msg.mentions) && msg.mentions.includes(myID)) bubble.classList.add('im-mentioned');
    if (msg.pending) bubble.classList.add('im-bubble--pending');

    const parts = Array.isArray(msg.parts) ? msg.parts : [];
    if (parts.length) {
      for (const part of parts) {
        if (!part) continue;
        if (part.type === 'text') {
          bubble.appendChild(textBody(this, String(part.text || '')));
        } else if (part.type === 'file') {
          bubble.appendChild(this._renderImAttachment(part, conversationID));
        } else if (part.type === 'card') {
          bubble.insertAdjacentHTML('beforeend', this.renderShareCard(part));
        } else {
          bubble.appendChild(this.renderPart(part));
        }
      }
    } else if (msg.text) {
      bubble.appendChild(textBody(this, String(msg.text)));
    }
    wrap.appendChild(bubble);
    row.appendChild(wrap);
    return { el: row, bodyEl: bubble };
  }

  createAssistantMessage(messageId, options = {}) {
    const created = options.created || Date.now();
    const { el: row, bodyEl } = this.renderMessage({ id: messageId, role: 'assistant', parts: [], time: { created } });
    bodyEl.classList.add('message-steps-slot');
    if (options.running) row.querySelector('.im-avatar')?.classList.add('is-running');
    return row;
  }

  // A steps-group id from the clock that never repeats within this renderer, even when
  // several groups are made in the same millisecond.
  nextGroupId() {
    this._groupStamp = Math.max(Date.now(), this._groupStamp + 1);
    return `grp-${this._groupStamp}`;
  }

  createStepsGroup(groupId) {
    const group = el('div', 'steps-group');
    group.id = `steps-group-${groupId}`;
    const details = el('details', 'steps-group-details');
    const summary = el('summary', 'steps-group-summary');
    summary.appendChild(blinkingDot());
    summary.appendChild(icon('ri-flow-chart steps-group-icon'));
    summary.appendChild(el('span', 'steps-group-status', 'Processing...'));
    details.append(summary, el('div', 'steps-group-body'));
    group.appendChild(details);
    return group;
  }

  updateStepsGroupSummary(group, part) {
    const status = group && group.querySelector('.steps-group-status');
    if (!status) return;
    const p = part || {};
    let text;
    if (p.type === 'compaction') text = 'Context compacted';
    else if (p.type === 'reasoning') text = 'Thinking...';
    else if (p.type === 'tool') {
      const s = toolStatusOf(p);
      const label = `${p.icon || '⚙️'} ${toolDisplayName(p)}`;
      if (s === 'running') text = '正在执行: ' + label;
      else if (s === 'completed') text = '处理中...';
      else if (s === 'error') text = '⚠️ 工具执行失败';
      else text = '工具: ' + label;
    } else if (p.type === 'text') {
      const flat = String(p.text || '').replace(/\r?\n/g, ' ');
      text = flat ? (flat.length > 40 ? flat.slice(0, 40) + '...' : flat) : 'Writing...';
    } else text = 'Processing...';
    status.textContent = text;
  }

  finalizeStepsGroup(group, stepCount) {
    if (!group) return;
    group.querySelector('.steps-group-summary .blinking-dot')?.remove();
    const status = group.querySelector('.steps-group-status');
    if (status) status.textContent = `${stepCount} ${stepCount === 1 ? 'step' : 'steps'} completed`;
    const details = group.querySelector('.steps-group-details');
    if (details) details.open = false;
  }

  createStepContainer(messageId, stepNumber) {
    const step = el('div', 'turn-step');
    step.id = `msg-${messageId}`;
    const rail = el('div', 'step-rail');
    rail.hidden = true;
    const content = el('div', 'step-content');
    content.append(el('div', 'step-label', `Step ${stepNumber}`), el('div', 'message-body'));
    step.append(rail, content);
    return step;
  }

  promoteToResponse(messageId) {
    const step = document.getElementById(`msg-${messageId}`);
    if (!step || !step.classList.contains('turn-step')) return;
    const body = step.querySelector('.step-content > .message-body');
    const open = new Set();
    for (const node of body ? body.querySelectorAll('[data-part-id]') : []) {
      const details = node.matches('details') ? node : node.querySelector('details');
      if (details && details.open) open.add(node.getAttribute('data-part-id'));
    }
    const row = this.createAssistantMessage(messageId);
    const target = row.querySelector('.message-body');
    while (body && body.firstChild) target.appendChild(body.firstChild);
    for (const node of target.querySelectorAll('[data-part-id]')) {
      if (!open.has(node.getAttribute('data-part-id'))) continue;
      const details = node.matches('details') ? node : node.querySelector('details');
      if (details) details.open = true;
    }
    step.replaceWith(row);
  }

  maybeInsertTimeSeparator(container, timestamp) {
    if (!timestamp) return;
    if (this._lastUserTime === null || timestamp - this._lastUserTime >= SEPARATOR_GAP_MS) {
      const sep = el('div', 'time-separator');
      sep.appendChild(el('span', 'time-separator-label', separatorLabel(timestamp)));
      container.appendChild(sep);
    }
    this._lastUserTime = timestamp;
  }

  resetTimeSeparator() {
    this._lastUserTime = null;
  }

  renderShareCard(card) {
    const c = card || {};
    return shareCardMarkup(c, { buttonAttrs: ` data-card-id="${escapeHtml(c.id)}"` });
  }
}

// The share card of a live or stored message, carrying everything its import needs.
function renderShareCardHTML(card, cardId) {
  const c = card || {};
  const type = escapeHtml(c.cardType);
  const app = escapeHtml(c.sourceApp);
  const payload = escapeHtml(JSON.stringify(c.payload || {}));
  const label = (Array.isArray(c.actions) && c.actions[0] && c.actions[0].label) || '导入';
  return shareCardMarkup(c, {
    containerAttrs: ` data-card-type="${type}" data-source-app="${app}"`,
    buttonAttrs:
      ` data-card-id="${escapeHtml(cardId)}" data-card-payload="${payload}"` +
      ` data-card-type="${type}" data-source-app="${app}"`,
    buttonLabel: label,
  });
}

export { Render, renderShareCardHTML, separatorLabel };
