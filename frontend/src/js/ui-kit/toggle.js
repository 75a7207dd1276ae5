// On/off switch, operated by click, Space or Enter.

import { requireElement, optionalFunction } from './guard.js';

function createToggle(container, { checked = false, onChange, label } = {}) {
  requireElement('createToggle', 'container', container);
  optionalFunction('createToggle', 'onChange', onChange);
  let state = Boolean(checked);
  const el = document.createElement('label');
  el.className = 'ui-toggle';
  el.tabIndex = 0;
  el.setAttribute('role', 'switch');
  if (label) el.setAttribute('aria-label', label);
  const thumb = document.createElement('div');
  thumb.className = 'ui-toggle__thumb';
  el.appendChild(thumb);

  function show() {
    el.classList.toggle('is-checked', state);
    el.setAttribute('aria-checked', String(state));
  }

  function toggle() {
    state = !state;
    show();
    if (onChange) onChange(state);
  }

  el.addEventListener('click', (event) => {
    event.preventDefault();
    toggle();
  });
  el.addEventListener('keydown', (event) => {
    if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      toggle();
    }
  });
  show();
  container.appendChild(el);
  return {
    el,
    get checked() {
      return state;
    },
    setChecked(v) {
      state = Boolean(v);
      show();
    },
    toggle,
    dispose() {
      el.remove();
    },
  };
}

export { createToggle };
