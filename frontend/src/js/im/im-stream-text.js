// A text part that grows while the agent streams it. Re-rendering the whole Markdown for every
// delta costs the square of the answer's length, so the part keeps the blocks that later text
// can no longer change and renders again only the blocks from the last one on.
//
// Why that is exact: the Markdown lexer reads top-level blocks in order, and text appended at
// the end can change only the last block (a paragraph that becomes a heading, a table or list
// that gains rows, a code fence that closes). Every block before it is final, and lexing the
// text from the start of the last block gives the same blocks as lexing the whole. The output
// of separate blocks joined is then the output of the whole, with two exceptions:
// - reference-link definitions change links in any earlier block: once a text has them, it is
//   lexed whole at every update (which resolves them everywhere) and the drawn blocks are kept
//   only while the definitions stay the same;
// - raw HTML may open a tag in one block that a later block closes: from the first block that
//   holds raw HTML on, the text is rendered as one piece.
//
// Drawing is bounded: the task that brings new text draws for a few milliseconds, and final
// blocks left over (a long answer that arrives at once, or a catch-up) are drawn in slices
// between frames, so that neither a delta nor the completion of a long answer holds the page.
// The part's element shows a prefix of the final blocks meanwhile and ends as a single render
// of the whole text would: the final blocks in the renderer's groups, then the rest in its
// box.
//
// A text past the renderer's long-text limit is not drawn further: what is drawn stays, with a
// button that asks for the rest (a text that is that long when it first comes shows its
// beginning as plain text). Asked for, the whole text is drawn in slices as above and ends as
// its single render.

const SUGGESTION_MARKER = '<|suggestion|>';
// How long the task that brings new text may draw; the rest is drawn in slices.
const DRAW_NOW_MS = 10;
// Final blocks are rendered together, as many as fit in the time left by the rate measured
// so far (characters per millisecond), within these bounds.
const CHUNK_MIN_CHARS = 256;
const CHUNK_MAX_CHARS = 16384;
const drawRate = { charsPerMs: 100 };
// A long text that arrives at once is lexed a piece of about this many characters at a time:
// every block of a piece but its last is final, as for text that grows.
const LEX_CHARS = 16384;
// Blocks drawn in slices are put into the page at most this often (and when the drawing has
// caught up), so that the page does not lay a growing answer out again for every slice.
const FLUSH_MS = 100;
// The last block is drawn whole at every update. Once it takes this long to draw (a paragraph
// or code block of tens of thousands of characters), it is drawn again only after TAIL_REST
// times that long has passed, so that a block growing without end takes a bounded share of
// the page's time instead of all of it; what it shows in the end is the same.
const TAIL_SLOW_MS = 4;
const TAIL_REST = 3;
// User input that means the member took the scrolling over while an answer is drawn.
const SCROLL_INPUT = ['wheel', 'touchmove', 'keydown', 'pointerdown'];

function visibleText(text) {
  const s = String(text || '');
  const cut = s.indexOf(SUGGESTION_MARKER);
  return cut >= 0 ? s.slice(0, cut) : s;
}

function linkSignature(tokens) {
  const links = tokens.links || {};
  const keys = Object.keys(links);
  return keys.length ? JSON.stringify(keys.sort().map((k) => [k, links[k]])) : '';
}

class StreamingText {
  constructor(render, part) {
    this.render = render;
    this.key = null;
    this.node = render.renderPart({ ...part, text: '' });
    this.text = null;
    // The final blocks drawn: a run of chunks, each its text, the nodes it drew and the group
    // they sit in. The groups ({el, chars}) are the first children of the part's element, each
    // from the time its first blocks are put into the page.
    this.chunks = [];
    this.groups = [];
    this.committed = '';
    // Final blocks lexed but not drawn yet, and the text they end at.
    this.pending = [];
    this.settled = '';
    // The tokens of the text after the final blocks (the last block, or everything from the
    // first block with raw HTML on) and what that tail is drawn for.
    this.open = null;
    this.openText = '';
    this.tailDrawn = null;
    // The box the open tail is drawn in (see Render.openBox): it stays in place while the
    // tail is drawn again, so that only its own content changes.
    this.tailBox = null;
    // When the open tail may be drawn again (see TAIL_SLOW_MS).
    this.tailDue = 0;
    this.linkSig = '';
    this.relexAlways = false;
    this.scheduled = false;
    this.scroll = null;
    // A text past the long-text limit: the whole text while only its beginning is drawn, and
    // whether the member asked for all of it.
    this.full = null;
    this.all = false;
    this.plain = false;
    this.moreButton = null;
    // Blocks drawn in slices that wait to be put into the page ([group, nodes]), and when that
    // was done last.
    this.staged = null;
    this.lastFlush = 0;
    // Once text cannot be split into blocks, later updates of this part are rendered whole.
    this.canSplit = Boolean(render.md && typeof render.md.lexer === 'function' && typeof render.md.parser === 'function');
    this.whole = !this.canSplit;
    this.update(part.text);
  }

