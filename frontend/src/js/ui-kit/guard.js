// Guards shared by the kit's factories: a named error for wrong options, and a claim on an
// element so that one element is never initialised twice by the same widget (two sets of
// listeners on one trigger fire every action twice and cannot be disposed separately).

class UiKitError extends Error {
  constructor(widget, message) {
    super(`[ui-kit] ${widget}: ${message}`);
    this.name = 'UiKitError';
    this.widget = widget;
  }
}

const claims = new WeakMap();

function isElement(value) {
  return typeof Element !== 'undefined' && value instanceof Element;
}

// Throws unless `value` is an element; returns it.
function requireElement(widget, name, value) {
  if (!isElement(value)) throw new UiKitError(widget, `${name} must be an element`);
  return value;
}

// Throws unless `value` is a function, null or undefined; returns it.
function optionalFunction(widget, name, value) {
  if (value != null && typeof value !== 'function') throw new UiKitError(widget, `${name} must be a function`);
  return value;
}

// Marks `el` as initialised by `widget`; throws when it already is.
function claim(widget, el) {
  let set = claims.get(el);
  if (!set) {
    set = new Set();
    claims.set(el, set);
  }
  if (set.has(widget)) throw new UiKitError(widget, 'element is already initialised');
  set.add(widget);
}

// Releases the claim of `widget` on `el` (on dispose), so it may be initialised again.
function release(widget, el) {
  claims.get(el)?.delete(widget);
}

export { UiKitError, isElement, requireElement, optionalFunction, claim, release };
