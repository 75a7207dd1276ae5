// The administration window. For the super-administrator it is the tenant panel: the tenants
// with their balances and usage, creating a tenant with its first administrator, balance
// changes, renaming, deleting, and a tenant's detail (company profile, scope, marketplace,
// agents, tool whitelist). Everyone else gets the member management of users.js.
//
// A detail is saved only when every source of its form loaded: a save after a failed load
// would write empty values over the tenant's real ones. Saves keep what the form does not edit
// (deny rules, rich plug-in and MCP scope values).

import { fetchWithAuth, getApiUrl, getAuth, onSignInEnd, releaseAtSignInEnd } from './os-core.js';
import { Desktop, winPushView, winPopView, winResetView } from './desktop.js';
import { h, fill, icon, checkbox, showStatus, errorText, jsonOf, send, field, backButton, scopeText, scopeRow } from './admin-dom.js';
import { createPluginCard, updatePluginCardState } from './plugin-card.js';
import { loadUsersApp } from './users.js';
import { createTransferList } from './admin-transfer.js';

const WIN_ID = 'win-user-mgmt';
const BUILTIN_SCOPE_KEYS = ['fs.root', 'outbound.allowedTargets'];
const STATUS_MS = 2000;
const DETAIL_TABS = [
  ['basic', '基本信息'],
  ['scope', '范围'],
  ['market', '市场'],
  ['agents', 'Agents'],
  ['permission', '权限'],
];
const MARKET_TABS = [
  ['plugin', '插件'],
  ['mcp', 'MCP'],
  ['skill', '技能'],
];

let initialised = false;
let viewsBuilt = false;
// The open tenant detail; replaced at every open. `seq` tells a late answer of an earlier
// open from the current one.
let detail = null;
let openSeq = 0;
let marketSubTab = 'plugin';
let permissionList = null;

const win = () => document.getElementById(WIN_ID);
const view = (name) => win()?.querySelector(`.win-view[data-view="${name}"]`);
const $ = (id) => document.getElementById(id);
const api = (path) => getApiUrl() + path;
const tenantPath = (id, rest = '') => api(`/admin/tenants/${encodeURIComponent(id)}${rest}`);

// Money with two decimals; token counts in millions with two decimals.
const money = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0).toFixed(2);
const millions = (v) => `${((Number.isFinite(Number(v)) ? Number(v) : 0) / 1e6).toFixed(2)}m`;

// A change of balance typed by the super-administrator: a plain signed decimal, nothing else
// ("1,000", "5O" or "Infinity" are refused rather than read as something else).
function parseAmount(text) {
  const s = String(text ?? '').trim();
  if (!/^[+-]?(\d+(\.\d+)?|\.\d+)$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

function textInput(id, placeholder, type = 'text') {
  return h('input', { id, class: 'ui-input', type, placeholder: placeholder || '' });
}

// ---- views ---------------------------------------------------------------------------

function buildViews() {
  if (viewsBuilt) return;
  viewsBuilt = true;
  const list = view('sa-admin');
  const addBtn = h('button', { type: 'button', id: 'admin-tenant-add-btn', class: 'ui-btn ui-btn--ghost ui-btn--sm', title: '创建租户管理员' }, icon('ri-add-line'));
  fill(list,
    h('div', { class: 'win-view-header' }, h('span', { class: 'win-view-title', text: '超级管理员' })),
    h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '租户' }), addBtn),
    h('div', { id: 'admin-tenant-status', class: 'ui-status' }),
    h('div', { id: 'admin-tenant-list', class: 'admin-tenant-list' }),
  );
  addBtn.addEventListener('click', openCreate);

  const create = view('tenant-create');
  const submit = h('button', { type: 'button', id: 'admin-tenant-create-btn', class: 'ui-btn ui-btn--primary', text: '创建并配置 →' });
  const cancel = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost', text: '取消' });
  const back = backButton('admin-tenant-create-back', '租户');
  fill(create,
    h('div', { class: 'win-view-header' }, back, h('span', { class: 'win-view-title', text: '创建新租户' })),
    h('div', { class: 'admin-form' },
      field('管理员用户名', textInput('admin-create-username', '')),
      field('管理员密码', textInput('admin-create-password', '', 'password')),
      field('租户名称', textInput('admin-create-tenantname', '默认使用管理员用户名')),
      h('div', { id: 'admin-tenant-create-status', class: 'ui-status' }),
      h('div', { class: 'admin-form-actions' }, cancel, submit),
    ),
  );
  for (const b of [back, cancel]) b.addEventListener('click', () => winPopView(win()));
  submit.addEventListener('click', submitCreate);

  buildDetailView();
}