  // Whether the part's element stands for `text` (drawn, being drawn, or cut).
  shows(text) {
    const t = visibleText(text);
    return t === (this.full ?? this.text);
  }

  // Shows `text` (the part's whole text so far).
  update(text) {
    const next = visibleText(text);
    if (next === (this.full ?? this.text)) return;
    if (!this.all && next.length > this.render.longTextChars) {
      this._cut(next);
      return;
    }
    if (this.full !== null) this._uncut();
    this.text = next;
    if (!this.whole) {
      let ok;
      try {
        ok = !this.relexAlways && next.startsWith(this.settled) ? this._extend(next) : this._relex(next);
      } catch {
        ok = false;
      }
      if (ok) {
        this._draw(performance.now() + DRAW_NOW_MS, false);
        return;
      }
      this.whole = true;
    }
    this._renderWhole(next);
  }

  // A text past the long-text limit. One that is that long when it first comes is shown as
  // the renderer shows such a text; one that grows past the limit keeps what is drawn, and a
  // button asks for the rest.
  _cut(text) {
    this.full = text;
    if (this.text === null || this.plain) {
      this.plain = true;
      this.whole = true;
      this.text = text;
      this._reset();
      this.node.replaceChildren();
      this.render.longText(this.node, text, () => this._showAll());
      this.moreButton = this.node.querySelector(':scope > .long-text-more');
      return;
    }
    this.render.setWholeText(this.node, text);
    if (this.moreButton) {
      this.moreButton.textContent = this._moreLabel(text);
      return;
    }
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'ui-btn ui-btn--ghost ui-btn--sm long-text-more';
    more.textContent = this._moreLabel(text);
    more.addEventListener('click', () => this._showAll());
    this.moreButton = more;
    // After everything drawn or still to be drawn: it stays the element's last child.
    this.node.appendChild(more);
  }

  // The member asked for all of the text: it is drawn as a text that came at once is.
  _showAll() {
    const whole = this.full;
    this.all = true;
    this._uncut();
    this.update(whole);
  }

  // The text is short again (it was rewritten), or all of it is asked for: drawn as any other.
  _uncut() {
    this.full = null;
    this.render.setWholeText(this.node, null);
    this.moreButton?.remove();
    this.moreButton = null;
    if (this.plain) {
      this.plain = false;
      this.whole = !this.canSplit;
      this.text = null;
      this.tailDrawn = null;
      this.tailBox = null;
      this.node.classList.remove('is-long-text');
      this.node.replaceChildren();
    }
  }

  _moreLabel(text) {
    return `显示全部（共 ${text.length} 字）`;
  }

  _reset() {
    this.staged = null;
    this.tailBox = null;
    for (const child of this.node.childNodes) this.render.discard(child);
    for (const chunk of this.chunks) for (const n of chunk.nodes) this.render.discard(n);
    this.chunks = [];
    this.groups = [];
    this.committed = '';
  }

  _renderWhole(text) {
    this._reset();
    this.pending = [];
    this.settled = '';
    this.open = [];
    this.node.replaceChildren(...(text ? this.render.textNodes(text) : []));
    if (this.moreButton) this.node.appendChild(this.moreButton);
    this.tailDrawn = text;
  }

  // Splits `tokens` (lexed from `text`, which starts at the end of the final blocks) into the
  // new final blocks and the open tail. False when they do not add up to the text.
  _take(tokens, text, piece = false) {
    let length = 0;
    for (const t of tokens) length += t.raw.length;
    if (length !== text.length) return false;
    const final = this.render.finalBlockCount(tokens);
    let upTo = 0;
    for (let i = 0; i < final; i++) upTo += tokens[i].raw.length;
    if (final > 0) {
      for (let i = 0; i < final; i++) this.pending.push(tokens[i]);
      this.settled += text.slice(0, upTo);
    }
    if (piece) {
      // The text past the piece is not lexed yet: nothing is open until it is.
      this.open = null;
      this.openText = '';
      return true;
    }
    const open = tokens.slice(final);
    open.links = tokens.links;
    this.open = open;
    this.openText = text.slice(upTo);
    return true;
  }

