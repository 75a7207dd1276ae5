// Save button: a primary button and a status line beside it. A click runs the caller's
// promise-returning action with the button locked, then shows the outcome for a while.

import { i18n } from './i18n.js';
import { UiKitError, requireElement, optionalFunction, claim, release } from './guard.js';

function attachSaveButton(button, statusEl, options = {}) {
  requireElement('attachSaveButton', 'button', button);
  requireElement('attachSaveButton', 'status element', statusEl);
  const {
    onClick,
    loadingLabel,
    successMsg,
    errorPrefix = '',
    errorFormatter,
    onError,
    successDuration = 2000,
    errorDuration = 5000,
  } = options;
  if (typeof onClick !== 'function') throw new UiKitError('attachSaveButton', 'onClick must be a function');
  optionalFunction('attachSaveButton', 'errorFormatter', errorFormatter);
  optionalFunction('attachSaveButton', 'onError', onError);
  claim('attachSaveButton', button);
  let disposed = false;
  let resetTimer = 0;

  function setStatus(state, text) {
    if (state) statusEl.dataset.state = state;
    else delete statusEl.dataset.state;
    statusEl.textContent = text ?? '';
  }

  function setLoading(on) {
    button.classList.toggle('is-loading', Boolean(on));
    button.disabled = Boolean(on);
  }

  function setEnabled(on) {
    button.disabled = !on;
  }

  function showFor(state, text, ms) {
    setStatus(state, text);
    resetTimer = setTimeout(() => {
      resetTimer = 0;
      setStatus(null, '');
    }, ms);
  }

  async function onButtonClick() {
    if (disposed || button.disabled || button.classList.contains('is-loading')) return;
    // A previous outcome's reset must not wipe the status of this run.
    clearTimeout(resetTimer);
    resetTimer = 0;
    setLoading(true);
    setStatus('info', loadingLabel || i18n('ui.saving'));
    try {
      await onClick();
      if (!disposed) showFor('success', successMsg || i18n('ui.saved'), successDuration);
    } catch (err) {
      if (!disposed) {
        const text = errorFormatter ? errorFormatter(err) : errorPrefix + (err && err.message ? err.message : String(err));
        showFor('error', text, errorDuration);
      }
      if (onError) onError(err);
    } finally {
      if (!disposed) setLoading(false);
    }
  }

  button.addEventListener('click', onButtonClick);
  return {
    get button() {
      return button;
    },
    get statusEl() {
      return statusEl;
    },
    setStatus,
    setLoading,
    setEnabled,
    dispose() {
      if (disposed) return;
      disposed = true;
      clearTimeout(resetTimer);
      button.removeEventListener('click', onButtonClick);
      release('attachSaveButton', button);
    },
  };
}

function createSaveButton(container, options = {}) {
  requireElement('createSaveButton', 'container', container);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'ui-btn ui-btn--primary';
  button.textContent = options.label || i18n('ui.save');
  const status = document.createElement('span');
  status.className = 'ui-status';
  container.append(button, status);
  return attachSaveButton(button, status, options);
}

export { createSaveButton, attachSaveButton };
