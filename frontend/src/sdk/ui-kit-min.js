// A tiny subset of the page's UI kit for plug-in app pages: texts, notices and the markup of
// a button and a spinner. App pages draw no overlay of their own (ui-kit-min.css hides every
// kind); real notices go through the bridge's ui.toast.
(function () {
  'use strict';

  var TEXTS = { 'ui.save': '保存', 'ui.saving': '保存中...', 'ui.saved': '已保存' };
  var ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  var CLASS_PART = /^[A-Za-z0-9_-]+$/;

  function esc(text) {
    return String(text == null ? '' : text).replace(/[&<>"']/g, function (c) {
      return ESCAPES[c];
    });
  }

  function i18n(key, fallback) {
    if (Object.prototype.hasOwnProperty.call(TEXTS, key)) return TEXTS[key];
    return fallback !== undefined ? fallback : key;
  }

  function toast(kind, message, lifetime) {
    var el = document.createElement('div');
    el.className = 'ui-toast ui-toast--' + kind;
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.textContent = String(message == null ? '' : message);
    (document.getElementById('ui-portal') || document.body).appendChild(el);
    setTimeout(function () {
      el.classList.add('is-leaving');
      setTimeout(function () {
        el.remove();
      }, 200);
    }, lifetime);
    return el;
  }

  function renderButton(label, variant) {
    var cls = 'ui-btn' + (variant && CLASS_PART.test(variant) ? ' ui-btn--' + variant : '');
    return '<button type="button" class="' + cls + '">' + esc(label) + '</button>';
  }

  function renderSpinner(size) {
    var s = size && CLASS_PART.test(size) ? size : 'md';
    return '<div class="ui-spinner ui-spinner--' + s + '"></div>';
  }

  window.OrvelSDK = {
    i18n: i18n,
    toast: {
      success: function (message) {
        return toast('success', message, 3000);
      },
      error: function (message) {
        return toast('error', message, 5000);
      },
    },
    renderButton: renderButton,
    renderSpinner: renderSpinner,
  };
})();