  // Appended text: only what follows the final blocks is lexed, a piece at a time when it is
  // long (the next piece is lexed as the drawing gets there).
  _extend(text) {
    const tail = text.slice(this.settled.length);
    let piece = tail;
    if (tail.length > LEX_CHARS) {
      const cut = tail.indexOf('\n', LEX_CHARS);
      if (cut >= 0 && cut + 1 < tail.length) piece = tail.slice(0, cut + 1);
    }
    const tokens = this.render.md.lexer(piece);
    if (linkSignature(tokens)) {
      this.relexAlways = true;
      return this._relex(text);
    }
    if (piece === tail) return this._take(tokens, tail);
    const before = this.settled.length;
    if (!this._take(tokens, piece, true)) return false;
    // A piece that is one block still open (a very long code block, say) is lexed with the
    // rest of the text instead.
    if (this.settled.length === before) return this._take(this.render.md.lexer(tail), tail);
    return true;
  }

  // Text that changed before its end, or that defines reference links: lexed whole. The drawn
  // chunks that the new text still starts with, ending on one of its block boundaries before
  // its last block, stay; the rest is drawn again.
  _relex(text) {
    const tokens = this.render.md.lexer(text);
    const sig = linkSignature(tokens);
    if (sig) this.relexAlways = true;
    const keepNone = sig !== this.linkSig;
    this.linkSig = sig;
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === 'space') last -= 1;
    const ends = new Map();
    let offset = 0;
    for (let i = 0; i < tokens.length; i++) {
      offset += tokens[i].raw.length;
      if (i < last) ends.set(offset, i + 1);
    }
    let kept = 0;
    let keptText = 0;
    let firstToken = 0;
    if (!keepNone) {
      let end = 0;
      for (const chunk of this.chunks) {
        const nextEnd = end + chunk.text.length;
        if (!ends.has(nextEnd) || text.slice(end, nextEnd) !== chunk.text) break;
        end = nextEnd;
        kept += 1;
        firstToken = ends.get(nextEnd);
      }
      keptText = end;
    }
    this._dropChunks(kept);
    this.committed = text.slice(0, keptText);
    this.pending = [];
    this.settled = this.committed;
    const rest = tokens.slice(firstToken);
    rest.links = tokens.links;
    return this._take(rest, text.slice(keptText));
  }

  // Puts the blocks drawn in slices into the page, and the groups opened for them since the
  // last time. A group goes in with its blocks, not empty when it is opened: an empty group
  // at the bottom of a list kept at its bottom is on screen, so the page would lay it out
  // with everything that later fills it, where a full group that another follows is laid out
  // only once it comes into view.
  _flush() {
    this.lastFlush = performance.now();
    if (!this.staged) return false;
    for (const [group, nodes] of this.staged) {
      group.el.append(...nodes);
      if (group.el.parentNode !== this.node) this.node.insertBefore(group.el, this.node.childNodes[this.groups.indexOf(group)] || null);
    }
    this.staged = null;
    return true;
  }

  // Removes the drawn chunks from index `count` on, and the open tail.
  _dropChunks(count) {
    this._dropTail();
    while (this.chunks.length > count) {
      const chunk = this.chunks.pop();
      for (const n of chunk.nodes) {
        this.render.discard(n);
        n.remove();
      }
      chunk.group.chars -= chunk.text.length;
      if (!chunk.group.el.firstChild) {
        chunk.group.el.remove();
        this.groups.pop();
        const last = this.groups[this.groups.length - 1];
        if (last) this.render.followGroup(last.el, false);
      }
    }
  }

  // Removes what follows the groups of final blocks (the open tail; the button stays, and the
  // tail's box, emptied).
  _dropTail() {
    this._flush();
    let child = this.node.childNodes[this.groups.length] || null;
    while (child && child !== this.moreButton) {
      const next = child.nextSibling;
      if (child === this.tailBox) {
        for (const n of child.childNodes) this.render.discard(n);
        child.replaceChildren();
      } else {
        this.render.discard(child);
        child.remove();
      }
      child = next;
    }
    this.tailDrawn = null;
  }

  // Draws the open tail as a single render has it: after the groups in its box, or with no
  // groups on its own.
  _drawTail() {
    const nodes = this.openText ? this.render.textNodes(this.openText, this.open) : [];
    if (!nodes.length || !this.groups.length) {
      this.tailBox?.remove();
      this.tailBox = null;
      for (const n of nodes) this.node.insertBefore(n, this.moreButton);
      return;
    }
    if (!this.tailBox) this.tailBox = this.render.openBox();
    this.tailBox.replaceChildren(...nodes);
    if (this.tailBox.parentNode !== this.node) this.node.insertBefore(this.tailBox, this.moreButton);
  }

  // The group the next final block goes into.
  _openGroup() {
    const last = this.groups[this.groups.length - 1];
    if (last && last.chars < this.render.blockGroupChars) return last;
    if (last) this.render.followGroup(last.el, true);
    // It goes into the page with its first blocks (see _flush), which are staged after it.
    const group = { el: this.render.blockGroup(), chars: 0 };
    this.groups.push(group);
    (this.staged || (this.staged = [])).push([group, []]);
    return group;
  }

  // Draws final blocks until `deadline`, then the open tail once they are all drawn. Work left
  // over goes to the renderer's slices.
  _draw(deadline, deferred) {
    let grew = false;
    if ((this.pending.length || !this.open) && this.tailDrawn !== null) this._dropTail();
    for (;;) {
      const now = performance.now();
      if (now >= deadline) break;
      if (!this.pending.length) {
        if (this.open) break;
        // The next piece of a long text.
        if (!this._extend(this.text)) {
          this.whole = true;
          this._renderWhole(this.text);
          return false;
        }
        continue;
      }
      const room = Math.min(CHUNK_MAX_CHARS, Math.max(CHUNK_MIN_CHARS, drawRate.charsPerMs * (deadline - now)));
      // A chunk ends where its group is full: each block joins the group that is open when
      // its turn comes, as in a single render of the text.
      const group = this._openGroup();
      const limit = this.render.blockGroupChars - group.chars;
      let n = 0;
      let text = '';
      while (n < this.pending.length && (n === 0 || (text.length < limit && text.length + this.pending[n].raw.length <= room))) {
        text += this.pending[n].raw;
        n += 1;
      }
      const tokens = this.pending.splice(0, n);
      const nodes = this.render.textNodes(text, tokens, deferred);
      (this.staged || (this.staged = [])).push([group, nodes]);
      this.chunks.push({ text, nodes, group });
      group.chars += text.length;
      this.committed += text;
      const spent = performance.now() - now;
      if (spent > 0.5) drawRate.charsPerMs = (drawRate.charsPerMs + text.length / spent) / 2;
    }
    const tailOnly = !this.pending.length && this.open && this.tailDrawn !== this.text;
    if (tailOnly && performance.now() >= this.tailDue) {
      const started = performance.now();
      this._dropTail();
      this._drawTail();
      this.tailDrawn = this.text;
      const took = performance.now() - started;
      this.tailDue = took >= TAIL_SLOW_MS ? performance.now() + took * TAIL_REST : 0;
      grew = true;
    } else if (this.staged && performance.now() - this.lastFlush >= FLUSH_MS) {
      grew = this._flush();
    }
    if (deferred && grew) this._keepBottom();
    const more = this.pending.length > 0 || !this.open || this.tailDrawn !== this.text;
    // Only the tail is left and it is not due yet: it is drawn when it is.
    const rest = tailOnly && this.tailDrawn !== this.text ? this.tailDue - performance.now() : 0;
    if (more && !this.scheduled) this._schedule(rest);
    return more && rest <= 0;
  }

  // Queues the drawing of what is left in slices, from `delay` ms on.
  _schedule(delay) {
    this.scheduled = true;
    this._watchScroll();
    this.render.defer((limit) => {
      if (this.whole) return this._idle();
      if (this._draw(limit, true)) return true;
      this._idle();
      if (!this.whole && this.open && !this.pending.length && this.tailDrawn !== this.text) this._schedule(this.tailDue - performance.now());
      return false;
    }, delay);
  }

  _idle() {
    this.scheduled = false;
    if (this.scroll) {
      this.scroll.stop();
      this.scroll = null;
    }
    return false;
  }

  // While blocks are drawn in slices, the list the answer sits in stays at its bottom, as the
  // chat view keeps it for every delta, unless the member scrolls it meanwhile.
  _watchScroll() {
    const list = this.node.closest('.im-message-list');
    if (!list || this.scroll) return;
    const controller = new AbortController();
    const scroll = { list, userMoved: false, frame: null };
    const moved = () => {
      scroll.userMoved = true;
    };
    for (const type of SCROLL_INPUT) list.addEventListener(type, moved, { passive: true, signal: controller.signal });
    // The last slice's scroll still runs; only the listening ends.
    scroll.stop = () => controller.abort();
    this.scroll = scroll;
  }

  _keepBottom() {
    const scroll = this.scroll;
    if (!scroll || scroll.userMoved || scroll.frame) return;
    scroll.frame = requestAnimationFrame(() => {
      scroll.frame = null;
      if (!scroll.userMoved && this.node.isConnected) scroll.list.scrollTop = scroll.list.scrollHeight;
    });
  }
}

export { StreamingText, visibleText };
