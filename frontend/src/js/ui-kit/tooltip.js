// Tooltip: a short text shown in the portal beside a trigger after a pointer or focus delay.

import { getPortal } from './portal.js';
import { besideRect } from './floating.js';
import { UiKitError, requireElement, claim, release } from './guard.js';

const GAP = 6;
const EDGE = 4;
const PLACEMENTS = new Set(['top', 'bottom', 'left', 'right']);

function attachTooltip(trigger, text, { placement = 'top', delay = 400 } = {}) {
  requireElement('attachTooltip', 'trigger', trigger);
  if (!PLACEMENTS.has(placement)) throw new UiKitError('attachTooltip', `unknown placement "${placement}"`);
  claim('attachTooltip', trigger);
  let tip = null;
  let timer = 0;
  let disposed = false;

  function show() {
    timer = 0;
    if (disposed || tip) return;
    tip = document.createElement('div');
    tip.className = 'ui-tooltip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = text ?? '';
    tip.style.position = 'fixed';
    getPortal().appendChild(tip);
    const { top, left } = besideRect(trigger.getBoundingClientRect(), tip.getBoundingClientRect(), placement, GAP);
    tip.style.top = `${Math.max(EDGE, top)}px`;
    tip.style.left = `${Math.max(EDGE, left)}px`;
  }

  function schedule() {
    if (disposed || timer || tip) return;
    timer = setTimeout(show, delay);
  }

  function hide() {
    clearTimeout(timer);
    timer = 0;
    if (tip) tip.remove();
    tip = null;
  }

  trigger.addEventListener('mouseenter', schedule);
  trigger.addEventListener('focus', schedule);
  trigger.addEventListener('mouseleave', hide);
  trigger.addEventListener('blur', hide);
  return {
    dispose() {
      if (disposed) return;
      disposed = true;
      hide();
      trigger.removeEventListener('mouseenter', schedule);
      trigger.removeEventListener('focus', schedule);
      trigger.removeEventListener('mouseleave', hide);
      trigger.removeEventListener('blur', hide);
      release('attachTooltip', trigger);
    },
  };
}

export { attachTooltip };
