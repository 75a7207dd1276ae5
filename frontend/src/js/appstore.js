// The app center window: the tenant's plug-ins, skills and MCP servers in three tabs. Members
// see everything; administrators also switch marketplace items on and off (never built-in
// plug-ins); the super-administrator also sees catalogue plug-ins that are not installed and
// installs them. What the page hides is a convenience: the service checks every role itself.

import { fetchWithAuth, getApiUrl, getAuth, onSSEEvent } from './os-core.js';
import { winPushView, winPopView, winResetView } from './desktop.js';
import { h, fill, icon } from './admin-dom.js';
import { createPluginCard, updatePluginCardState, isBuiltinPlugin, isStandaloneSkill, setToggle } from './plugin-card.js';
import { renderPluginDetail, installPlugin, displayNameOf } from './plugin.js';
import { renderSkillDetail } from './skill.js';

const WIN_ID = 'win-appstore';
const TABS = [
  ['plugins', '插件'],
  ['skills', '技能'],
  ['mcp', 'MCP'],
];
const TAB_NAMES = new Set(TABS.map(([t]) => t));

let activeTab = 'plugins';
// Each render of the grid takes a number; an older render that finishes late draws nothing.
let renderSeq = 0;
let initialised = false;

const win = () => document.getElementById(WIN_ID);
const grid = () => document.getElementById('appstore-grid');
const actionArea = () => document.getElementById('appstore-header-actions');
const isAdmin = () => !!getAuth().isAdmin();
const isSuperAdmin = () => !!getAuth().isSuperAdmin();

function setActiveTab(tab) {
  activeTab = TAB_NAMES.has(tab) ? tab : 'plugins';
}

function renderTabRow() {
  const row = document.getElementById('appstore-tabs');
  if (!row) return;
  fill(
    row,
    TABS.map(([tab, label]) =>
      h('button', {
        type: 'button',
        class: `ui-btn ui-btn--ghost ui-btn--sm appstore-tab${tab === activeTab ? ' active' : ''}`,
        dataset: { tab },
        text: label,
        on: {
          click: () => {
            setActiveTab(tab);
            renderTabRow();
            renderActiveTab();
          },
        },
      }),
    ),
  );
}

async function marketplaceItems(type) {
  const res = await fetchWithAuth(`${getApiUrl()}/marketplace`);
  if (!res.ok) throw new Error(`Marketplace fetch failed: ${res.status}`);
  const body = await res.json();
  const items = Array.isArray(body) ? body : Array.isArray(body && body.items) ? body.items : [];
  return items.filter((i) => i && i.type === type);
}

async function installedPlugins() {
  const res = await fetchWithAuth(`${getApiUrl()}/plugin`);
  if (!res.ok) return [];
  const body = await res.json();
  return Array.isArray(body) ? body : [];
}

const empty = (text) => h('div', { class: 'appstore-empty', text });
const sectionTitle = (text) => h('div', { class: 'appstore-section-title', text });

