// Progress track with a bar, determinate (0 to 100) or indeterminate.

import { requireElement } from './guard.js';

function clampPercent(v) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

function createProgress(container, { value = 0, indeterminate = false } = {}) {
  requireElement('createProgress', 'container', container);
  const el = document.createElement('div');
  el.className = 'ui-progress';
  const bar = document.createElement('div');
  bar.className = 'ui-progress__bar';
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  el.appendChild(bar);

  function setValue(v) {
    const p = clampPercent(v);
    bar.style.width = `${p}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(p)));
  }

  function setIndeterminate(on) {
    el.classList.toggle('ui-progress--indeterminate', Boolean(on));
  }

  setValue(value);
  setIndeterminate(indeterminate);
  container.appendChild(el);
  return {
    el,
    setValue,
    setIndeterminate,
    dispose() {
      el.remove();
    },
  };
}

export { createProgress };
