// A text part that grows while the agent streams it. Re-rendering the whole Markdown for every
// delta costs the square of the answer's length, so the part keeps the blocks that later text
// can no longer change and renders again only the blocks from the last one on.
//
// Why that is exact: the Markdown lexer reads top-level blocks in order, and text appended at
// the end can change only the last block (a paragraph that becomes a heading, a table or list
// that gains rows, a code fence that closes). Every block before it is final, and lexing the
// text from the start of the last block gives the same blocks as lexing the whole. The output
// of separate blocks joined is then the output of the whole, with two exceptions that this
// class hands back to a whole render: reference-link definitions (which change links in any
// earlier block) and raw HTML (whose tags may span blocks).

const SUGGESTION_MARKER = '<|suggestion|>';
const HTML_LIKE = /<[A-Za-z/!?]/;

function visibleText(text) {
  const s = String(text || '');
  const cut = s.indexOf(SUGGESTION_MARKER);
  return cut >= 0 ? s.slice(0, cut) : s;
}

class StreamingText {
  constructor(render, part) {
    this.render = render;
    this.key = null;
    this.node = render.renderPart({ ...part, text: '' });
    this.text = null;
    this.committed = '';
    this.committedNodes = 0;
    // Once text needs a whole render, later updates of this part get one too.
    this.whole = !(render.md && typeof render.md.lexer === 'function');
    this.update(part.text);
  }

  // Shows `text` (the part's whole text so far).
  update(text) {
    const next = visibleText(text);
    if (next === this.text) return;
    this.text = next;
    if (!this.whole && next.startsWith(this.committed) && this._renderTail(next)) return;
    this._renderWhole(next);
  }

  _renderWhole(text) {
    this.committed = '';
    this.committedNodes = 0;
    this.node.replaceChildren(...this._nodes(text));
  }

  _renderTail(text) {
    const tail = text.slice(this.committed.length);
    let tokens;
    try {
      tokens = this.render.md.lexer(tail);
    } catch {
      return false;
    }
    if (tokens.links && Object.keys(tokens.links).length) {
      this.whole = true;
      return false;
    }
    let length = 0;
    for (const t of tokens) {
      if (t.type === 'html' || (t.type !== 'code' && HTML_LIKE.test(t.raw))) {
        this.whole = true;
        return false;
      }
      length += t.raw.length;
    }
    // The lexer dropped or rewrote something: the blocks do not add up to the text.
    if (length !== tail.length) return false;

    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === 'space') last -= 1;
    let final = 0;
    for (let i = 0; i < last; i++) final += tokens[i].raw.length;

    const node = this.node;
    while (node.childNodes.length > this.committedNodes) node.lastChild.remove();
    if (final > 0) {
      node.append(...this._nodes(tail.slice(0, final)));
      this.committed += tail.slice(0, final);
      this.committedNodes = node.childNodes.length;
    }
    node.append(...this._nodes(tail.slice(final)));
    return true;
  }

  // The rendered, sanitised and highlighted nodes of a piece of Markdown.
  _nodes(text) {
    if (!text) return [];
    return [...this.render.renderPart({ type: 'text', text }).childNodes];
  }
}

export { StreamingText, visibleText };
