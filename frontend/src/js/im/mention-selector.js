// The "@" selector of member chats: typing "@" in the input offers the conversation's
// participants whose name contains what follows it; choosing one inserts "@<name> " and
// remembers the member's id for the message being written, which the send carries as
// `mentions`. Keyboard-complete (a listbox with its active option) and pointer-friendly (a
// press on an item keeps the focus in the input).

// The common 31-multiplier string hash over UTF-16 code units, wrapped to 32 bits.
function hashOf(s) {
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return Math.abs(h);
}

function initialOf(name) {
  const first = [...String(name || '')][0] || '';
  return first ? first.toUpperCase() : '?';
}

const nameOf = (p) => (p && p.displayName) || (p && p.userID) || '';

let nextListId = 0;

// The list's distance from the input, its tallest height and its least distance from the
// window's edges.
const GAP = 4;
const MAX_HEIGHT = 200;
const EDGE = 4;

class MentionSelector {
  constructor(input, { fetchWithAuth, apiUrl, conversationID } = {}) {
    this.input = input;
    this.conversationID = conversationID;
    this.participants = [];
    this.mentions = [];
    this.dropdown = null;
    this.matches = [];
    this.selected = -1;
    this.destroyed = false;
    this.listId = `im-mention-list-${++nextListId}`;
    this.abort = new AbortController();
    const signal = this.abort.signal;
    input.addEventListener('input', () => this.onInput(), { signal });
    // The capture phase: the view's own Enter handler (send) must not see a key the
    // selector takes.
    input.addEventListener('keydown', (e) => this.onKeyDown(e), { capture: true, signal });
    document.addEventListener(
      'click',
      (e) => {
        if (!this.isShown()) return;
        if (this.dropdown.contains(e.target) || e.target === input) return;
        this.hide();
      },
      { signal },
    );
    this.load(fetchWithAuth, apiUrl);
  }

  async load(fetchWithAuth, apiUrl) {
    if (!fetchWithAuth || !this.conversationID) return;
    try {
      const res = await fetchWithAuth(`${apiUrl}/conversations/${encodeURIComponent(this.conversationID)}`);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const record = await res.json();
      if (this.destroyed) return;
      this.participants = (Array.isArray(record && record.participants) ? record.participants : []).filter(
        (p) => p && typeof p === 'object' && typeof p.userID === 'string' && p.userID,
      );
    } catch (err) {
      console.warn('[MentionSelector] loadParticipants failed:', err);
    }
  }

  // --- typing -----------------------------------------------------------------------------

  // The "@" query right before the caret, or null.
  query() {
    const caret = this.input.selectionStart ?? this.input.value.length;
    const m = /@(\S*)$/.exec(this.input.value.slice(0, caret));
    return m ? { text: m[1].toLowerCase(), start: caret - m[0].length, end: caret } : null;
  }

  onInput() {
    if (this.destroyed) return;
    const q = this.query();
    const matches = q ? this.participants.filter((p) => nameOf(p).toLowerCase().includes(q.text)) : [];
    if (matches.length) this.show(matches);
    else this.hide();
  }

  onKeyDown(e) {
    if (this.destroyed || !this.isShown()) return;
    // An input method's own Enter composes text: it neither inserts nor sends.
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const last = this.matches.length - 1;
      const next = e.key === 'ArrowDown' ? Math.min(last, this.selected + 1) : Math.max(0, this.selected - 1);
      this.select(next);
    } else if (e.key === 'Enter' && this.selected >= 0) {
      e.preventDefault();
      e.stopImmediatePropagation();
      this.insert(this.matches[this.selected]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.hide();
    }
  }

  // --- the dropdown ---------------------------------------------------------------------

  isShown() {
    return Boolean(this.dropdown && this.dropdown.style.display !== 'none');
  }

  ensureDropdown() {
    if (this.dropdown) return this.dropdown;
    const d = document.createElement('div');
    d.className = 'ui-floating-container im-mention-popover';
    d.id = this.listId;
    d.setAttribute('role', 'listbox');
    d.setAttribute('aria-label', '提及成员');
    Object.assign(d.style, {
      position: 'fixed',
      zIndex: '9999',
      maxHeight: `${MAX_HEIGHT}px`,
      overflowY: 'auto',
      boxSizing: 'border-box',
      minWidth: '200px',
      background: 'var(--bg-card, #fff)',
      borderRadius: '6px',
      boxShadow: '0 4px 16px rgba(0, 0, 0, 0.12)',
      display: 'none',
    });
    document.body.appendChild(d);
    this.dropdown = d;
    return d;
  }

