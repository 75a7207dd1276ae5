// Keeps Tab and Shift+Tab inside a root element (a modal). The list of focusable elements is
// computed at every press, so content that changes while the trap is on is followed. The
// trap does not move focus into the root by itself.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

function focusableIn(root) {
  // offsetParent is null for elements that are not rendered (display none, or inside one).
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null);
}

function createFocusTrap(rootEl) {
  function onKeydown(event) {
    if (event.key !== 'Tab') return;
    const items = focusableIn(rootEl);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && active === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  }
  rootEl.addEventListener('keydown', onKeydown);
  return {
    dispose() {
      rootEl.removeEventListener('keydown', onKeydown);
    },
  };
}

export { createFocusTrap };
