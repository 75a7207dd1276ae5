// Menus on a floating layer: `createMenu` anchored on an element or a point, and
// `attachContextMenu`, which opens one at the pointer on every right-click of a target.

import { createFloating } from './floating.js';
import { UiKitError, requireElement, claim, release } from './guard.js';

function buildContent(items, close, extraClass) {
  const content = document.createElement('div');
  content.className = extraClass ? `ui-menu ${extraClass}` : 'ui-menu';
  for (const item of items) {
    if (!item) continue;
    const row = document.createElement('div');
    if (item.type === 'separator') {
      row.className = 'ui-menu__separator';
    } else if (item.type === 'section') {
      row.className = 'ui-menu__section';
      row.textContent = item.label ?? '';
    } else {
      row.className = item.danger ? 'ui-menu__item ui-menu__item--danger' : 'ui-menu__item';
      row.textContent = item.label ?? '';
      row.addEventListener('click', (event) => {
        if (typeof item.onClick === 'function') item.onClick(event);
        close();
      });
    }
    content.appendChild(row);
  }
  return content;
}

function createMenu({ items, anchor, className } = {}) {
  if (!Array.isArray(items)) throw new UiKitError('createMenu', 'items must be a list');
  let layer = null;
  const close = () => layer && layer.close();
  layer = createFloating({ trigger: anchor, content: buildContent(items, close, className), placement: 'bottom' });
  return { open: layer.open, close: layer.close, dispose: layer.dispose };
}

// A zero-size rectangle at a point, as the anchor of a menu opened at the pointer.
function pointAnchor(x, y) {
  return {
    getBoundingClientRect: () => ({ left: x, right: x, top: y, bottom: y, x, y, width: 0, height: 0 }),
  };
}

function attachContextMenu(target, items) {
  requireElement('attachContextMenu', 'target', target);
  if (!Array.isArray(items)) throw new UiKitError('attachContextMenu', 'items must be a list');
  claim('attachContextMenu', target);
  let current = null;
  function onContextMenu(event) {
    event.preventDefault();
    // A second right-click replaces the first menu rather than stacking another one.
    if (current) current.dispose();
    current = createMenu({ items, anchor: pointAnchor(event.clientX, event.clientY), className: 'ui-context-menu' });
    current.open();
  }
  target.addEventListener('contextmenu', onContextMenu);
  return {
    dispose() {
      target.removeEventListener('contextmenu', onContextMenu);
      if (current) current.dispose();
      current = null;
      release('attachContextMenu', target);
    },
  };
}

export { createMenu, attachContextMenu, pointAnchor };
