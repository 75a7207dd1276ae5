// Phone action sheet: a list of actions sliding up from the bottom edge (a small centred
// dialog on wider windows), with a cancel row; an item may carry an icon-font class. It is
// not on the overlay stack: on a phone there is no Escape key, and the backdrop and the
// cancel row close it.

import { getPortal } from './portal.js';
import { i18n } from './i18n.js';
import { UiKitError, optionalFunction } from './guard.js';

function openActionSheet({ title, items = [], onCancel } = {}) {
  if (!Array.isArray(items)) throw new UiKitError('openActionSheet', 'items must be a list');
  optionalFunction('openActionSheet', 'onCancel', onCancel);
  const portal = getPortal();

  const backdrop = document.createElement('div');
  backdrop.className = 'ui-modal-backdrop';
  backdrop.style.zIndex = 'var(--z-modal)';
  const sheet = document.createElement('div');
  sheet.className = 'ui-action-sheet';
  sheet.setAttribute('role', 'dialog');

  let disposed = false;
  function dispose() {
    if (disposed) return;
    disposed = true;
    sheet.remove();
    backdrop.remove();
    if (onCancel) onCancel();
  }

  if (title) {
    const t = document.createElement('div');
    t.className = 'ui-action-sheet__title';
    t.textContent = title;
    sheet.appendChild(t);
  }
  for (const item of items) {
    if (!item) continue;
    const row = document.createElement('div');
    row.className = item.danger ? 'ui-action-sheet__item ui-action-sheet__item--danger' : 'ui-action-sheet__item';
    if (item.icon) {
      const i = document.createElement('i');
      i.className = item.icon;
      row.appendChild(i);
    }
    row.append(item.label ?? '');
    row.addEventListener('click', (event) => {
      if (typeof item.onClick === 'function') item.onClick(event);
      dispose();
    });
    sheet.appendChild(row);
  }
  const cancel = document.createElement('div');
  cancel.className = 'ui-action-sheet__item ui-action-sheet__cancel';
  cancel.textContent = i18n('ui.cancel');
  cancel.addEventListener('click', dispose);
  sheet.appendChild(cancel);
  backdrop.addEventListener('click', dispose);

  portal.append(backdrop, sheet);
  return { dispose };
}

export { openActionSheet };