function buildDetailView() {
  const detailView = view('tenant-detail');
  const back = backButton('admin-tenant-detail-back', '租户');
  const save = h('button', { type: 'button', id: 'admin-tenant-save-btn', class: 'ui-btn ui-btn--primary', text: '保存' });
  const tabs = h('div', { class: 'admin-tabs', id: 'admin-tenant-tabs' },
    DETAIL_TABS.map(([key, label]) => h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm admin-tab', dataset: { tab: key }, text: label, on: { click: () => selectDetailTab(key) } })),
  );
  const panes = DETAIL_TABS.map(([key]) => h('div', { class: 'admin-tab-pane', dataset: { pane: key }, id: `admin-tenant-pane-${key}` }));
  fill(detailView,
    h('div', { class: 'win-view-header' }, back, h('span', { class: 'win-view-title' }, 'Tenant: ', h('span', { id: 'admin-tenant-detail-name' }))),
    tabs,
    h('div', { class: 'admin-tab-panes' }, panes),
    h('div', { class: 'admin-detail-footer' }, h('span', { id: 'admin-tenant-modal-status', class: 'ui-status' }), save),
  );
  back.addEventListener('click', () => winPopView(win()));
  save.addEventListener('click', saveDetail);

  fill($('admin-tenant-pane-basic'),
    h('div', { class: 'admin-section-title', text: '公司信息' }),
    h('p', { class: 'admin-hint', text: '设置租户的公司全称、简称和股票代码。此信息将作为成员 company 字段的权威来源，并注入到 Agent 的 system prompt 中。' }),
    field('公司全称', textInput('admin-tenant-fullname', '例如 创新科技有限公司')),
    field('公司简称', textInput('admin-tenant-shortname', '例如 创新科技')),
    field('股票代码', textInput('admin-tenant-stockcode', '例如 600123')),
  );

  const wsBtn = h('button', { type: 'button', id: 'admin-scope-workspace-btn', class: 'ui-btn ui-btn--secondary ui-btn--sm', text: '创建工作区' });
  const addKey = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', title: '添加键' }, icon('ri-add-line'));
  fill($('admin-tenant-pane-scope'),
    h('div', { class: 'admin-section-title', text: '内置键' }),
    h('p', { class: 'admin-hint', text: '定义此租户的范围边界，管理员和成员只能在此范围内操作。' }),
    field('fs.root', h('div', { class: 'admin-inline' }, textInput('admin-scope-fs-root', '例如 /data/tenant-a'), wsBtn), '将文件访问限制在这些目录下'),
    field('outbound.allowedTargets', textInput('admin-scope-outbound', '*@example.com, team@partner.example'), '邮件收件人白名单（glob 模式，逗号分隔）'),
    h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '自定义键' }), addKey),
    h('div', { id: 'admin-scope-custom', class: 'admin-scope-custom' }),
  );
  wsBtn.addEventListener('click', () => createTenantWorkspace(wsBtn));
  addKey.addEventListener('click', () => $('admin-scope-custom').append(scopeRow('', '')));

  fill($('admin-tenant-pane-market'),
    h('p', { class: 'admin-hint', text: '配置此租户的 marketplace Plugin、MCP 和 Skill。' }),
    h('div', { id: 'admin-market-tabs', class: 'admin-tabs admin-subtabs' }),
    h('div', { id: 'admin-market-body' }),
  );
  fill($('admin-tenant-pane-agents'),
    h('p', { class: 'admin-hint', text: '选择此租户可用的系统 Agent，管理员只能从此列表中分配 Agent 给成员。留空表示不限制。' }),
    h('div', { id: 'admin-agents-body' }),
  );
  fill($('admin-tenant-pane-permission'),
    h('div', { class: 'admin-section-title', text: '工具白名单' }),
    h('p', { class: 'admin-hint', text: '将工具移至右侧面板以授予此租户访问权限。' }),
    h('div', { id: 'admin-permission-body' }),
  );
  permissionList = createTransferList($('admin-permission-body'), {
    titles: ['可用工具', '已启用'],
    emptyRendered: ['所有工具已授权', '暂未授权任何工具'],
    emptyMoved: ['All tools granted', 'No tools granted'],
    onChange: (id, on) => {
      if (!detail) return;
      if (on) detail.enabledTools.add(id);
      else detail.enabledTools.delete(id);
    },
  });
}

function selectDetailTab(key) {
  for (const b of document.querySelectorAll('#admin-tenant-tabs .admin-tab')) b.classList.toggle('active', b.dataset.tab === key);
  for (const p of document.querySelectorAll('#win-user-mgmt [data-view="tenant-detail"] .admin-tab-pane')) p.classList.toggle('active', p.dataset.pane === key);
}

