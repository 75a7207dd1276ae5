// A transfer list of two panels (not granted, granted) for the tool whitelists of a tenant and
// of a member. A click on an item moves it to the other panel. The click handling is bound
// once, on the container, for the life of the page: rebuilding the panels never adds a second
// handler, so one click always moves exactly one item.

import { h, fill } from './admin-dom.js';

function createTransferList(container, { titles, emptyRendered, emptyMoved, onChange }) {
  const panels = [h('div', { class: 'admin-transfer-panel', dataset: { side: 'off' } }), h('div', { class: 'admin-transfer-panel', dataset: { side: 'on' } })];
  const heads = titles.map(() => h('div', { class: 'admin-transfer-title' }));
  const lists = [h('div', { class: 'admin-transfer-items' }), h('div', { class: 'admin-transfer-items' })];
  panels.forEach((p, i) => p.append(heads[i], lists[i]));
  const box = h('div', { class: 'admin-transfer' }, panels);

  function counts() {
    lists.forEach((list, i) => {
      heads[i].textContent = `${titles[i]} (${list.querySelectorAll('.admin-transfer-item').length})`;
    });
  }

  function emptyText(list, i, text) {
    if (list.querySelector('.admin-transfer-item')) list.querySelector('.admin-transfer-empty')?.remove();
    else if (!list.querySelector('.admin-transfer-empty')) list.append(h('div', { class: 'admin-transfer-empty', text }));
    else list.querySelector('.admin-transfer-empty').textContent = text;
  }

  function item(entry, on) {
    return h('div', { class: 'admin-transfer-item', dataset: { id: entry.id } },
      h('span', { class: 'admin-transfer-sign', text: on ? '−' : '+' }),
      h('span', { class: 'admin-transfer-label', text: entry.label }),
      entry.tag ? h('span', { class: 'admin-transfer-tag', text: entry.tag }) : null,
    );
  }

  container.addEventListener('click', (e) => {
    const el = e.target.closest('.admin-transfer-item');
    if (!el || !container.contains(el)) return;
    const on = el.closest('.admin-transfer-panel').dataset.side === 'off';
    el.querySelector('.admin-transfer-sign').textContent = on ? '−' : '+';
    lists[on ? 1 : 0].append(el);
    lists.forEach((list, i) => emptyText(list, i, emptyMoved[i]));
    counts();
    onChange(el.dataset.id, on);
  });

  return {
    reset() {
      lists.forEach((l) => fill(l));
    },
    loading(text) {
      fill(container, h('div', { class: 'admin-loading', text }));
    },
    error(text) {
      fill(container, h('div', { class: 'admin-error', text }));
    },
    // `items`: [{id, label, tag}]; `enabled`: a Set of ids.
    render(items, enabled) {
      fill(lists[0], items.filter((x) => !enabled.has(x.id)).map((x) => item(x, false)));
      fill(lists[1], items.filter((x) => enabled.has(x.id)).map((x) => item(x, true)));
      lists.forEach((list, i) => emptyText(list, i, emptyRendered[i]));
      counts();
      fill(container, box);
    },
  };
}

export { createTransferList };
