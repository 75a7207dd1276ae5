// A floating layer (menus, context menus, dropdowns): placed in the portal beside its
// trigger, held inside the viewport, closed by Escape (through the overlay stack) and by a
// click outside it and its trigger.
//
// `content` may be a node or a markup string. A string is inserted as markup, so a caller
// must never build one from outside data: pass a node, escaped text or an `html` fragment.

import { getPortal } from './portal.js';
import * as overlayStack from './overlay-stack.js';
import { UiKitError } from './guard.js';

const MARGIN = 4;
const PLACEMENTS = new Set(['bottom', 'top', 'left', 'right']);

// Where a box of size `e` goes beside the rectangle `t`: on the placement side, `offset`
// away, centred on it along the other axis. Shared with the tooltip.
function besideRect(t, e, placement, offset) {
  if (placement === 'top') return { top: t.top - e.height - offset, left: t.left + t.width / 2 - e.width / 2 };
  if (placement === 'left') return { left: t.left - e.width - offset, top: t.top + t.height / 2 - e.height / 2 };
  if (placement === 'right') return { left: t.right + offset, top: t.top + t.height / 2 - e.height / 2 };
  return { top: t.bottom + offset, left: t.left + t.width / 2 - e.width / 2 };
}

function place(layer, triggerRect, placement, offset) {
  const e = layer.getBoundingClientRect();
  let { top, left } = besideRect(triggerRect, e, placement, offset);
  // Hold it inside the viewport, left before right and top before bottom, so that a layer
  // larger than the viewport ends aligned to the right and bottom margins.
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  if (left < MARGIN) left = MARGIN;
  if (left + e.width > vw - MARGIN) left = vw - MARGIN - e.width;
  if (top < MARGIN) top = MARGIN;
  if (top + e.height > vh - MARGIN) top = vh - MARGIN - e.height;
  layer.style.left = `${left}px`;
  layer.style.top = `${top}px`;
}

function createFloating({ trigger, content, placement = 'bottom', offset = 4, escapable = true } = {}) {
  if (!trigger || typeof trigger.getBoundingClientRect !== 'function') {
    throw new UiKitError('createFloating', 'trigger must be an element or offer getBoundingClientRect');
  }
  if (!PLACEMENTS.has(placement)) throw new UiKitError('createFloating', `unknown placement "${placement}"`);
  let layer = null;
  let entry = null;
  let disposed = false;
  let armTimer = 0;

  function onDocumentClick(event) {
    if (!layer) return;
    const target = event.target;
    if (layer.contains(target)) return;
    if (trigger instanceof Node && trigger.contains(target)) return;
    close();
  }

  function close() {
    clearTimeout(armTimer);
    document.removeEventListener('click', onDocumentClick, true);
    document.removeEventListener('contextmenu', onDocumentClick, true);
    if (!layer) return;
    layer.remove();
    layer = null;
    overlayStack.pop(entry);
    entry = null;
  }

  function dispose() {
    close();
    disposed = true;
  }

  function open() {
    if (disposed) return;
    close();
    const portal = getPortal();
    const el = document.createElement('div');
    el.className = 'ui-floating-container';
    el.style.position = 'fixed';
    el.style.zIndex = 'var(--z-popover)';
    el.style.left = '0px';
    el.style.top = '0px';
    if (typeof content === 'string') el.innerHTML = content;
    else if (content instanceof Node) el.appendChild(content);
    portal.appendChild(el);
    layer = el;
    entry = { type: 'floating', escapable, dispose };
    overlayStack.push(entry);
    place(el, trigger.getBoundingClientRect(), placement, offset);
    // Listen only after the click that opened the layer has finished bubbling.
    armTimer = setTimeout(() => {
      if (layer !== el) return;
      document.addEventListener('click', onDocumentClick, true);
      // A right-click elsewhere closes the layer too: it would otherwise stay behind the
      // next context menu.
      document.addEventListener('contextmenu', onDocumentClick, true);
    }, 0);
  }

  return {
    open,
    close,
    dispose,
    get el() {
      return layer;
    },
  };
}

export { createFloating, besideRect };