// ---- tenant list ---------------------------------------------------------------------

const listStatus = (text, state = 'success') => showStatus($('admin-tenant-status'), text, state, STATUS_MS);

async function loadTenantList() {
  const list = $('admin-tenant-list');
  fill(list, h('div', { class: 'admin-loading', text: '加载中...' }));
  let tenants;
  try {
    const res = await fetchWithAuth(api('/admin/tenants'));
    if (!res.ok) throw new Error('load');
    const body = await res.json();
    tenants = Array.isArray(body && body.tenants) ? body.tenants : [];
  } catch {
    fill(list, h('div', { class: 'admin-error', text: '加载租户失败' }));
    return;
  }
  if (!tenants.length) {
    fill(list, h('div', { class: 'admin-empty', text: '暂无租户' }));
    return;
  }
  fill(list, tenants.map(tenantCard));
}

function tenantCard(t) {
  const id = String(t.tenantID ?? t.id ?? '');
  const name = String(t.name ?? '');
  const button = (text, onClick) => h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', text, on: { click: onClick } });
  return h('div', { class: 'ui-card admin-tenant-card', dataset: { tenant: id } },
    h('div', { class: 'admin-tenant-head' },
      icon('ri-building-line', 'admin-tenant-icon'),
      h('span', { class: 'admin-tenant-name', text: name }),
      h('span', { class: 'admin-tenant-id', text: id.slice(0, 8) }),
    ),
    h('div', { class: 'admin-tenant-actions' },
      button('设置', () => openTenantDetail(id, name)),
      button('设置余额', () => changeBalance(id, name, t.balance)),
      button('重命名', () => renameTenant(id, name)),
      button('删除', () => deleteTenant(id, name)),
    ),
    h('div', { class: 'admin-tenant-meta' },
      h('span', { class: 'admin-tenant-balance', text: `¥${money(t.balance)}` }),
      h('span', { class: 'admin-tenant-members', text: `${Number(t.memberCount) || 0} 成员` }),
      h('span', { class: 'admin-tenant-tokens', text: `输入 ${millions(t.inputTokens)} · 输出 ${millions(t.outputTokens)}` }),
    ),
  );
}

// Runs a row action: shows the service text or `fallback` on failure, `done` and a reload on
// success.
async function rowAction(request, fallback, done) {
  try {
    const res = await request();
    if (!res.ok) {
      listStatus((await errorText(res)) || fallback, 'error');
      return;
    }
  } catch (err) {
    listStatus(err.message || fallback, 'error');
    return;
  }
  listStatus(done, 'success');
  loadTenantList();
}

function changeBalance(id, name, balance) {
  const answer = window.prompt(`为租户"${name}"设置余额（当前：¥${money(balance)}）。\n输入增加（正数）或减少（负数）的金额：`, '0');
  if (answer === null) return;
  const amount = parseAmount(answer);
  if (amount === null) {
    listStatus('金额无效', 'error');
    return;
  }
  rowAction(() => send(tenantPath(id, '/balance'), 'PUT', { amount }), '设置余额失败', '余额已更新');
}

function renameTenant(id, name) {
  const answer = window.prompt('新租户名称：', name);
  if (answer === null) return;
  const next = answer.trim();
  if (!next || next === name) return;
  rowAction(() => send(tenantPath(id), 'PUT', { name: next }), '重命名失败', '已重命名');
}

function deleteTenant(id, name) {
  if (!window.confirm(`删除租户"${name}"？\n\n此操作要求先移除该租户下的所有成员。`)) return;
  rowAction(() => send(tenantPath(id), 'DELETE'), '删除失败', '租户已删除');
}

// ---- create --------------------------------------------------------------------------

function openCreate() {
  for (const id of ['admin-create-username', 'admin-create-password', 'admin-create-tenantname']) $(id).value = '';
  fill($('admin-tenant-create-status'));
  winPushView(win(), 'tenant-create');
  $('admin-create-username').focus();
}

async function submitCreate() {
  const status = $('admin-tenant-create-status');
  const username = $('admin-create-username').value.trim();
  const password = $('admin-create-password').value;
  const tenantName = $('admin-create-tenantname').value.trim() || username;
  if (!username) return showStatus(status, '用户名不能为空', 'error', 0);
  if (!password) return showStatus(status, '密码不能为空', 'error', 0);
  const btn = $('admin-tenant-create-btn');
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = false;
    btn.textContent = '创建并配置 →';
  });
  btn.textContent = '创建中...';
  try {
    const res = await send(api('/admin/tenants'), 'POST', { adminUsername: username, adminPassword: password, tenantName });
    if (!res.ok) {
      showStatus(status, (await errorText(res)) || '创建租户失败', 'error', 0);
      return;
    }
    const body = (await jsonOf(res)) || {};
    $('admin-create-password').value = '';
    winPopView(win());
    loadTenantList();
    // The tenant's own id when the answer names it; otherwise its administrator's, which the
    // service uses as the id of a new tenant.
    openTenantDetail(String(body.tenantID || body.adminID || ''), String(body.tenantName || tenantName));
  } catch (err) {
    showStatus(status, err.message || '创建租户失败', 'error', 0);
  } finally {
    release();
  }
}

