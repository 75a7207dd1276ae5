// Resize handles on the edges and corners of a box, dragged with the mouse.

import { UiKitError, requireElement, optionalFunction, claim, release } from './guard.js';

const DIRECTIONS = new Set(['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw']);

function attachResize(target, { handles = 'se', onResize } = {}) {
  requireElement('attachResize', 'target', target);
  optionalFunction('attachResize', 'onResize', onResize);
  const dirs = (Array.isArray(handles) ? handles : String(handles).split(/[\s,]+/)).filter(Boolean);
  for (const d of dirs) if (!DIRECTIONS.has(d)) throw new UiKitError('attachResize', `unknown handle "${d}"`);
  claim('attachResize', target);
  if (getComputedStyle(target).position === 'static' && !target.style.position) target.style.position = 'relative';

  const made = [];
  let stop = null;
  for (const dir of dirs) {
    const h = document.createElement('div');
    h.className = `ui-resize-handle ui-resize-handle--${dir}`;
    h.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      event.stopPropagation();
      const startX = event.clientX;
      const startY = event.clientY;
      const rect = target.getBoundingClientRect();
      const onMove = (e) => {
        const dx = e.clientX - startX;
        const dy = e.clientY - startY;
        let w = rect.width;
        let hgt = rect.height;
        if (dir.includes('e')) w = rect.width + dx;
        if (dir.includes('w')) w = rect.width - dx;
        if (dir.includes('s')) hgt = rect.height + dy;
        if (dir.includes('n')) hgt = rect.height - dy;
        if (w > 0) target.style.width = `${w}px`;
        if (hgt > 0) target.style.height = `${hgt}px`;
        if (onResize) onResize(w > 0 ? w : target.offsetWidth, hgt > 0 ? hgt : target.offsetHeight);
      };
      const onUp = () => {
        document.removeEventListener('mousemove', onMove);
        document.removeEventListener('mouseup', onUp);
        stop = null;
      };
      stop = onUp;
      document.addEventListener('mousemove', onMove);
      document.addEventListener('mouseup', onUp);
    });
    target.appendChild(h);
    made.push(h);
  }
  return {
    dispose() {
      if (stop) stop();
      for (const h of made) h.remove();
      made.length = 0;
      release('attachResize', target);
    },
  };
}

export { attachResize };
