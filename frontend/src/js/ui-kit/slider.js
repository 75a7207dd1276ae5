// Slider: a track, its fill and a focusable thumb, driven by pointer drag, track clicks and
// the arrow keys. Values snap to steps counted from `min`, so min and max stay reachable
// whatever the step.

import { UiKitError, requireElement, optionalFunction } from './guard.js';

function createSlider(container, { min = 0, max = 100, step = 1, value = 50, onChange } = {}) {
  requireElement('createSlider', 'container', container);
  optionalFunction('createSlider', 'onChange', onChange);
  if (![min, max, step, value].every(Number.isFinite)) throw new UiKitError('createSlider', 'min, max, step and value must be numbers');
  if (!(max > min)) throw new UiKitError('createSlider', 'max must be greater than min');
  if (!(step > 0)) throw new UiKitError('createSlider', 'step must be greater than 0');

  const clamp = (v) => Math.min(max, Math.max(min, v));
  // Round in step units from min, then drop float noise (0.1 + 0.2) by rounding to the
  // step's own decimals.
  const decimals = (String(step).split('.')[1] || '').length;
  const snap = (v) => clamp(Number((min + Math.round((v - min) / step) * step).toFixed(decimals)));

  let current = clamp(value);
  const el = document.createElement('div');
  el.className = 'ui-slider';
  const track = document.createElement('div');
  track.className = 'ui-slider__track';
  const fill = document.createElement('div');
  fill.className = 'ui-slider__fill';
  const thumb = document.createElement('div');
  thumb.className = 'ui-slider__thumb';
  thumb.tabIndex = 0;
  thumb.setAttribute('role', 'slider');
  thumb.setAttribute('aria-valuemin', String(min));
  thumb.setAttribute('aria-valuemax', String(max));
  track.append(fill, thumb);
  el.appendChild(track);

  function show() {
    const pct = ((current - min) / (max - min)) * 100;
    fill.style.width = `${pct}%`;
    thumb.style.left = `${pct}%`;
    thumb.setAttribute('aria-valuenow', String(current));
  }

  function change(v) {
    if (v === current) return;
    current = v;
    show();
    if (onChange) onChange(current);
  }

  function fromPointer(clientX) {
    const r = track.getBoundingClientRect();
    const f = r.width > 0 ? Math.min(1, Math.max(0, (clientX - r.left) / r.width)) : 0;
    change(snap(min + f * (max - min)));
  }

  let dragging = false;
  function onMove(event) {
    if (dragging) fromPointer(event.clientX);
  }
  function onUp() {
    dragging = false;
    document.removeEventListener('mousemove', onMove);
    document.removeEventListener('mouseup', onUp);
  }
  function onDown(event) {
    if (event.button !== 0) return;
    event.preventDefault();
    thumb.focus({ preventScroll: true });
    dragging = true;
    fromPointer(event.clientX);
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  }
  function onKey(event) {
    let next;
    if (event.key === 'ArrowRight' || event.key === 'ArrowUp') next = current + step;
    else if (event.key === 'ArrowLeft' || event.key === 'ArrowDown') next = current - step;
    else return;
    event.preventDefault();
    current = snap(next);
    show();
    if (onChange) onChange(current);
  }

  track.addEventListener('mousedown', onDown);
  thumb.addEventListener('keydown', onKey);
  show();
  container.appendChild(el);
  return {
    el,
    get value() {
      return current;
    },
    setValue(v) {
      current = clamp(Number(v));
      if (!Number.isFinite(current)) current = min;
      show();
    },
    dispose() {
      onUp();
      el.remove();
    },
  };
}

export { createSlider };