// ---- tenant detail -------------------------------------------------------------------

const detailStatus = (text, state, ms = STATUS_MS) => showStatus($('admin-tenant-modal-status'), text, state, ms);

// Reads one source: resolves {ok, value} or {ok: false, error}.
async function source(url, pick, fallback) {
  try {
    const res = await fetchWithAuth(url);
    if (!res.ok) return { ok: false, error: (await errorText(res)) || fallback };
    return { ok: true, value: pick((await jsonOf(res)) || {}) };
  } catch (err) {
    return { ok: false, error: err.message || fallback };
  }
}

function marketState(items) {
  const of = (type) => items.filter((i) => i && i.type === type);
  const named = (list) => list.map((i) => ({ name: String(i.name), displayName: i.displayName || i.name, description: i.description || '', enabled: i.enabled, granted: !!i.granted }));
  const plugins = named(of('plugin'));
  const mcps = named(of('mcp'));
  const skills = named(of('skill'));
  const grantedNames = (list) => new Set(list.filter((i) => i.granted).map((i) => i.name));
  return {
    plugins,
    mcps,
    skills,
    grantedSkills: grantedNames(skills),
    enabledPlugins: new Set(plugins.filter((i) => i.granted && i.enabled).map((i) => i.name)),
    vis: { plugin: grantedNames(plugins), skill: grantedNames(skills), mcp: grantedNames(mcps) },
  };
}

// The detail view holding nothing of any tenant: its name, fields and panes emptied, the
// save disabled. `loading` puts the loading line into the panes.
function clearDetailView(name, loading) {
  $('admin-tenant-detail-name').textContent = name;
  permissionList.reset();
  selectDetailTab('basic');
  $('admin-tenant-save-btn').disabled = true;
  fill($('admin-tenant-modal-status'));
  for (const el of ['admin-tenant-fullname', 'admin-tenant-shortname', 'admin-tenant-stockcode', 'admin-scope-fs-root', 'admin-scope-outbound']) $(el).value = '';
  const line = () => (loading ? [h('div', { class: 'admin-loading', text: '加载中...' })] : []);
  fill($('admin-scope-custom'), ...line());
  fill($('admin-market-body'), ...line());
  fill($('admin-agents-body'), ...line());
  if (loading) permissionList.loading('加载中...');
}

async function openTenantDetail(id, name) {
  buildViews();
  const seq = ++openSeq;
  detail = null;
  clearDetailView(name, true);
  winPushView(win(), 'tenant-detail');

  const [row, scope, permission, market, agents] = await Promise.all([
    source(api('/admin/tenants'), (b) => {
      const rows = Array.isArray(b.tenants) ? b.tenants : [];
      const found = rows.find((r) => String(r.id) === id || String(r.tenantID) === id);
      if (!found) throw new Error('no row');
      return found;
    }, '加载租户失败').catch(() => ({ ok: false, error: '加载租户失败' })),
    source(tenantPath(id, '/scope'), (b) => (b.scope && typeof b.scope === 'object' && !Array.isArray(b.scope) ? b.scope : {}), '加载租户 Scope 失败'),
    source(tenantPath(id, '/permission'), (b) => ({ tools: Array.isArray(b.tools) ? b.tools : [], rules: Array.isArray(b.permission) ? b.permission : [] }), '加载租户权限失败'),
    source(tenantPath(id, '/marketplace'), (b) => (Array.isArray(b.items) ? b.items : []), '加载市场失败'),
    source(tenantPath(id, '/agents'), (b) => ({ available: Array.isArray(b.available) ? b.available : [], tenantAgents: Array.isArray(b.tenantAgents) ? b.tenantAgents : null }), '加载 Agent 失败'),
  ]);
  if (seq !== openSeq) return;

  const failed = [row, scope, permission, market, agents].filter((s) => !s.ok);
  const scopeValue = scope.ok ? scope.value : {};
  const perm = permission.ok ? permission.value : { tools: [], rules: [] };
  detail = {
    id,
    name,
    scope: scopeValue,
    ...marketState(market.ok ? market.value : []),
    available: agents.ok ? agents.value.available : [],
    tenantAgents: agents.ok ? agents.value.tenantAgents : null,
    tools: perm.tools,
    // Rules other than "allow" are not edited here and go back as they came.
    otherRules: perm.rules.filter((r) => r && r.action !== 'allow'),
    enabledTools: new Set(perm.rules.filter((r) => r && r.action === 'allow').map((r) => String(r.tool))),
    canSave: failed.length === 0,
  };

  const r = row.ok ? row.value : {};
  $('admin-tenant-fullname').value = r.full_name || '';
  $('admin-tenant-shortname').value = r.short_name || '';
  $('admin-tenant-stockcode').value = r.stock_code || '';
  renderScopeTab(scope.ok ? null : scope.error);
  renderMarketTab();
  renderAgentsTab();
  if (permission.ok) permissionList.render(perm.tools.map((t) => ({ id: String(t.id), label: t.displayName || t.id, tag: t.category || '' })), detail.enabledTools);
  else permissionList.error(permission.error);

  $('admin-tenant-save-btn').disabled = !detail.canSave;
  if (!detail.canSave) detailStatus(`加载失败，无法保存：${failed.map((f) => f.error).join('；')}`, 'error', 0);
}

