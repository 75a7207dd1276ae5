// The overlay stack: every layer that Escape may close, oldest first. One document-level
// Escape handler, installed when this module loads, acts on the top layer only, so Escape
// always closes the layer opened last and never two at once.
//
// An entry is {type: 'modal' | 'floating', escapable, dispose}. A top entry whose
// `escapable` is false blocks Escape for itself and for every layer below it.

const entries = [];

function push(entry) {
  entries.push(entry);
}

function pop(entry) {
  const i = entries.lastIndexOf(entry);
  if (i !== -1) entries.splice(i, 1);
}

function top() {
  return entries.length ? entries[entries.length - 1] : undefined;
}

function size() {
  return entries.length;
}

// Forgets every entry without disposing any.
function clear() {
  entries.length = 0;
}

function onKeydown(event) {
  if (event.key !== 'Escape') return;
  const entry = top();
  if (!entry || entry.escapable === false) return;
  event.stopPropagation();
  // An entry that its own dispose fails to pop would otherwise catch every later Escape.
  pop(entry);
  entry.dispose();
}

document.addEventListener('keydown', onKeydown);

export { push, pop, top, size, clear };