// Switches one marketplace item; throws with the service's text. `button` shows the wait.
async function switchItem(type, name, action, button, idleText) {
  const on = action === 'enable';
  button.disabled = true;
  button.textContent = on ? '启用中...' : '禁用中...';
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/marketplace/${encodeURIComponent(type)}/${encodeURIComponent(name)}/${action}`, { method: 'POST' });
    if (!res.ok) {
      let text = null;
      try {
        text = (await res.json()).error;
      } catch {
        // no JSON: the fixed text below
      }
      throw new Error(text || `${on ? '启用' : '禁用'}失败`);
    }
    return true;
  } catch (err) {
    window.alert(err.message);
    button.disabled = false;
    button.textContent = idleText || (on ? '启用' : '禁用');
    return false;
  }
}

// A toggle of the plug-ins tab: the card changes in place.
async function onPluginToggle(card, btn) {
  const name = card.dataset.plugin;
  const action = btn.dataset.action;
  if (!(await switchItem('plugin', name, action, btn))) return;
  if (!card.isConnected) {
    renderActiveTab();
    return;
  }
  const enabled = action === 'enable';
  updatePluginCardState(card, { enabled });
  setToggle(btn, enabled);
}

function openDetail(title, render) {
  const w = win();
  const body = document.getElementById('appstore-detail-body');
  const titleEl = document.getElementById('appstore-detail-title');
  if (!w || !body || !titleEl) return;
  fill(body, h('div', { class: 'appstore-loading', text: '加载中...' }));
  titleEl.textContent = title;
  winPushView(w, 'detail');
  Promise.resolve(render(body)).catch((err) => fill(body, h('div', { class: 'appstore-error', text: `加载失败：${err.message}` })));
}

function catalogueDetail(item) {
  openDetail(item.displayName || item.name, (body) =>
    fill(
      body,
      item.description ? h('p', { class: 'appstore-detail-desc', text: item.description }) : null,
      h('p', { class: 'appstore-detail-meta', text: `版本：${item.version || '-'}\u3000作者：${item.author || '-'}` }),
    ),
  );
}

async function renderPluginsTab(seq) {
  const [items, plugins] = await Promise.all([marketplaceItems('plugin'), installedPlugins()]);
  if (seq !== renderSeq) return;
  const g = grid();
  if (!items.length && !plugins.length) {
    fill(g, empty('暂无插件'));
    return;
  }
  const admin = isAdmin();
  const superAdmin = isSuperAdmin();
  const inMarket = new Set(items.map((i) => i.name));
  const installed = new Set(plugins.map((p) => p.name));
  const cards = [];
  for (const p of plugins) {
    const builtin = isBuiltinPlugin(p);
    const card = createPluginCard(
      {
        name: p.name,
        displayName: p.displayName || p.name,
        description: p.description || '',
        iconUrl: `${getApiUrl()}/plugin/${encodeURIComponent(p.name)}/icon.png`,
        mcpToolCount: p.mcpToolCount || 0,
        version: p.version || '',
        builtin: p.builtin,
      },
      { showToggle: !builtin && admin && inMarket.has(p.name), isEnabled: p.enabled, isBuiltin: builtin, showVersion: true },
    );
    card.dataset.name = p.name;
    card.addEventListener('click', (e) => {
      const toggle = e.target.closest('.appstore-toggle-btn');
      if (toggle) onPluginToggle(card, toggle);
      else openDetail(displayNameOf(p), (body) => renderPluginDetail(body, p));
    });
    cards.push(card);
  }
  if (superAdmin) {
    for (const item of items) {
      if (installed.has(item.name)) continue;
      const card = createPluginCard(
        {
          name: item.name,
          displayName: item.displayName || item.name,
          description: item.description,
          iconUrl: item.iconUrl ? getApiUrl() + item.iconUrl : '',
          version: item.version,
        },
        { isEnabled: false, showVersion: true },
      );
      card.dataset.name = item.name;
      const btn = h('button', { type: 'button', class: 'ui-btn ui-btn--primary ui-btn--sm appstore-install-btn', text: '安装' });
      card.querySelector('.appstore-card-footer').append(btn);
      card.addEventListener('click', async (e) => {
        if (!e.target.closest('.appstore-install-btn')) {
          catalogueDetail(item);
          return;
        }
        if (await switchItem('plugin', item.name, 'enable', btn, '安装')) renderActiveTab();
      });
      cards.push(card);
    }
  }
  fill(g, cards.length ? cards : empty('暂无插件'));
  if (superAdmin) {
    fill(actionArea(), h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm appstore-install-new', on: { click: () => installPlugin() } }, icon('ri-add-line'), ' 安装新插件'));
  }
}

// A card of a marketplace skill or MCP item, with the administrators' toggle.
function marketCard(type, item, iconName, nameSuffix, onOpen) {
  const enabled = !!item.enabled;
  const card = h('div', { class: 'ui-card appstore-card', dataset: { plugin: item.name, key: item.name, type } },
    h('div', { class: 'appstore-card-icon-wrap' }, icon(iconName, 'appstore-card-icon-default')),
    h('div', { class: 'appstore-card-name' }, item.displayName || item.name, nameSuffix),
    item.description ? h('div', { class: 'appstore-card-desc', text: item.description }) : null,
  );
  const footer = h('div', { class: 'appstore-card-footer' }, h('span', { class: `appstore-card-badge ${enabled ? 'appstore-badge-installed' : 'appstore-badge-available'}`, text: enabled ? '已启用' : '未启用' }));
  let toggle = null;
  if (isAdmin()) {
    toggle = h('button', { type: 'button', dataset: { plugin: item.name } });
    setToggle(toggle, enabled);
    footer.append(h('div', { class: 'admin-plugin-controls' }, toggle));
  }
  card.append(footer);
  card.addEventListener('click', async (e) => {
    if (toggle && e.target.closest('.appstore-toggle-btn')) {
      if (await switchItem(type, item.name, toggle.dataset.action, toggle)) renderActiveTab();
      return;
    }
    if (onOpen) onOpen();
  });
  return card;
}

async function renderSkillsTab(seq) {
  const [skills, items] = await Promise.all([
    fetchWithAuth(`${getApiUrl()}/skill`).then(async (res) => {
      if (!res.ok) return [];
      const body = await res.json();
      return Array.isArray(body && body.skills) ? body.skills : [];
    }),
    marketplaceItems('skill'),
  ]);
  if (seq !== renderSeq) return;
  const own = skills.filter(isStandaloneSkill);
  const parts = [];
  if (items.length) {
    parts.push(sectionTitle('应用商店技能'));
    parts.push(h('div', { class: 'appstore-card-grid' }, items.map((item) => marketCard('skill', item, 'ri-lightbulb-flash-line', null, null))));
    parts.push(h('hr', { class: 'ui-divider appstore-divider' }));
  }
  if (own.length) {
    const ordered = [...own.filter((s) => s.scope === 'tenant'), ...own.filter((s) => s.scope !== 'tenant')];
    parts.push(sectionTitle('已安装技能'));
    parts.push(
      h('div', { class: 'appstore-card-grid' }, ordered.map((s) => {
        const card = h('div', { class: 'ui-card appstore-card appstore-skill-card', dataset: { plugin: s.name, key: s.name, type: 'skill' } },
          h('div', { class: 'appstore-card-icon-wrap' }, icon('ri-lightbulb-line', 'appstore-card-icon-default')),
          h('div', { class: 'appstore-card-name', text: s.name }),
          s.description ? h('div', { class: 'appstore-card-desc', text: s.description }) : null,
          h('div', { class: 'appstore-card-footer' }, h('span', { class: 'appstore-card-badge appstore-badge-scope', text: s.scope === 'tenant' ? '团队' : '个人' })),
        );
        card.addEventListener('click', () => openDetail(s.name, (body) => renderSkillDetail(body, s.name)));
        return card;
      })),
    );
  }
  fill(grid(), parts.length ? parts : empty('暂无技能'));
}

async function renderMcpTab(seq) {
  // The server list follows the module at once, beside the marketplace read.
  let mcp;
  const [{ servers }, items] = await Promise.all([
    import('./mcp.js').then((m) => {
      mcp = m;
      return m.loadMcpCards();
    }),
    marketplaceItems('mcp'),
  ]);
  if (seq !== renderSeq) return;
  const running = new Set(servers.map((s) => s && s.name));
  if (!servers.length && !items.length) {
    fill(grid(), empty('暂无 MCP 服务器'));
    return;
  }
  const cards = items.map((item) =>
    marketCard('mcp', item, 'ri-plug-2-line', running.has(item.name) ? h('span', { class: 'appstore-mcp-running', title: '运行中' }) : null, () =>
      openDetail(item.displayName || item.name || 'MCP', (body) => mcp.renderMcpDetail(body, item.name, item.description)),
    ),
  );
  fill(grid(), items.length ? [sectionTitle('应用商店 MCP'), h('div', { class: 'appstore-card-grid' }, cards)] : []);
}

const RENDERERS = { plugins: renderPluginsTab, skills: renderSkillsTab, mcp: renderMcpTab };

async function renderActiveTab() {
  const g = grid();
  if (!g) return;
  const seq = ++renderSeq;
  g.dataset.tab = activeTab;
  fill(g, h('div', { class: 'appstore-loading' }, icon('ri-loader-4-line', 'appstore-spin'), ' 加载中...'));
  fill(actionArea());
  try {
    await RENDERERS[activeTab](seq);
  } catch (err) {
    if (seq === renderSeq) fill(g, h('div', { class: 'appstore-error', text: `加载失败：${err && err.message}` }));
  }
}

function refreshAppstoreTab(tabName) {
  if (!win()) return;
  if (tabName) setActiveTab(tabName);
  renderTabRow();
  return renderActiveTab();
}

function initAppStore() {
  if (initialised) return;
  initialised = true;
  window.addEventListener('desktop:window-open', (e) => {
    if (!e.detail || e.detail.winId !== WIN_ID) return;
    winResetView(win(), 'list');
    renderTabRow();
    renderActiveTab();
  });
  window.addEventListener('appstore:refresh', (e) => {
    if (e.detail && e.detail.tab) setActiveTab(e.detail.tab);
    renderTabRow();
    renderActiveTab();
  });
  for (const id of ['appstore-back-btn', 'plugin-install-back']) {
    document.getElementById(id)?.addEventListener('click', () => winPopView(win()));
  }
  onSSEEvent('plugin.changed', () => {
    refreshAppstoreTab('plugins');
    window.dispatchEvent(new CustomEvent('plugin:panels-changed'));
  });
  onSSEEvent('mcp.status', () => refreshAppstoreTab('plugins'));
}

export { initAppStore, refreshAppstoreTab };