function isManagedByLists(key) {
  if (BUILTIN_SCOPE_KEYS.includes(key)) return true;
  if (key.startsWith('plugin.') && detail.plugins.some((p) => `plugin.${p.name}` === key)) return true;
  if (key.startsWith('mcp.') && detail.mcps.some((m) => `mcp.${m.name}` === key)) return true;
  return false;
}

function renderScopeTab(error) {
  $('admin-scope-fs-root').value = scopeText(detail.scope['fs.root']);
  $('admin-scope-outbound').value = scopeText(detail.scope['outbound.allowedTargets']);
  const custom = $('admin-scope-custom');
  if (error) {
    fill(custom, h('div', { class: 'admin-error', text: error }));
    return;
  }
  fill(custom, Object.entries(detail.scope).filter(([k]) => !isManagedByLists(k)).map(([k, v]) => scopeRow(k, scopeText(v))));
}

async function createTenantWorkspace(btn) {
  if (!detail) return;
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = false;
  });
  try {
    const res = await send(tenantPath(detail.id, '/workspace'), 'POST');
    if (!res.ok) {
      detailStatus((await errorText(res)) || '创建工作区失败', 'error');
      return;
    }
    const body = (await jsonOf(res)) || {};
    $('admin-scope-fs-root').value = String(body.path ?? '');
    detailStatus('工作区已创建 — 点击保存以应用', 'success');
  } catch (err) {
    detailStatus(err.message || '创建工作区失败', 'error');
  } finally {
    release();
  }
}

// A box that counts as checked when its name is in `set`, or when `set` is empty (an empty
// grant list makes everything visible).
const visible = (set, name) => set.size === 0 || set.has(name);

function renderMarketTab() {
  if (!detail) return;
  const counts = { plugin: detail.plugins.length, mcp: detail.mcps.length, skill: detail.skills.length };
  fill($('admin-market-tabs'),
    MARKET_TABS.map(([key, label]) => h('button', {
      type: 'button',
      class: `ui-btn ui-btn--ghost ui-btn--sm admin-tab${key === marketSubTab ? ' active' : ''}`,
      dataset: { sub: key },
      text: `${label} (${counts[key]})`,
      on: { click: () => {
        marketSubTab = key;
        renderMarketTab();
      } },
    })),
  );
  const panes = { plugin: pluginPane(), mcp: mcpPane(), skill: skillPane() };
  for (const [key, pane] of Object.entries(panes)) {
    pane.dataset.sub = key;
    pane.classList.add('admin-market-pane');
    pane.hidden = key !== marketSubTab;
  }
  fill($('admin-market-body'), Object.values(panes));
}

function selectAllState(box, d = detail) {
  const all = d.plugins.length > 0 && d.plugins.every((p) => d.enabledPlugins.has(p.name));
  const some = d.plugins.some((p) => d.enabledPlugins.has(p.name));
  box.checked = all;
  box.indeterminate = !all && some;
}

// `d` is the detail the switch was made in: it stays the target however many awaits later,
// when another tenant may be open.
async function switchTenantPlugin(d, name, on) {
  const res = on
    ? await send(tenantPath(d.id, '/plugin'), 'POST', { name })
    : await send(tenantPath(d.id, `/plugin/${encodeURIComponent(name)}`), 'DELETE');
  if (!res.ok) throw new Error((await errorText(res)) || '操作失败');
  if (on) d.enabledPlugins.add(name);
  else d.enabledPlugins.delete(name);
}

