// Text input binding: reports every edit and shows an invalid state with its message.

import { UiKitError, requireElement, optionalFunction, claim, release } from './guard.js';

function attachInput(el, { onChange } = {}) {
  requireElement('attachInput', 'el', el);
  if (!('value' in el)) throw new UiKitError('attachInput', 'el must be an input, a textarea or a select');
  optionalFunction('attachInput', 'onChange', onChange);
  claim('attachInput', el);
  const onInput = (event) => {
    if (onChange) onChange(el.value, event);
  };
  el.addEventListener('input', onInput);
  return {
    el,
    setInvalid(msg) {
      el.classList.add('is-invalid');
      el.setAttribute('aria-invalid', 'true');
      el.title = msg ?? '';
    },
    clearInvalid() {
      el.classList.remove('is-invalid');
      el.removeAttribute('aria-invalid');
      el.removeAttribute('title');
    },
    setValue(v) {
      el.value = v ?? '';
    },
    getValue() {
      return el.value;
    },
    dispose() {
      el.removeEventListener('input', onInput);
      release('attachInput', el);
    },
  };
}

export { attachInput };
