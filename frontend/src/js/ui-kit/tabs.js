// Tabs: a tab bar and one panel per item in a container that the tabs own.

import { UiKitError, requireElement, optionalFunction, claim, release } from './guard.js';

let idCounter = 0;

function createTabs(container, { items, active = 0, onChange } = {}) {
  requireElement('createTabs', 'container', container);
  if (!Array.isArray(items) || items.length === 0) throw new UiKitError('createTabs', 'items must be a non-empty list');
  optionalFunction('createTabs', 'onChange', onChange);
  claim('createTabs', container);
  // Ids unique to this tab set, so two sets on one page point at their own panels.
  const prefix = `tab-panel-${++idCounter}`;
  let current = Math.min(Math.max(0, Number(active) || 0), items.length - 1);
  let disposed = false;

  const bar = document.createElement('div');
  bar.className = 'ui-tabs';
  bar.setAttribute('role', 'tablist');
  const panelsWrap = document.createElement('div');
  const buttons = [];
  const panels = [];

  items.forEach((item, i) => {
    const label = typeof item === 'string' ? item : (item?.label ?? '');
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'ui-tabs__btn';
    btn.id = `${prefix}-${i}-tab`;
    btn.setAttribute('role', 'tab');
    btn.setAttribute('aria-controls', `${prefix}-${i}`);
    btn.textContent = label;
    btn.addEventListener('click', () => activate(i));
    const panel = document.createElement('div');
    panel.className = 'ui-tabs__panel';
    panel.id = `${prefix}-${i}`;
    panel.setAttribute('role', 'tabpanel');
    panel.setAttribute('aria-labelledby', btn.id);
    const content = typeof item === 'object' && item ? item.content : undefined;
    if (content instanceof Node) panel.appendChild(content);
    else if (content != null) panel.appendChild(document.createTextNode(String(content)));
    buttons.push(btn);
    panels.push(panel);
    bar.appendChild(btn);
    panelsWrap.appendChild(panel);
  });

  function mark() {
    buttons.forEach((b, i) => {
      b.classList.toggle('is-active', i === current);
      b.setAttribute('aria-selected', String(i === current));
      panels[i].classList.toggle('is-active', i === current);
    });
  }

  function activate(i) {
    if (disposed || i === current || i < 0 || i >= items.length) return;
    current = i;
    mark();
    if (onChange) onChange(i, items[i]);
  }

  mark();
  container.append(bar, panelsWrap);
  return {
    activate,
    get activeIndex() {
      return current;
    },
    panels,
    buttons,
    dispose() {
      if (disposed) return;
      disposed = true;
      while (container.firstChild) container.removeChild(container.firstChild);
      release('createTabs', container);
    },
  };
}

export { createTabs };