function pluginPane() {
  const d = detail;
  const pane = h('div');
  if (!detail.plugins.length) return fill(pane, h('div', { class: 'admin-empty', text: '暂无可用的插件。' }));
  const all = checkbox({ class: 'admin-select-all' }, false);
  selectAllState(all);
  const cards = detail.plugins.map((p) => {
    const card = createPluginCard(
      { name: p.name, displayName: p.displayName, description: p.description, iconUrl: api(`/plugin/${encodeURIComponent(p.name)}/icon.png`) },
      { showEnable: true, showVisibility: true, isEnabled: detail.enabledPlugins.has(p.name), isVisible: detail.vis.plugin.has(p.name), visibilityIsAll: detail.vis.plugin.size === 0 },
    );
    const box = card.querySelector('.admin-plugin-check');
    box.addEventListener('change', async () => {
      const on = box.checked;
      box.disabled = true;
      try {
        await switchTenantPlugin(d, p.name, on);
        updatePluginCardState(card, { enabled: on });
      } catch (err) {
        box.checked = !on;
        if (detail === d) window.alert(err.message || '网络错误');
      } finally {
        box.disabled = false;
        selectAllState(all, d);
      }
    });
    card.querySelector('.admin-plugin-visibility-check').addEventListener('change', (e) => changeVisibility('plugin', p.name, e.target));
    return card;
  });
  all.addEventListener('change', async () => {
    const on = all.checked;
    all.disabled = true;
    const failed = [];
    // One after another: the service applies each to the tenant's scope in turn. Once another
    // tenant is open (or the panel was reset) the rest are not sent.
    for (const p of d.plugins) {
      if (detail !== d) break;
      if (d.enabledPlugins.has(p.name) === on) continue;
      try {
        await switchTenantPlugin(d, p.name, on);
      } catch {
        failed.push(p.name);
      }
    }
    for (const card of cards) updatePluginCardState(card, { enabled: d.enabledPlugins.has(card.dataset.plugin) });
    all.disabled = false;
    selectAllState(all, d);
    if (detail !== d) return;
    if (failed.length) window.alert(`${on ? '以下插件启用失败：' : '以下插件停用失败：'}${failed.join(', ')}`);
  });
  return fill(pane,
    h('label', { class: 'admin-select-all-row' }, all, ' 全选', h('span', { class: 'admin-count', text: `${detail.plugins.length} 个市场插件` })),
    h('div', { class: 'appstore-card-grid' }, cards),
  );
}

function simpleCard(item, iconName, enabled, controls) {
  return h('div', { class: 'ui-card appstore-card admin-market-card', dataset: { plugin: item.name, key: item.name } },
    h('div', { class: 'appstore-card-icon-wrap' }, icon(iconName, 'appstore-card-icon-default')),
    h('div', { class: 'appstore-card-name', text: item.displayName }),
    item.description ? h('div', { class: 'appstore-card-desc', text: item.description }) : null,
    h('div', { class: 'appstore-card-footer' },
      h('span', { class: `appstore-card-badge ${enabled ? 'appstore-badge-installed' : 'appstore-badge-available'}`, text: enabled ? '已启用' : '未启用' }),
      h('div', { class: 'admin-plugin-controls' }, controls),
    ),
  );
}

function visibilityBox(type, name, title) {
  const box = checkbox({ class: 'admin-plugin-visibility-check', dataset: { plugin: name } }, visible(detail.vis[type], name));
  box.addEventListener('change', () => changeVisibility(type, name, box));
  return h('label', { class: 'admin-plugin-label', title }, box, ' 市场可见');
}

function mcpPane() {
  const pane = h('div');
  if (!detail.mcps.length) return fill(pane, h('div', { class: 'admin-empty', text: '暂无可用 MCP。' }));
  return fill(pane, h('div', { class: 'appstore-card-grid' }, detail.mcps.map((m) => {
    const enabled = m.enabled !== false;
    const btn = h('button', { type: 'button', class: `ui-btn ui-btn--sm ${enabled ? 'ui-btn--secondary' : 'ui-btn--primary'} admin-mcp-toggle`, text: enabled ? '禁用' : '启用' });
    btn.addEventListener('click', () => switchTenantMcp(m.name, !enabled, btn));
    return simpleCard(m, 'ri-plug-2-line', enabled, [btn, visibilityBox('mcp', m.name, '对此租户在市场可见')]);
  })));
}

