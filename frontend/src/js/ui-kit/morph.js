// Keyed morph: brings a container's children in line with a freshly rendered fragment while
// keeping the elements that stay. Children that carry `data-key` are matched by key, the
// others by position among the unkeyed ones, so a kept row keeps its identity, its
// listeners, its typed text and its focus.

const FORM_FIELDS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

function keyOf(node) {
  return node.nodeType === Node.ELEMENT_NODE ? node.getAttribute('data-key') : null;
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && (a.nodeType !== Node.ELEMENT_NODE || a.tagName === b.tagName);
}

function isCheckable(el) {
  return el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio');
}

// The value of the option that a render marks `selected`, or null.
function declaredOption(select) {
  for (const o of select.options) if (o.hasAttribute('selected')) return o.value;
  return null;
}

function morphAttributes(el, fresh) {
  const field = FORM_FIELDS.has(el.tagName);
  const checkedBefore = el.hasAttribute('checked');
  for (const { name, value } of fresh.attributes) {
    if (field && name === 'value') continue;
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  for (const { name } of [...el.attributes]) {
    if (field && name === 'value') continue;
    if (!fresh.hasAttribute(name)) el.removeAttribute(name);
  }
  // Once the member has clicked a checkbox its `checked` attribute no longer drives what
  // it shows; when the render changes the state, show the new state.
  if (isCheckable(el) && checkedBefore !== fresh.hasAttribute('checked')) el.checked = fresh.hasAttribute('checked');
}

// Morphs `old` towards `fresh` in place; the two are of the same kind.
function morphNode(old, fresh) {
  if (old.nodeType !== Node.ELEMENT_NODE) {
    if (old.nodeValue !== fresh.nodeValue) old.nodeValue = fresh.nodeValue;
    return;
  }
  morphAttributes(old, fresh);
  if (old.tagName === 'SELECT') {
    // Options follow the render; the member's choice stays while it is still offered,
    // unless the render itself moved the selection.
    const current = old.value;
    const declaredBefore = declaredOption(old);
    const declaredAfter = declaredOption(fresh);
    morphChildren(old, fresh);
    const values = [...old.options].map((o) => o.value);
    if (declaredAfter !== declaredBefore && declaredAfter !== null) old.value = declaredAfter;
    else if (values.includes(current)) old.value = current;
    // The chosen option is gone (its element may now carry another option): show what a
    // fresh render would.
    else if (values.length) old.value = declaredAfter ?? values[0];
    return;
  }
  if (FORM_FIELDS.has(old.tagName)) return;
  morphChildren(old, fresh);
}

function morphChildren(container, fresh) {
  const oldNodes = [...container.childNodes];
  const newNodes = [...fresh.childNodes];
  const byKey = new Map();
  for (const n of oldNodes) {
    const k = keyOf(n);
    if (k !== null) byKey.set(k, n);
  }
  const used = new Set();
  let pos = 0;
  newNodes.forEach((node, i) => {
    const key = keyOf(node);
    let candidate = null;
    if (key !== null) {
      candidate = byKey.get(key) || null;
      // A key repeated among the new children: only its first child is rendered.
      if (candidate && used.has(candidate)) return;
    } else {
      // An unkeyed child takes the old child at its position only when that one is
      // unkeyed too; a keyed old child is reserved for its own key.
      const old = oldNodes[i];
      if (old && !used.has(old) && keyOf(old) === null) candidate = old;
    }
    let placed = node;
    if (candidate && sameKind(candidate, node)) {
      used.add(candidate);
      morphNode(candidate, node);
      placed = candidate;
    } else if (key !== null && candidate) {
      // Same key, other tag: the old element goes, and the key stays taken.
      used.add(candidate);
      candidate.remove();
    }
    const at = container.childNodes[pos] || null;
    if (placed !== at) container.insertBefore(placed, at);
    pos++;
  });
  for (let j = oldNodes.length - 1; j >= 0; j--) {
    const n = oldNodes[j];
    if (!used.has(n) && n.parentNode === container) container.removeChild(n);
  }
}

// Morphs `container` to `fragment`. Moving an element out of the document drops its focus,
// so the focused element and its text selection are put back when it survived.
function morph(container, fragment) {
  const active = document.activeElement;
  const hadFocus = active && active !== document.body && container.contains(active);
  let selection = null;
  if (hadFocus && typeof active.selectionStart === 'number') {
    try {
      selection = [active.selectionStart, active.selectionEnd, active.selectionDirection];
    } catch {
      selection = null;
    }
  }
  morphChildren(container, fragment);
  if (hadFocus && active.isConnected && container.contains(active) && document.activeElement !== active) {
    active.focus({ preventScroll: true });
    if (selection) {
      try {
        active.setSelectionRange(...selection);
      } catch {
        // Inputs of some types (number, email) have no selection to restore.
      }
    }
  }
}

export { morph, morphChildren };