  show(matches) {
    const d = this.ensureDropdown();
    this.matches = matches;
    this.selected = -1;
    const items = matches.map((p, i) => {
      const item = document.createElement('div');
      item.className = 'ui-menu__item';
      item.id = `${this.listId}-${i}`;
      item.dataset.userId = p.userID;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', 'false');
      Object.assign(item.style, { display: 'flex', alignItems: 'center', gap: '8px', padding: '6px 10px', cursor: 'pointer' });
      const avatar = document.createElement('span');
      avatar.className = 'im-mention-avatar';
      avatar.textContent = initialOf(nameOf(p));
      Object.assign(avatar.style, {
        width: '22px',
        height: '22px',
        flex: '0 0 22px',
        borderRadius: '5px',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        color: '#fff',
        fontWeight: '700',
        fontSize: '12px',
        background: `hsl(${hashOf(p.userID) % 360}, 45%, 40%)`,
      });
      const label = document.createElement('span');
      label.className = 'im-mention-name';
      label.textContent = nameOf(p);
      item.append(avatar, label);
      // A press, not a click: the input keeps the focus (and the caret) meanwhile.
      item.addEventListener('mousedown', (e) => {
        e.preventDefault();
        this.insert(p);
      });
      return item;
    });
    d.replaceChildren(...items);
    d.style.display = 'block';
    this.place(d);
    this.input.setAttribute('aria-controls', this.listId);
    this.input.setAttribute('aria-expanded', 'true');
    // The first match is chosen from the start, so that Enter after "@b" picks Bob rather
    // than sending the half-typed name.
    this.select(0);
  }

  // Below the input when the list fits there, else above it (the input row usually sits at
  // the bottom of the window), else on the side with more room, shortened to fit; always
  // inside the window horizontally.
  place(d) {
    const r = this.input.getBoundingClientRect();
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const width = Math.min(Math.max(r.width, 200), vw - 2 * EDGE);
    Object.assign(d.style, { top: '0px', left: '0px', minWidth: `${width}px`, maxWidth: `${vw - 2 * EDGE}px`, maxHeight: `${MAX_HEIGHT}px` });
    const height = Math.min(d.getBoundingClientRect().height, MAX_HEIGHT);
    // Above, the list clears the whole input row (the card around the input), not only the
    // text field inside it.
    const rowTop = (this.input.closest('.im-input-wrapper') || this.input).getBoundingClientRect().top;
    const below = vh - EDGE - (r.bottom + GAP);
    const above = rowTop - GAP - EDGE;
    let top;
    if (height <= below || below >= above) {
      top = r.bottom + GAP;
      if (height > below) d.style.maxHeight = `${Math.max(below, 0)}px`;
    } else {
      const shown = Math.min(height, above);
      top = rowTop - GAP - shown;
      if (height > above) d.style.maxHeight = `${Math.max(above, 0)}px`;
    }
    const left = Math.max(EDGE, Math.min(r.left, vw - EDGE - d.getBoundingClientRect().width));
    Object.assign(d.style, { top: `${top}px`, left: `${left}px` });
  }

  select(i) {
    this.selected = i;
    [...this.dropdown.children].forEach((item, j) => {
      const on = j === i;
      item.setAttribute('aria-selected', String(on));
      item.style.background = on ? 'var(--bg-panel, #f0f0f0)' : '';
      if (on) {
        this.input.setAttribute('aria-activedescendant', item.id);
        item.scrollIntoView({ block: 'nearest' });
      }
    });
  }

  hide() {
    if (this.dropdown) this.dropdown.style.display = 'none';
    this.matches = [];
    this.selected = -1;
    this.input.setAttribute('aria-expanded', 'false');
    this.input.removeAttribute('aria-activedescendant');
  }

  insert(p) {
    const name = nameOf(p);
    if (!this.mentions.includes(p.userID)) this.mentions.push(p.userID);
    const q = this.query();
    const value = this.input.value;
    const start = q ? q.start : this.input.selectionStart ?? value.length;
    const end = q ? q.end : start;
    const inserted = `@${name} `;
    this.input.value = value.slice(0, start) + inserted + value.slice(end);
    const caret = start + inserted.length;
    this.input.setSelectionRange(caret, caret);
    this.input.focus();
    this.hide();
  }

  // --- what the send reads ------------------------------------------------------------

  // The chosen members whose "@name" is still in the text: a mention deleted from the text
  // notifies no one.
  getMentions() {
    const text = this.input.value;
    return this.mentions.filter((id) => {
      const p = this.participants.find((x) => x.userID === id);
      return p ? text.includes(`@${nameOf(p)}`) : false;
    });
  }

  clearMentions() {
    this.mentions = [];
  }

  destroy() {
    this.destroyed = true;
    this.abort.abort();
    if (this.dropdown) this.dropdown.remove();
    this.dropdown = null;
    this.input.removeAttribute('aria-activedescendant');
    this.input.removeAttribute('aria-controls');
    this.input.removeAttribute('aria-expanded');
  }
}

export { MentionSelector };