function skillPane() {
  const pane = h('div');
  if (!detail.skills.length) return fill(pane, h('div', { class: 'admin-empty', text: '暂无可用技能。' }));
  return fill(pane, h('div', { class: 'appstore-card-grid' }, detail.skills.map((s) => {
    const granted = detail.grantedSkills.has(s.name);
    const box = checkbox({ class: 'admin-skill-check', dataset: { plugin: s.name } }, granted);
    box.addEventListener('change', () => changeSkillGrant(s.name, box));
    return simpleCard(s, 'ri-lightbulb-line', granted, [h('label', { class: 'admin-plugin-label' }, box, ' 启用'), visibilityBox('skill', s.name, '可见性')]);
  })));
}

function grantList(vis) {
  return [
    ...[...vis.plugin].map((name) => ({ type: 'plugin', name })),
    ...[...vis.skill].map((name) => ({ type: 'skill', name })),
    ...[...vis.mcp].map((name) => ({ type: 'mcp', name })),
  ];
}

// Sends the whole grant list with `name` added to or removed from its type's set. A refused
// change puts the box back and says so.
async function putGrants(type, name, on, box) {
  const next = { plugin: new Set(detail.vis.plugin), skill: new Set(detail.vis.skill), mcp: new Set(detail.vis.mcp) };
  if (on) next[type].add(name);
  else next[type].delete(name);
  const id = detail.id;
  try {
    const res = await send(tenantPath(id, '/marketplace'), 'PUT', { grants: grantList(next) });
    if (!res.ok) throw new Error((await errorText(res)) || '操作失败');
  } catch (err) {
    console.error('[admin] marketplace visibility failed:', err);
    if (box) box.checked = !box.checked;
    detailStatus(err.message || '操作失败', 'error');
    return false;
  }
  if (!detail || detail.id !== id) return false;
  detail.vis = next;
  return true;
}

async function changeVisibility(type, name, box) {
  const shownAll = detail.vis[type].size === 0;
  // With an empty set every box shows checked: unticking one means "all but this one".
  if (shownAll && !box.checked) {
    const all = (type === 'plugin' ? detail.plugins : type === 'mcp' ? detail.mcps : detail.skills).map((i) => i.name);
    detail.vis[type] = new Set(all);
  }
  if (await putGrants(type, name, box.checked, box)) renderMarketTab();
}

async function readMarketplace() {
  const res = await fetchWithAuth(tenantPath(detail.id, '/marketplace'));
  if (!res.ok) throw new Error((await errorText(res)) || '加载市场失败');
  const body = (await jsonOf(res)) || {};
  return marketState(Array.isArray(body.items) ? body.items : []);
}

async function changeSkillGrant(name, box) {
  if (!(await putGrants('skill', name, box.checked, box))) return;
  try {
    const fresh = await readMarketplace();
    detail.grantedSkills = fresh.grantedSkills;
  } catch (err) {
    console.error('[admin] marketplace read failed:', err);
  }
  renderMarketTab();
}

async function switchTenantMcp(name, on, btn) {
  btn.disabled = true;
  try {
    // The service switches MCP servers through the member-level marketplace route, which
    // names no tenant.
    const res = await send(api(`/marketplace/mcp/${encodeURIComponent(name)}/${on ? 'enable' : 'disable'}`), 'POST');
    if (!res.ok) throw new Error((await errorText(res)) || `${on ? '启用' : '禁用'}失败`);
  } catch (err) {
    window.alert(err.message || `${on ? '启用' : '禁用'}失败`);
    btn.disabled = false;
    return;
  }
  try {
    detail.mcps = (await readMarketplace()).mcps;
  } catch (err) {
    console.error('[admin] marketplace read failed:', err);
  }
  renderMarketTab();
}

function renderAgentsTab() {
  const body = $('admin-agents-body');
  if (!detail.available.length) {
    fill(body, h('div', { class: 'admin-empty', text: '暂无可用的系统 Agent。' }));
    return;
  }
  const unrestricted = detail.tenantAgents === null;
  const any = checkbox({ id: 'admin-agents-any', class: 'admin-agents-any' }, unrestricted);
  const boxes = detail.available.map((a) => {
    const box = checkbox({ class: 'admin-agent-check', dataset: { agent: String(a.name) } }, unrestricted || detail.tenantAgents.includes(a.name));
    box.disabled = unrestricted;
    return [box, h('label', { class: 'admin-agent-row' }, box, h('span', { class: 'admin-agent-name', text: String(a.name ?? '') }), a.native ? h('span', { class: 'appstore-builtin-badge', text: '内置' }) : null, a.description ? h('span', { class: 'admin-agent-desc', text: a.description }) : null)];
  });
  any.addEventListener('change', () => {
    for (const [box] of boxes) {
      if (any.checked) box.checked = true;
      box.disabled = any.checked;
    }
  });
  fill(body, h('label', { class: 'admin-agent-row admin-agents-any-row' }, any, ' 不限制（租户可使用所有系统 Agent）'), boxes.map(([, row]) => row));
}

