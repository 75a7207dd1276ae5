// The card of a plug-in, skill or MCP server, shared by the app center and the administration
// windows. A card carries its item's name in `data-plugin` and `data-key`; its controls carry
// the name too, read back by whoever handles their clicks.

import { h, icon, checkbox } from './admin-dom.js';

function isStandaloneMCP(server) {
  return !!server && server.source !== 'plugin';
}

function isStandaloneSkill(skill) {
  return !!skill && skill.scope !== 'system';
}

function isBuiltinPlugin(plugin) {
  return !!plugin && plugin.builtin === true;
}

// An icon image that gives way to the default plug icon when it has no URL or fails to load.
function iconBox(iconUrl, wrapClass = 'appstore-card-icon-wrap') {
  const wrap = h('div', { class: wrapClass });
  const fallback = () => wrap.replaceChildren(icon('ri-plug-2-line', 'appstore-card-icon-default'));
  if (!iconUrl) {
    fallback();
    return wrap;
  }
  const img = h('img', { class: 'appstore-card-icon-img', alt: '', src: iconUrl });
  img.addEventListener('error', fallback, { once: true });
  wrap.append(img);
  return wrap;
}

function statusBadge(el, enabled) {
  el.className = `appstore-card-badge ${enabled ? 'appstore-badge-installed' : 'appstore-badge-available'}`;
  el.textContent = enabled ? '已启用' : '未启用';
}

// The scope keys an enabled plug-in needs: those of its rules not marked optional, else its
// own `plugin.<name>` key.
function scopeKeys(name, scope) {
  const keys = scope && typeof scope === 'object' ? Object.keys(scope).filter((k) => !(scope[k] && scope[k].required === false)) : [];
  return keys.length ? keys : [`plugin.${name}`];
}

function toggleButton(name, enabled) {
  const btn = h('button', { type: 'button', dataset: { plugin: name } });
  setToggle(btn, enabled);
  return btn;
}

// The toggle offers the opposite of the current state.
function setToggle(btn, enabled) {
  btn.className = `ui-btn ui-btn--sm appstore-toggle-btn ${enabled ? 'ui-btn--secondary appstore-toggle-disable' : 'ui-btn--primary appstore-toggle-enable'}`;
  btn.dataset.action = enabled ? 'disable' : 'enable';
  btn.textContent = enabled ? '禁用' : '启用';
  btn.disabled = false;
}

function createPluginCard(data = {}, options = {}) {
  const name = String(data.name ?? '');
  const builtin = !!options.isBuiltin;
  const card = h('div', { class: `ui-card appstore-card${builtin ? ' builtin' : ''}`, dataset: { plugin: name, key: name } });

  card.append(iconBox(data.iconUrl));
  card.append(h('div', { class: 'appstore-card-name' }, data.displayName || name, builtin ? h('span', { class: 'appstore-builtin-badge', text: '内置' }) : null));
  if (options.showVersion && data.version) card.append(h('div', { class: 'appstore-card-version', text: `v${data.version}` }));
  if (data.description) card.append(h('div', { class: 'appstore-card-desc', text: data.description }));
  if (Number(data.mcpToolCount) > 0) card.append(h('div', { class: 'appstore-mcp-tool-chip', text: `${Number(data.mcpToolCount)} 个 MCP 工具` }));

  const footer = h('div', { class: 'appstore-card-footer' });
  const badge = h('span');
  if (builtin) {
    badge.className = 'appstore-card-badge appstore-badge-builtin';
    badge.textContent = '内置';
  } else if (options.isEnabled) {
    statusBadge(badge, true);
  } else {
    badge.className = 'appstore-card-badge appstore-badge-available';
    badge.textContent = options.badge || '未启用';
  }
  footer.append(badge);

  const controls = h('div', { class: 'admin-plugin-controls' });
  if (options.showEnable && !builtin) {
    const box = checkbox({ class: 'admin-plugin-check', dataset: { plugin: name, scopeKeys: JSON.stringify(scopeKeys(name, data.scope)) } }, options.isEnabled);
    controls.append(h('label', { class: 'admin-plugin-label' }, box, ' 启用'));
  }
  if (options.showVisibility && !builtin) {
    const box = checkbox({ class: 'admin-plugin-visibility-check', dataset: { plugin: name } }, options.visibilityIsAll || options.isVisible);
    controls.append(h('label', { class: 'admin-plugin-label', title: '对此租户在市场可见' }, box, ' 市场可见'));
  }
  if (builtin && options.showEnable) controls.append(h('span', { class: 'admin-plugin-hint', text: '始终可用' }));
  if (options.showToggle) controls.append(toggleButton(name, !!options.isEnabled));
  if (controls.childNodes.length) footer.append(controls);
  card.append(footer);
  return card;
}

function updatePluginCardState(cardEl, state = {}) {
  if (!cardEl) return;
  if (state.enabled !== undefined) {
    const box = cardEl.querySelector('.admin-plugin-check');
    if (box) box.checked = !!state.enabled;
    const badge = cardEl.querySelector('.appstore-card-footer > .appstore-card-badge');
    if (badge && !cardEl.classList.contains('builtin')) statusBadge(badge, !!state.enabled);
  }
  if (state.visible !== undefined) {
    const box = cardEl.querySelector('.admin-plugin-visibility-check');
    if (box) box.checked = !!state.visible;
  }
}

export { createPluginCard, updatePluginCardState, isStandaloneMCP, isStandaloneSkill, isBuiltinPlugin, iconBox, statusBadge, setToggle };
