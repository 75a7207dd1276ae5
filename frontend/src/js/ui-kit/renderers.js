// Markup-string renderers of the kit's primitives, for code that builds HTML strings. Every
// value is escaped; variants are not checked (an unknown one yields a class no rule styles).

import { esc } from './dom.js';
import { i18n } from './i18n.js';

function renderUiBadge(text, variant = 'neutral') {
  return `<span class="ui-badge ui-badge--${esc(variant)}">${esc(text)}</span>`;
}

function renderUiChip(text, variant = 'neutral') {
  return `<span class="ui-chip ui-chip--${esc(variant)}">${esc(text)}</span>`;
}

function renderUiEmpty({ icon, title, desc } = {}) {
  return (
    '<div class="ui-empty">' +
    (icon ? `<div class="ui-empty__icon">${esc(icon)}</div>` : '') +
    (title ? `<div class="ui-empty__title">${esc(title)}</div>` : '') +
    (desc ? `<div class="ui-empty__desc">${esc(desc)}</div>` : '') +
    '</div>'
  );
}

function renderUiSpinner({ size = 'md' } = {}) {
  return `<div class="ui-spinner ui-spinner--${esc(size)}"></div>`;
}

function renderUiAvatar({ src, size = 'md', shape = 'circle', alt = '' } = {}) {
  const inner = src ? `<img src="${esc(src)}" alt="${esc(alt)}">` : esc(alt);
  return `<div class="ui-avatar ui-avatar--${esc(shape)} ui-avatar--${esc(size)}">${inner}</div>`;
}

function renderUiButton({ label, variant, size, block } = {}) {
  const classes = ['ui-btn'];
  if (variant) classes.push(`ui-btn--${variant}`);
  if (size) classes.push(`ui-btn--${size}`);
  if (block) classes.push('ui-btn--block');
  return `<button type="button" class="${esc(classes.join(' '))}">${esc(label ?? i18n('ui.save'))}</button>`;
}

export { renderUiBadge, renderUiChip, renderUiEmpty, renderUiSpinner, renderUiAvatar, renderUiButton };
