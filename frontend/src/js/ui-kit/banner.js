// Notification banner card. The caller mounts `el` (in its banner stack) and adds its own
// colour modifier. The card slides in on the next frame, counts down its duration with a
// progress bar, pauses while the pointer is over it and resumes with the time that was
// left, then slides out and is removed. `update` puts newer texts and a count into a card on
// show and starts its countdown again, so that a run of like notices is one card.

import { esc } from './dom.js';
import { i18n } from './i18n.js';
import { UiKitError, optionalFunction } from './guard.js';

const REMOVE_DELAY = 300;
// A card shows at most this many characters of a text (texts may come from outside and be
// megabytes long); the whole text is its tooltip.
const MAX_TEXT_CHARS = 2000;

function cut(text) {
  const s = String(text ?? '');
  return s.length > MAX_TEXT_CHARS ? `${s.slice(0, MAX_TEXT_CHARS)}…` : s;
}

// Puts a text into its element: cut to fit, the whole one as tooltip when it was cut.
function putText(node, text) {
  const s = String(text ?? '');
  node.textContent = cut(s);
  if (s.length > MAX_TEXT_CHARS) node.title = s;
  else node.removeAttribute('title');
}

function createBanner({
  title = '',
  subtitle = '',
  description = '',
  icon = 'ri-notification-line',
  urgent = false,
  duration = 8000,
  actions = [],
  onClick,
} = {}) {
  if (!Array.isArray(actions)) throw new UiKitError('createBanner', 'actions must be a list');
  optionalFunction('createBanner', 'onClick', onClick);
  const hasBody = Boolean(description) || actions.length > 0;

  const el = document.createElement('div');
  el.className = hasBody ? 'ui-banner' : 'ui-banner ui-banner--compact';
  el.innerHTML =
    '<div class="ui-banner__header">' +
    `<div class="ui-banner__icon${urgent ? ' is-pulsing' : ''}"><i class="${esc(icon)}"></i></div>` +
    '<div class="ui-banner__title-wrap">' +
    '<div class="ui-banner__title"></div>' +
    (subtitle ? '<div class="ui-banner__subtitle"></div>' : '') +
    '</div>' +
    `<button type="button" class="ui-close ui-close--sm" aria-label="${esc(i18n('ui.close'))}"></button>` +
    '</div>' +
    (hasBody
      ? '<div class="ui-banner__body">' +
        (description ? '<div class="ui-banner__desc"></div>' : '') +
        (actions.length
          ? '<div class="ui-banner__actions">' +
            actions
              .map(
                (a, i) =>
                  `<button type="button" class="ui-btn ui-btn--sm ${a && a.primary ? 'ui-btn--primary' : 'ui-btn--ghost'}" data-action-index="${i}">${esc(a && a.label)}</button>`,
              )
              .join('') +
            '</div>'
          : '') +
        '</div>'
      : '') +
    '<div class="ui-banner__progress"><div class="ui-banner__progress-bar"></div></div>';

  putText(el.querySelector('.ui-banner__title'), title);
  if (subtitle) putText(el.querySelector('.ui-banner__subtitle'), subtitle);
  if (description) putText(el.querySelector('.ui-banner__desc'), description);

  const track = el.querySelector('.ui-banner__progress');
  const bar = el.querySelector('.ui-banner__progress-bar');
  let remaining = duration;
  let startedAt = 0;
  let timer = 0;
  let dismissed = false;

  function start() {
    if (dismissed) return;
    if (!(duration > 0)) {
      track.style.display = 'none';
      return;
    }
    startedAt = performance.now();
    // Settle the bar's current width first, so the transition runs from it.
    void bar.offsetWidth;
    bar.style.transition = `width ${remaining}ms linear`;
    bar.style.width = '0%';
    timer = setTimeout(dismiss, remaining);
  }

  function pause() {
    if (!timer) return;
    clearTimeout(timer);
    timer = 0;
    remaining = Math.max(0, remaining - (performance.now() - startedAt));
    // Freeze the bar where it stands now: without a transition, at its current share.
    const share = track.clientWidth ? (bar.getBoundingClientRect().width / track.getBoundingClientRect().width) * 100 : 0;
    bar.style.transition = 'none';
    bar.style.width = `${share}%`;
  }

  function resume() {
    if (timer || dismissed || !(duration > 0) || !startedAt) return;
    start();
  }

  function dismiss() {
    if (dismissed) return;
    dismissed = true;
    clearTimeout(timer);
    timer = 0;
    el.classList.add('is-dismiss');
    setTimeout(() => el.remove(), REMOVE_DELAY);
  }

  el.querySelector('.ui-close').addEventListener('click', (event) => {
    event.stopPropagation();
    dismiss();
  });
  el.querySelectorAll('[data-action-index]').forEach((btn) => {
    btn.addEventListener('click', (event) => {
      event.stopPropagation();
      const action = actions[Number(btn.dataset.actionIndex)];
      if (action && typeof action.onClick === 'function') action.onClick(event);
      dismiss();
    });
  });
  if (onClick) {
    el.style.cursor = 'pointer';
    el.addEventListener('click', (event) => {
      onClick(event);
      dismiss();
    });
  }
  el.addEventListener('mouseenter', pause);
  el.addEventListener('mouseleave', resume);

  // Texts left out stay as they are; `count` above 1 shows as "×count" beside the title.
  function update(fields = {}) {
    if (dismissed) return;
    const wrap = el.querySelector('.ui-banner__title-wrap');
    if (fields.title !== undefined) putText(el.querySelector('.ui-banner__title'), fields.title);
    if (fields.subtitle !== undefined) {
      let sub = el.querySelector('.ui-banner__subtitle');
      if (!sub && fields.subtitle) {
        sub = document.createElement('div');
        sub.className = 'ui-banner__subtitle';
        wrap.appendChild(sub);
      }
      if (sub) putText(sub, fields.subtitle);
    }
    if (fields.description !== undefined) {
      const desc = el.querySelector('.ui-banner__desc');
      if (desc) putText(desc, fields.description);
    }
    if (fields.count !== undefined) {
      let badge = el.querySelector('.ui-banner__count');
      if (!badge) {
        badge = document.createElement('span');
        badge.className = 'ui-banner__count';
        el.querySelector('.ui-close').before(badge);
      }
      badge.textContent = fields.count > 1 ? `×${fields.count}` : '';
    }
    if (timer) {
      clearTimeout(timer);
      timer = 0;
      remaining = duration;
      bar.style.transition = 'none';
      bar.style.width = '100%';
      start();
    } else {
      remaining = duration;
    }
  }

  requestAnimationFrame(() => {
    if (dismissed) return;
    el.classList.add('is-show');
    start();
  });

  return { el, dismiss, update, isDismissed: () => dismissed };
}

export { createBanner };
