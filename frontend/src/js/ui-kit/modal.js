// Modal dialog: a backdrop and a dialog in the portal (or inside a positioned container),
// with a focus trap, on the overlay stack so that Escape closes the one opened last.
//
// `body` and `footer` may be nodes or markup strings. A string is inserted as markup, so a
// caller must never build one from outside data: pass a node, text escaped with `esc`, or
// a fragment from the `html` template.

import { getPortal } from './portal.js';
import * as overlayStack from './overlay-stack.js';
import { createFocusTrap } from './focus-trap.js';
import { i18n } from './i18n.js';
import { UiKitError, isElement, optionalFunction } from './guard.js';

const SIZES = new Set(['sm', 'md', 'lg']);
let openCount = 0;
let idCounter = 0;

function fill(el, content) {
  if (typeof content === 'string') el.innerHTML = content;
  else if (content instanceof Node) el.appendChild(content);
  else throw new UiKitError('createModal', 'body and footer must be a string or a node');
}

function createModal({ title, body, footer, size = 'md', container, onClose } = {}) {
  if (!SIZES.has(size)) throw new UiKitError('createModal', `unknown size "${size}"`);
  if (container != null && !isElement(container)) throw new UiKitError('createModal', 'container must be an element');
  optionalFunction('createModal', 'onClose', onClose);
  const host = container || getPortal();

  const backdrop = document.createElement('div');
  backdrop.className = 'ui-modal-backdrop';
  const modal = document.createElement('div');
  modal.className = `ui-modal ui-modal--${size}`;
  modal.setAttribute('role', 'dialog');
  modal.setAttribute('aria-modal', 'true');
  if (container) {
    backdrop.style.position = 'absolute';
    modal.style.position = 'absolute';
  }

  let headerEl = null;
  let footerEl = null;
  if (title) {
    // Each modal gets its own title id: with two modals open, aria-labelledby must not
    // point at the other one's title.
    const titleId = `modal-title-${++idCounter}`;
    headerEl = document.createElement('div');
    headerEl.className = 'ui-modal__header';
    const h = document.createElement('h2');
    h.className = 'ui-modal__title';
    h.id = titleId;
    h.textContent = title;
    const closeBtn = document.createElement('button');
    closeBtn.type = 'button';
    closeBtn.className = 'ui-close ui-modal__close';
    closeBtn.setAttribute('aria-label', i18n('ui.close'));
    closeBtn.addEventListener('click', () => dispose());
    headerEl.append(h, closeBtn);
    modal.setAttribute('aria-labelledby', titleId);
    modal.appendChild(headerEl);
  }
  const bodyEl = document.createElement('div');
  bodyEl.className = 'ui-modal__body';
  if (body != null) fill(bodyEl, body);
  modal.appendChild(bodyEl);
  if (footer != null) {
    footerEl = document.createElement('div');
    footerEl.className = 'ui-modal__footer';
    fill(footerEl, footer);
    modal.appendChild(footerEl);
  }

  backdrop.addEventListener('click', () => dispose());
  host.append(backdrop, modal);
  document.body.classList.add('is-modal-open');
  openCount++;
  const trap = createFocusTrap(modal);
  let disposed = false;
  const entry = { type: 'modal', escapable: true, dispose: () => dispose() };
  overlayStack.push(entry);

  function dispose() {
    if (disposed) return;
    disposed = true;
    trap.dispose();
    modal.remove();
    backdrop.remove();
    openCount--;
    if (openCount === 0) document.body.classList.remove('is-modal-open');
    overlayStack.pop(entry);
    if (onClose) onClose();
  }

  return {
    get modal() {
      return modal;
    },
    get backdrop() {
      return backdrop;
    },
    get headerEl() {
      return headerEl;
    },
    get bodyEl() {
      return bodyEl;
    },
    get footerEl() {
      return footerEl;
    },
    dispose,
    close: dispose,
  };
}

const openModal = createModal;

function closeModal(handle) {
  if (handle) handle.dispose();
}

export { createModal, openModal, closeModal };
