import { fetchWithAuth } from './os-core.js';
import { readableText } from './readable-text.js';

// Element building for the app center and the administration windows. Everything they show
// comes from the server (names, descriptions, labels), so it goes in as text nodes or as
// property values, never as markup; listeners are bound with addEventListener and hold their
// data in closures, so no server text ever becomes an attribute that runs.

// h('div', {class, text, title, dataset, attrs, on, ...properties}, ...children)
// Children are nodes, strings (text), arrays of either, or null/false (skipped).
function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key === 'dataset') for (const [k, v] of Object.entries(value)) el.dataset[k] = String(v);
    else if (key === 'attrs') for (const [k, v] of Object.entries(value)) el.setAttribute(k, String(v));
    else if (key === 'on') for (const [type, fn] of Object.entries(value)) el.addEventListener(type, fn);
    else el[key] = value;
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Replaces the children of `el` with `children`.
function fill(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

function icon(name, extra = '') {
  return h('i', { class: extra ? `${name} ${extra}` : name });
}

// A checkbox whose starting state is both the property and the attribute, so that markup
// made from the card still shows it.
function checkbox(props, checked) {
  const box = h('input', { type: 'checkbox', ...props });
  box.checked = !!checked;
  if (checked) box.setAttribute('checked', '');
  return box;
}

// A status line's message with its state; it clears itself `ms` later unless a newer
// message took its place.
const statusTimers = new WeakMap();
function showStatus(el, text, state = 'success', ms = 2000) {
  if (!el) return;
  clearTimeout(statusTimers.get(el));
  el.textContent = text;
  if (state) el.dataset.state = state;
  else delete el.dataset.state;
  if (ms > 0) {
    statusTimers.set(
      el,
      setTimeout(() => {
        el.textContent = '';
        delete el.dataset.state;
      }, ms),
    );
  }
}

// The answer's `error` text, or null when it carries none.
async function errorText(res) {
  try {
    const body = await res.json();
    // A bare refusal word is said in Chinese; a bare code gives way to the caller's fallback.
    return (body && readableText(body.error)) || null;
  } catch {
    return null;
  }
}

async function jsonOf(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

// A JSON request through the signed-in fetch.
function send(url, method, body) {
  return fetchWithAuth(url, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
}

function field(label, input, hint) {
  return h('label', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: label }), input, hint ? h('span', { class: 'ui-field__hint', text: hint }) : null);
}

function backButton(id, label) {
  return h('button', { id, type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm admin-back-btn' }, icon('ri-arrow-left-s-line'), ` ${label}`);
}

// How a scope value is shown in a text field: text as it is, lists and objects as JSON.
const scopeText = (v) => (v === undefined || v === null ? '' : typeof v === 'string' ? v : JSON.stringify(v));

// A custom scope row (key, value, remove). `original` is the value the row was shown from,
// kept on the row so that a save can send it back unchanged when its text was not edited.
function scopeRow(key, text, original) {
  const row = h('div', { class: 'admin-scope-row' },
    h('input', { class: 'ui-input admin-scope-key', type: 'text', value: key, placeholder: 'key' }),
    h('input', { class: 'ui-input admin-scope-value', type: 'text', value: text, placeholder: 'value' }),
  );
  row.__original = { key, text, value: original };
  row.append(h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', title: '删除', on: { click: () => row.remove() } }, icon('ri-delete-bin-line')));
  return row;
}

export { h, append, fill, icon, checkbox, showStatus, errorText, jsonOf, send, field, backButton, scopeText, scopeRow };
