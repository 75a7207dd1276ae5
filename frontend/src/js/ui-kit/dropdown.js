// Dropdown list on a trigger: a click on the trigger shows the list or hides it, a click on
// an option selects it and hides the list. A fresh floating layer is made for each opening,
// so a list that Escape disposed opens again on the next click.

import { createFloating } from './floating.js';
import { UiKitError, requireElement, optionalFunction, claim, release } from './guard.js';

function createDropdown({ trigger, options, onSelect } = {}) {
  requireElement('createDropdown', 'trigger', trigger);
  if (!Array.isArray(options)) throw new UiKitError('createDropdown', 'options must be a list');
  optionalFunction('createDropdown', 'onSelect', onSelect);
  claim('createDropdown', trigger);
  let layer = null;
  let disposed = false;

  function buildContent() {
    const list = document.createElement('div');
    list.className = 'ui-dropdown';
    for (const option of options) {
      const item = document.createElement('div');
      item.className = 'ui-dropdown__item';
      item.textContent = typeof option === 'string' ? option : (option?.label ?? '');
      item.addEventListener('click', () => {
        if (onSelect) onSelect(option);
        close();
      });
      list.appendChild(item);
    }
    return list;
  }

  function isShown() {
    return Boolean(layer && layer.el);
  }

  function open() {
    if (disposed || isShown()) return;
    layer = createFloating({ trigger, content: buildContent(), placement: 'bottom' });
    layer.open();
  }

  function close() {
    if (layer) layer.dispose();
    layer = null;
  }

  function onTriggerClick() {
    if (isShown()) close();
    else open();
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    close();
    trigger.removeEventListener('click', onTriggerClick);
    release('createDropdown', trigger);
  }

  trigger.addEventListener('click', onTriggerClick);
  return { open, close, dispose };
}

export { createDropdown };