function collectAgents() {
  const any = $('admin-agents-any');
  if (!any) return detail.tenantAgents;
  if (any.checked) return null;
  return [...document.querySelectorAll('#admin-agents-body .admin-agent-check')].filter((b) => b.checked).map((b) => b.dataset.agent);
}

// A typed value: JSON when it parses, else the text itself.
function typedValue(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

function collectScope() {
  const scope = {};
  for (const p of detail.plugins) {
    if (!detail.enabledPlugins.has(p.name)) continue;
    const key = `plugin.${p.name}`;
    // A richer value than "*" is the tenant's own setting of that plug-in: it stays.
    scope[key] = present(detail.scope[key]) ? detail.scope[key] : '*';
  }
  for (const m of detail.mcps) {
    const key = `mcp.${m.name}`;
    if (present(detail.scope[key])) scope[key] = detail.scope[key];
  }
  for (const [key, id] of [['fs.root', 'admin-scope-fs-root'], ['outbound.allowedTargets', 'admin-scope-outbound']]) {
    const text = $(id).value.trim();
    if (text) scope[key] = typedValue(text);
  }
  for (const row of document.querySelectorAll('#admin-scope-custom .admin-scope-row')) {
    const key = row.querySelector('.admin-scope-key').value.trim();
    if (!key) continue;
    const text = row.querySelector('.admin-scope-value').value.trim();
    scope[key] = text === '' ? '' : typedValue(text);
  }
  return scope;
}

function collectGrants() {
  const checked = (sub) => [...document.querySelectorAll(`#admin-market-body .admin-market-pane[data-sub="${sub}"] .admin-plugin-visibility-check`)].filter((b) => b.checked).map((b) => ({ type: sub, name: b.dataset.plugin }));
  return [...checked('plugin'), ...checked('mcp'), ...checked('skill')];
}

const nullable = (id) => $(id).value.trim() || null;

async function saveDetail() {
  if (!detail || !detail.canSave) return;
  const btn = $('admin-tenant-save-btn');
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = !(detail && detail.canSave);
  });
  const id = detail.id;
  const grants = collectGrants();
  const profile = { full_name: nullable('admin-tenant-fullname'), short_name: nullable('admin-tenant-shortname'), stock_code: nullable('admin-tenant-stockcode') };
  const config = {
    scope: collectScope(),
    permission: [...[...detail.enabledTools].map((tool) => ({ tool, action: 'allow' })), ...detail.otherRules],
    agents: collectAgents(),
  };
  const steps = [
    [send(tenantPath(id), 'PUT', profile), '公司信息保存失败'],
    [send(tenantPath(id, '/config'), 'PATCH', config), '保存失败'],
    [send(tenantPath(id, '/marketplace'), 'PUT', { grants }), 'marketplace 保存失败'],
  ];
  const answers = await Promise.allSettled(steps.map(([p]) => p));
  try {
    for (const [i, a] of answers.entries()) {
      if (a.status === 'rejected') throw new Error(a.reason?.message || steps[i][1]);
      if (!a.value.ok) throw new Error((await errorText(a.value)) || steps[i][1]);
    }
    if (detail && detail.id === id) {
      detail.vis = { plugin: new Set(), skill: new Set(), mcp: new Set() };
      for (const g of grants) detail.vis[g.type].add(g.name);
    }
    detailStatus('已保存', 'success');
  } catch (err) {
    detailStatus(err.message, 'error');
  } finally {
    release();
  }
}

// ---- window --------------------------------------------------------------------------

// Logout: nothing of this account's administration stays in the window, hidden or not.
function resetAdminPanel() {
  resetArmed = false;
  detail = null;
  openSeq += 1;
  marketSubTab = 'plugin';
  const w = win();
  if (!w || !permissionList) return;
  $('admin-tenant-list')?.replaceChildren();
  clearDetailView('', false);
  winResetView(w, 'sa-admin');
}

let resetArmed = false;

function loadAdminPanel() {
  if (!resetArmed) {
    resetArmed = true;
    onSignInEnd(resetAdminPanel);
  }
  buildViews();
  winResetView(win(), 'sa-admin');
  return loadTenantList();
}

function initUserMgmt() {
  if (initialised) return;
  initialised = true;
  Desktop.registerWindow({
    id: WIN_ID,
    title: '用户管理',
    dockIcon: 'ri-shield-user-line',
    dockClass: 'dock-user-mgmt',
    onOpen: () => (getAuth().isSuperAdmin() ? loadAdminPanel() : loadUsersApp()),
  });
}

export { initUserMgmt, loadAdminPanel, parseAmount };
