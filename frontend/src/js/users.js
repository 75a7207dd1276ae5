// Member management of a tenant administrator, in the administration window: the company
// card, the member list with its selection for batch changes, creating and removing members,
// password resets, and a member's detail (channel bindings, scope, marketplace whitelist with
// credential pushes, agents, tools, personal mail and contact card).
//
// What a member may be given is bounded by the tenant; the service checks that bound itself.
// A detail or batch write never starts from a profile that failed to load (it would wipe the
// member's settings), and a save keeps what the form does not edit.

import { fetchWithAuth, getApiUrl, getAuth, onSignInEnd, releaseAtSignInEnd } from './os-core.js';
import { winPushView, winPopView } from './desktop.js';
import { createModal } from './ui-kit/modal.js';
import { h, fill, icon, checkbox, showStatus, errorText, jsonOf, send, field, backButton as back, scopeText, scopeRow } from './admin-dom.js';
import { createTransferList } from './admin-transfer.js';
import { initOrganizations, isOrgMode, reloadOrganizations, resetOrganizations } from './organizations.js';

const WIN_ID = 'win-user-mgmt';
const MANAGED_SCOPE_KEYS = ['fs.root', 'outbound.allowedTargets'];
const STATUS_MS = 2000;
const MARKET_TYPES = [
  ['plugin', 'plugins', '插件'],
  ['mcp', 'mcps', 'MCP'],
  ['skill', 'skills', '技能'],
];
const CONTACT_FIELDS = [
  ['display_name', '显示名称'],
  ['phone', '电话'],
  ['email', '邮箱'],
  ['company', '公司'],
  ['title', '职位'],
];
const CHANNELS = ['email', 'wecom', 'web'];
// Batch item states, stepped by a click: mixed → on → off → mixed.
const NEXT_STATE = { mixed: 'on', on: 'off', off: 'mixed' };
const STATE_ICON = { on: '✓', off: '✗', mixed: '—' };

let viewsBuilt = false;
let loadSeq = 0;
// Data of the members view, replaced at each load.
const data = { members: [], items: [], agents: [], tools: [], boundary: new Set() };
const selection = new Set();
// The open member detail; `seq` drops answers meant for a member no longer open.
let current = null;
let detailSeq = 0;
let toolList = null;

const win = () => document.getElementById(WIN_ID);
const view = (name) => win()?.querySelector(`.win-view[data-view="${name}"]`);
const $ = (id) => document.getElementById(id);
const api = (path) => getApiUrl() + path;
const userPath = (id, rest = '') => api(`/admin/users/${encodeURIComponent(id)}${rest}`);

const membersStatus = (text, state = 'success') => showStatus($('win-users-status'), text, state, STATUS_MS);
const detailStatus = (text, state = 'success', ms = STATUS_MS) => showStatus($('win-users-member-detail-status'), text, state, ms);

const input = (id, placeholder = '', type = 'text') => h('input', { id, class: 'ui-input', type, placeholder });
const button = (text, cls = 'ui-btn--ghost', props = {}) => h('button', { type: 'button', class: `ui-btn ui-btn--sm ${cls}`, text, ...props });
const iconButton = (name, title, props = {}) => h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', title, ...props }, icon(name));

function tabs(id, list, onSelect) {
  return h('div', { class: 'admin-tabs', id }, list.map(([key, label]) => h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm admin-tab', dataset: { tab: key }, text: label, on: { click: () => onSelect(key) } })));
}

function selectTab(viewName, key) {
  const v = view(viewName);
  for (const b of v.querySelectorAll(':scope > .admin-tabs .admin-tab')) b.classList.toggle('active', b.dataset.tab === key);
  for (const p of v.querySelectorAll(':scope > .admin-tab-panes > .admin-tab-pane')) p.classList.toggle('active', p.dataset.pane === key);
}

// ---- views ---------------------------------------------------------------------------

function buildViews() {
  if (viewsBuilt) return;
  viewsBuilt = true;
  const all = checkbox({ id: 'win-users-select-all' }, false);
  const batchBtn = iconButton('ri-list-settings-line', '批量配置', { id: 'win-users-batch-btn', disabled: true });
  const addBtn = iconButton('ri-user-add-line', '添加成员', { id: 'win-users-add-btn' });
  const orgBtn = iconButton('ri-organization-chart', '组织管理', { id: 'win-users-org-btn' });
  fill(view('members-list'),
    h('div', { class: 'win-view-header' }, back('win-users-list-back', '返回'), h('span', { id: 'win-users-title', class: 'win-view-title', text: '成员管理' }), h('span', { class: 'admin-spacer' }), orgBtn, batchBtn, addBtn),
    h('div', { id: 'win-users-company-card', class: 'ui-card admin-company-card', hidden: true }),
    h('label', { id: 'win-users-select-all-row', class: 'admin-select-all-row' }, all, ' 成员列表'),
    h('div', { id: 'win-users-status', class: 'ui-status' }),
    h('div', { id: 'win-users-list', class: 'admin-member-list' }),
    h('div', { id: 'win-users-org-area', class: 'admin-org-area', hidden: true }),
  );
  all.addEventListener('change', () => {
    selection.clear();
    if (all.checked) for (const m of data.members) if (manageable(m)) selection.add(m.id);
    syncSelection();
  });
  batchBtn.addEventListener('click', openBatch);
  addBtn.addEventListener('click', openCreate);
  initOrganizations({ win, button: orgBtn, area: $('win-users-org-area'), hide: [$('win-users-list'), $('win-users-select-all-row'), batchBtn, addBtn] });

  const createBack = back('win-users-create-back', '成员');
  const cancel = button('取消');
  const submit = button('创建并配置 →', 'ui-btn--primary', { id: 'win-users-create-btn' });
  fill(view('member-create'),
    h('div', { class: 'win-view-header' }, createBack, h('span', { class: 'win-view-title', text: '添加新成员' })),
    h('div', { class: 'admin-form' },
      field('用户名', input('win-users-new-username', '输入用户名')),
      field('密码', input('win-users-new-password', '输入密码', 'password')),
      h('div', { id: 'win-users-create-status', class: 'ui-status' }),
      h('div', { class: 'admin-form-actions' }, cancel, submit),
    ),
  );
  for (const b of [createBack, cancel]) b.addEventListener('click', () => winPopView(win()));
  submit.addEventListener('click', submitCreate);

  buildDetail();
  buildBatch();
}

// ---- members view --------------------------------------------------------------------

async function getJson(url) {
  const res = await fetchWithAuth(url);
  return { ok: res.ok, body: res.ok ? await jsonOf(res) : null };
}

async function loadMembersView() {
  const seq = ++loadSeq;
  const list = $('win-users-list');
  renderSeq += 1;
  fill(list, h('div', { class: 'admin-loading', text: '加载中...' }));
  selection.clear();
  syncSelection();
  loadCompanyCard();
  const settle = (p) => p.catch(() => ({ ok: false, body: null }));
  const [members, market, agents, setup] = await Promise.all([
    settle(getJson(api('/admin/members'))),
    settle(getJson(api('/marketplace'))),
    settle(getJson(api('/setup/agents'))),
    settle(getJson(api('/setup'))),
  ]);
  if (seq !== loadSeq) return;
  if (!members.ok) {
    data.members = [];
    fill(list, h('div', { class: 'admin-error', text: 'Failed to load members' }));
    return;
  }
  data.members = (Array.isArray(members.body && members.body.members) ? members.body.members : []).map((m) => ({ ...m, id: String(m.id), bindings: [] }));
  data.items = market.ok ? (Array.isArray(market.body) ? market.body : Array.isArray(market.body && market.body.items) ? market.body.items : []) : [];
  if (agents.ok) data.agents = (Array.isArray(agents.body && agents.body.agents) ? agents.body.agents : []).filter((a) => a && a.mode !== 'primary');
  if (setup.ok) {
    data.tools = Array.isArray(setup.body && setup.body.tools) ? setup.body.tools : [];
    const rules = Array.isArray(setup.body && setup.body.tenantPermission) ? setup.body.tenantPermission : [];
    data.boundary = new Set(rules.filter((r) => r && r.action === 'allow').map((r) => String(r.tool)));
  }
  await loadAllBindings(data.members);
  if (seq !== loadSeq) return;
  renderMembers();
}

async function loadBindings(id) {
  try {
    const { ok, body } = await getJson(userPath(id, '/channel-binding'));
    return ok && Array.isArray(body && body.bindings) ? body.bindings : [];
  } catch {
    return [];
  }
}

// One request per member, all in flight together. Starting a request costs the page a few
// milliseconds once hundreds are under way, so they are started for a few milliseconds at a
// time with the page free between, never a fixed number per task.
const START_MS = 6;
async function loadAllBindings(members) {
  const pending = [];
  let i = 0;
  while (i < members.length) {
    const t0 = performance.now();
    do {
      const m = members[i++];
      pending.push(loadBindings(m.id).then((b) => {
        m.bindings = b;
      }));
    } while (i < members.length && performance.now() - t0 < START_MS);
    if (i < members.length) await new Promise((r) => setTimeout(r, 0));
  }
  await Promise.all(pending);
}

const ROLE_RANK = { user: 0, admin: 1, 'super-admin': 2 };
const rankOf = (role) => ROLE_RANK[role] || 0;

// The administrator manages the members whose role is not above his, never himself (the
// backend refuses the rest): other rows offer no action and take no part in a batch.
function manageable(m) {
  const me = getAuth().getUser();
  return !!me && String(me.id) !== m.id && rankOf(m.role) <= rankOf(me.role);
}

// A row takes the selection as it stands when it is built: a select-all while later rows are
// still being added reaches them too.
function memberRow(m) {
  const on = selection.has(m.id);
  const box = checkbox({ class: 'admin-member-check', dataset: { id: m.id } }, on);
  const managed = manageable(m);
  box.disabled = !managed;
  box.addEventListener('change', () => {
    if (box.checked) selection.add(m.id);
    else selection.delete(m.id);
    syncSelection();
  });
  const actions = managed
    ? [
        button('配置', 'ui-btn--ghost', { on: { click: () => openDetail(m) } }),
        button('重置密码', 'ui-btn--ghost', { on: { click: () => resetPassword(m) } }),
        button('移除', 'ui-btn--ghost', { on: { click: () => removeMember(m) } }),
      ]
    : [];
  const row = h('div', { class: managed ? 'admin-member-row' : 'admin-member-row is-locked', dataset: { id: m.id } },
    box,
    h('span', { class: 'admin-member-name', text: String(m.username ?? '') }),
    h('span', { class: 'admin-member-role', text: String(m.role ?? '') }),
    h('span', { class: 'admin-spacer' }),
    ...actions,
  );
  if (on) row.classList.add('is-selected');
  return row;
}

// Hundreds of rows built in one task hold the page for a quarter of a second, so they are
// built and added in slices of a few milliseconds with the page free between them. A newer
// load or render stops an older one's slices.
const SLICE_MS = 8;
let renderSeq = 0;

function renderMembers() {
  const seq = ++renderSeq;
  const list = $('win-users-list');
  const members = data.members;
  if (!members.length) {
    fill(list, h('div', { class: 'admin-empty', text: '暂无成员' }));
    return;
  }
  let next = 0;
  const slice = () => {
    if (seq !== renderSeq) return;
    const first = next === 0;
    const rows = document.createDocumentFragment();
    const t0 = performance.now();
    do rows.append(memberRow(members[next++]));
    while (next < members.length && performance.now() - t0 < SLICE_MS);
    // The first slice takes the loading line's place.
    if (first) fill(list, rows);
    else list.append(rows);
    if (next < members.length) setTimeout(slice, 0);
  };
  slice();
  syncSelection();
}

// Batch mode while anything is selected: the rows' boxes show only then.
function syncSelection() {
  const list = $('win-users-list');
  const all = $('win-users-select-all');
  const n = selection.size;
  const total = data.members.filter(manageable).length;
  list?.classList.toggle('is-batch', n > 0);
  for (const row of list ? list.querySelectorAll('.admin-member-row') : []) {
    const on = selection.has(row.dataset.id);
    row.classList.toggle('is-selected', on);
    row.querySelector('.admin-member-check').checked = on;
  }
  if (all) {
    all.checked = total > 0 && n === total;
    all.indeterminate = n > 0 && n < total;
  }
  const batch = $('win-users-batch-btn');
  if (batch) batch.disabled = n < 2;
}

async function loadCompanyCard() {
  const card = $('win-users-company-card');
  const tenantID = getAuth().getUser()?.tenantID;
  if (!tenantID) {
    card.hidden = true;
    return;
  }
  const path = api(`/admin/tenants/${encodeURIComponent(tenantID)}`);
  let t;
  try {
    const { ok, body } = await getJson(path);
    if (!ok || !body) throw new Error('load');
    t = body;
  } catch {
    card.hidden = true;
    return;
  }
  const show = h('div', { class: 'admin-company-show' },
    h('span', { class: 'admin-company-label', text: '公司信息' }),
    h('span', { class: 'admin-company-name', text: t.full_name || '未设置' }),
    t.stock_code ? h('span', { class: 'admin-company-code', text: `(${t.stock_code})` }) : null,
  );
  const edit = iconButton('ri-edit-line', '编辑');
  const inputs = [['full_name', '公司全称'], ['short_name', '公司简称'], ['stock_code', '股票代码']].map(([k, label]) => [k, h('input', { class: 'ui-input', type: 'text', value: t[k] || '', dataset: { key: k } }), label]);
  const form = h('div', { class: 'admin-company-form', hidden: true }, inputs.map(([, el, label]) => field(label, el)));
  const save = button('保存', 'ui-btn--primary');
  const cancel = button('取消');
  form.append(h('div', { class: 'admin-form-actions' }, cancel, save));
  edit.addEventListener('click', () => {
    form.hidden = false;
  });
  cancel.addEventListener('click', () => {
    form.hidden = true;
  });
  save.addEventListener('click', async () => {
    const body = Object.fromEntries(inputs.map(([k, el]) => [k, el.value.trim() || null]));
    try {
      const res = await send(path, 'PUT', body);
      if (!res.ok) {
        window.alert(`保存失败: ${(await errorText(res)) || '保存失败'}`);
        return;
      }
    } catch (err) {
      window.alert(`保存失败: ${err.message}`);
      return;
    }
    loadCompanyCard();
  });
  fill(card, h('div', { class: 'admin-company-head' }, show, edit), form);
  card.hidden = false;
}

// ---- create, remove, reset -------------------------------------------------------------

function openCreate() {
  $('win-users-new-username').value = '';
  $('win-users-new-password').value = '';
  fill($('win-users-create-status'));
  winPushView(win(), 'member-create');
  $('win-users-new-username').focus();
}

async function submitCreate() {
  const status = $('win-users-create-status');
  const username = $('win-users-new-username').value.trim();
  const password = $('win-users-new-password').value;
  if (!username) return showStatus(status, '用户名不能为空', 'error', 0);
  if (!password) return showStatus(status, '密码不能为空', 'error', 0);
  const btn = $('win-users-create-btn');
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = false;
    btn.textContent = '创建并配置 →';
  });
  btn.textContent = '创建中...';
  try {
    const res = await send(api('/admin/members'), 'POST', { username, password });
    if (!res.ok) {
      showStatus(status, (await errorText(res)) || '创建失败', 'error', 0);
      return;
    }
    const member = (await jsonOf(res)) || {};
    $('win-users-new-password').value = '';
    winPopView(win());
    await loadMembersView();
    const loaded = data.members.find((m) => m.id === String(member.id));
    openDetail(loaded || { ...member, id: String(member.id), bindings: [] });
  } catch (err) {
    showStatus(status, err.message || '创建失败', 'error', 0);
  } finally {
    release();
  }
}

async function removeMember(m) {
  if (!window.confirm(`移除成员"${m.username}"？此操作将删除该用户账户。`)) return;
  try {
    const res = await send(userPath(m.id), 'DELETE');
    if (!res.ok) {
      membersStatus((await errorText(res)) || '移除失败', 'error');
      return;
    }
  } catch (err) {
    membersStatus(err.message || '移除失败', 'error');
    return;
  }
  membersStatus('成员已移除');
  loadMembersView();
}

function resetPassword(m) {
  const body = h('p', {}, '重置 ', h('b', { text: String(m.username ?? '') }), ' 的密码？');
  const cancel = button('取消');
  const confirmBtn = button('重置', 'ui-btn--danger');
  const modal = createModal({ title: '重置密码', body, footer: h('div', { class: 'admin-form-actions' }, cancel, confirmBtn), size: 'sm' });
  cancel.addEventListener('click', () => modal.close());
  confirmBtn.addEventListener('click', async () => {
    confirmBtn.disabled = true;
    confirmBtn.textContent = '重置中...';
    let answer;
    try {
      const res = await send(userPath(m.id, '/password'), 'PUT', {});
      if (!res.ok) throw new Error((await errorText(res)) || '重置失败');
      answer = (await jsonOf(res)) || {};
    } catch (err) {
      confirmBtn.disabled = false;
      confirmBtn.textContent = '重置';
      membersStatus(err.message || '重置失败', 'error');
      modal.close();
      return;
    }
    modal.close();
    // Shown once; the page keeps no copy of it.
    const password = answer.password || answer.newPassword;
    if (password) window.alert(`新密码：${password}\n请告知用户并提醒修改。`);
    else membersStatus('密码已重置');
  });
}

// ---- member detail -------------------------------------------------------------------

const DETAIL_TABS = [
  ['general', '通用'],
  ['market', '市场'],
  ['agents', 'Agents'],
  ['permission', '权限'],
];

function buildDetail() {
  const v = view('member-detail');
  const b = back('win-users-detail-back', '成员');
  const save = button('保存配置', 'ui-btn--primary', { id: 'win-users-member-save-btn' });
  const panes = DETAIL_TABS.map(([key]) => h('div', { class: 'admin-tab-pane', dataset: { pane: key }, id: `win-users-pane-${key}` }));
  fill(v,
    h('div', { class: 'win-view-header' }, b, h('span', { id: 'win-users-detail-title', class: 'win-view-title' })),
    tabs('win-users-detail-tabs', DETAIL_TABS, (key) => selectTab('member-detail', key)),
    h('div', { class: 'admin-tab-panes' }, panes),
    h('div', { class: 'admin-detail-footer' }, h('span', { id: 'win-users-member-detail-status', class: 'ui-status' }), save),
  );
  b.addEventListener('click', () => winPopView(win()));
  save.addEventListener('click', saveDetail);

  const addBinding = iconButton('ri-add-line', '添加绑定');
  const channel = h('select', { class: 'ui-input', id: 'win-users-binding-channel' }, CHANNELS.map((c) => h('option', { value: c, text: c })));
  const ext = input('win-users-binding-id', '外部ID');
  const ok = button('确认', 'ui-btn--primary');
  const no = button('取消');
  const bindForm = h('div', { id: 'win-users-binding-form', class: 'admin-inline', hidden: true }, channel, ext, ok, no);
  const ws = button('创建工作区', 'ui-btn--secondary');
  const addKey = iconButton('ri-add-line', '添加键');
  fill($('win-users-pane-general'),
    h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '渠道绑定' }), addBinding),
    h('div', { id: 'win-users-bindings' }),
    bindForm,
    h('div', { class: 'admin-section-title', text: '范围' }),
    h('p', { class: 'admin-hint', text: '此成员的资源边界，必须是租户范围的子集。' }),
    field('fs.root', h('div', { class: 'admin-inline' }, input('win-users-scope-fs-root', '例如 /data/tenant-a/user1'), ws)),
    field('outbound.allowedTargets', input('win-users-scope-outbound', 'user@example.com')),
    h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '自定义键' }), addKey),
    h('div', { id: 'win-users-scope-custom', class: 'admin-scope-custom' }),
    h('div', { id: 'win-users-mail-section' }),
    h('div', { id: 'win-users-contact-section' }),
  );
  addBinding.addEventListener('click', () => {
    bindForm.hidden = false;
    ext.value = '';
    ext.focus();
  });
  const confirmBinding = () => addChannelBinding(channel.value, ext.value, bindForm);
  ok.addEventListener('click', confirmBinding);
  no.addEventListener('click', () => {
    bindForm.hidden = true;
  });
  ext.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') confirmBinding();
    if (e.key === 'Escape') bindForm.hidden = true;
  });
  ws.addEventListener('click', () => createMemberWorkspace(ws));
  addKey.addEventListener('click', () => $('win-users-scope-custom').append(scopeRow('', '', undefined)));

  fill($('win-users-pane-market'), h('p', { class: 'admin-hint', text: '配置此成员可使用的 marketplace 插件、MCP 和技能。仅显示租户已启用的项目。' }), h('div', { id: 'win-users-market-body' }));
  fill($('win-users-pane-agents'), h('p', { class: 'admin-hint', text: '选择此成员可使用的 Agent，留空表示继承租户全部可用 Agent。' }), h('div', { id: 'win-users-agents-body' }));
  fill($('win-users-pane-permission'), h('p', { class: 'admin-hint', text: '将工具移至右侧面板以授予访问权限，仅显示管理员权限范围内的工具。' }), h('div', { id: 'win-users-permission-body' }));
  toolList = createTransferList($('win-users-permission-body'), {
    titles: ['Available', 'Enabled'],
    emptyRendered: ['All tools granted', 'No tools granted'],
    emptyMoved: ['All tools granted', 'No tools granted'],
    onChange: (id, on) => {
      if (!current) return;
      if (on) current.enabledTools.add(id);
      else current.enabledTools.delete(id);
    },
  });
}

const shownKey = (k) => !MANAGED_SCOPE_KEYS.includes(k) && k !== 'plugins' && k !== 'mcp' && !k.startsWith('plugin.');

function renderBindings() {
  const list = $('win-users-bindings');
  const bindings = current.member.bindings || [];
  if (!bindings.length) {
    fill(list, h('div', { class: 'admin-empty admin-empty--inline', text: '暂无渠道绑定' }));
    return;
  }
  fill(list, bindings.map((b) => h('div', { class: 'admin-binding-row' },
    h('span', { class: 'admin-binding-channel', text: String(b.channel ?? '') }),
    h('span', { class: 'admin-binding-id', text: String(b.externalID ?? '') }),
    iconButton('ri-delete-bin-line', '删除', { on: { click: () => deleteChannelBinding(b) } }),
  )));
}

async function refreshBindings(member) {
  member.bindings = await loadBindings(member.id);
  if (current && current.member === member) renderBindings();
}

async function addChannelBinding(channel, externalID, form) {
  const member = current.member;
  const id = externalID.trim();
  if (!id) return detailStatus('External ID is required', 'error');
  try {
    const res = await send(userPath(member.id, '/channel-binding'), 'PUT', { channel, externalID: id });
    if (!res.ok) return detailStatus((await errorText(res)) || 'Add binding failed', 'error');
  } catch (err) {
    return detailStatus(err.message || 'Add binding failed', 'error');
  }
  form.hidden = true;
  refreshBindings(member);
}

async function deleteChannelBinding(b) {
  const member = current.member;
  try {
    const res = await send(userPath(member.id, '/channel-binding'), 'DELETE', { channel: b.channel, externalID: b.externalID });
    if (!res.ok) return detailStatus((await errorText(res)) || 'Delete failed', 'error');
  } catch (err) {
    return detailStatus(err.message || 'Delete failed', 'error');
  }
  refreshBindings(member);
}

async function createMemberWorkspace(btn) {
  const member = current.member;
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = false;
  });
  try {
    const res = await send(userPath(member.id, '/workspace'), 'POST');
    if (!res.ok) return detailStatus((await errorText(res)) || 'Failed to create workspace', 'error');
    const body = (await jsonOf(res)) || {};
    if (current && current.member === member) {
      $('win-users-scope-fs-root').value = String(body.path ?? '');
      detailStatus('Workspace created — click Save to apply');
    }
  } catch (err) {
    detailStatus(err.message || 'Failed to create workspace', 'error');
  } finally {
    release();
  }
}

function normaliseProfile(body) {
  const p = body && typeof body.profile === 'object' && body.profile ? body.profile : body || {};
  const market = p.marketplace && typeof p.marketplace === 'object' ? p.marketplace : {};
  const list = (v) => (Array.isArray(v) ? v.map(String) : []);
  return {
    scope: p.scope && typeof p.scope === 'object' && !Array.isArray(p.scope) ? p.scope : {},
    marketplace: { plugins: list(market.plugins), mcps: list(market.mcps), skills: list(market.skills) },
    agents: list(p.agents),
    permission: Array.isArray(p.permission) ? p.permission.filter((r) => r && typeof r === 'object') : [],
    skills: list(p.skills),
  };
}

async function loadProfile(id) {
  const res = await fetchWithAuth(userPath(id, '/profile'));
  if (!res.ok) throw new Error((await errorText(res)) || `HTTP ${res.status}`);
  return normaliseProfile(await jsonOf(res));
}

async function openDetail(member) {
  const seq = ++detailSeq;
  current = { member, seq, profile: null, enabledTools: new Set(), credentials: new Map() };
  $('win-users-detail-title').textContent = String(member.username ?? '');
  selectTab('member-detail', 'general');
  winPushView(win(), 'member-detail');
  const save = $('win-users-member-save-btn');
  save.disabled = true;
  fill($('win-users-member-detail-status'));
  $('win-users-binding-form').hidden = true;
  renderBindings();
  for (const id of ['win-users-scope-fs-root', 'win-users-scope-outbound']) $(id).value = '';
  fill($('win-users-scope-custom'));
  fill($('win-users-market-body'), h('div', { class: 'admin-loading', text: '加载中...' }));
  fill($('win-users-agents-body'));
  toolList.loading('加载中...');
  // Nothing of the member shown before stays while this one's answers are on their way.
  fill($('win-users-contact-section'), h('div', { class: 'admin-loading', text: '加载中...' }));
  loadMail(member, seq);
  loadContact(member, seq);

  // The credential keys do not depend on the profile: both are read side by side.
  const credentials = loadCredentials(marketItems());
  let profile = null;
  let failure = null;
  try {
    profile = await loadProfile(member.id);
  } catch (err) {
    failure = err.message;
  }
  if (seq !== detailSeq) return;
  current.profile = profile;
  const shown = profile || normaliseProfile({});
  renderScope(shown.scope);
  await renderMarket(shown, seq, await credentials);
  if (seq !== detailSeq) return;
  renderAgents(shown.agents);
  current.enabledTools = new Set(shown.permission.filter((r) => r.action === 'allow').map((r) => String(r.tool)));
  const tools = data.tools.filter((t) => data.boundary.size === 0 || data.boundary.has(String(t.id)));
  toolList.render(tools.map((t) => ({ id: String(t.id), label: t.displayName || t.id, tag: t.category || '' })), current.enabledTools);
  if (failure) {
    detailStatus(`加载配置失败，无法保存：${failure}`, 'error', 0);
    return;
  }
  fill($('win-users-member-detail-status'));
  save.disabled = false;
}

function renderScope(scope) {
  current.scopeShown = {};
  for (const [key, id] of [['fs.root', 'win-users-scope-fs-root'], ['outbound.allowedTargets', 'win-users-scope-outbound']]) {
    $(id).value = scopeText(scope[key]);
    current.scopeShown[key] = { text: scopeText(scope[key]), value: scope[key] };
  }
  fill($('win-users-scope-custom'), Object.entries(scope).filter(([k]) => shownKey(k)).map(([k, v]) => scopeRow(k, scopeText(v), v)));
}

// The credential sets an administrator may push, per item: each key with the value its row
// starts from. Plug-in sets start from the administrator's own values. MCP sets start empty:
// the service answers their stored values masked, and a pushed mask would replace the
// member's real credential with it.
async function loadCredentials(items) {
  const sets = new Map();
  await Promise.all(items.filter((i) => i.type === 'plugin' || i.type === 'mcp').map(async (i) => {
    const appId = `${i.type}-${i.name}`;
    try {
      const res = await fetchWithAuth(api(`/api/app-state/${encodeURIComponent(appId)}`));
      if (!res.ok) return;
      const body = (await jsonOf(res)) || {};
      const d = body.data && typeof body.data === 'object' ? body.data : {};
      const entries = Object.entries(d);
      if (!entries.length || !entries.some(([, v]) => v !== '' && v !== 0 && v !== false && v !== null && v !== undefined)) return;
      const prefill = (v) => (i.type === 'plugin' && v !== null && v !== undefined && typeof v !== 'object' ? String(v) : '');
      sets.set(appId, entries.map(([key, v]) => [key, prefill(v)]));
    } catch {
      // no fields for this item
    }
  }));
  return sets;
}

function credentialRow(memberId, appId, key, start) {
  const value = h('input', { class: 'ui-input admin-cred-input', type: 'password', autocomplete: 'new-password', placeholder: 'API Key', dataset: { key } });
  value.value = start;
  const push = button('下发', 'ui-btn--secondary admin-cred-push');
  push.addEventListener('click', async () => {
    const typed = value.value.trim();
    if (!typed) return;
    push.disabled = true;
    push.textContent = '下发中...';
    try {
      const res = await send(userPath(memberId, `/credential/${encodeURIComponent(appId)}`), 'PUT', { [key]: typed });
      if (!res.ok) throw new Error(String(res.status));
      value.value = '';
      push.textContent = '已下发';
    } catch {
      push.textContent = '重试';
      push.disabled = false;
    }
  });
  return h('div', { class: 'admin-cred-row' }, h('span', { class: 'admin-cred-key', text: key }), value, push);
}

let memberMarketSub = 'plugin';

const marketItems = () => data.items.filter((i) => i && MARKET_TYPES.some(([t]) => t === i.type));

function renderMarket(profile, seq, credentials) {
  const body = $('win-users-market-body');
  const items = marketItems();
  if (seq !== detailSeq) return;
  if (!items.length) {
    fill(body, h('div', { class: 'admin-empty', text: '暂无可用的 Marketplace 项目' }));
    return;
  }
  memberMarketSub = 'plugin';
  const subtabs = h('div', { class: 'admin-tabs admin-subtabs' });
  const panes = MARKET_TYPES.map(([type, listKey, label]) => {
    const own = items.filter((i) => i.type === type);
    const whitelist = new Set(profile.marketplace[listKey]);
    const pane = h('div', { class: 'admin-market-pane', dataset: { sub: type } });
    if (!own.length) return fill(pane, h('div', { class: 'admin-empty', text: `暂无可用${label}` }));
    const cards = own.map((item) => {
      const name = String(item.name);
      const on = whitelist.has(name);
      const badge = h('span', { class: `appstore-card-badge ${on ? 'appstore-badge-installed' : 'appstore-badge-available'}`, text: on ? '已授权' : '未授权' });
      const box = checkbox({ class: 'admin-member-market-check', dataset: { name, type } }, on);
      const iconWrap = h('div', { class: 'appstore-card-icon-wrap' });
      const fallback = () => iconWrap.replaceChildren(icon('ri-plug-2-line', 'appstore-card-icon-default'));
      if (item.iconUrl) {
        const img = h('img', { class: 'appstore-card-icon-img', alt: '', src: api(item.iconUrl) });
        img.addEventListener('error', fallback, { once: true });
        iconWrap.append(img);
      } else fallback();
      const card = h('div', { class: `ui-card appstore-card admin-member-market-card${on ? ' is-enabled' : ''}`, dataset: { key: name } },
        iconWrap,
        h('div', { class: 'appstore-card-name', text: item.displayName || name }),
        item.description ? h('div', { class: 'appstore-card-desc', text: item.description }) : null,
        h('div', { class: 'appstore-card-footer' }, badge, h('label', { class: 'admin-plugin-label' }, box, ' 启用')),
      );
      box.addEventListener('change', () => {
        card.classList.toggle('is-enabled', box.checked);
        badge.className = `appstore-card-badge ${box.checked ? 'appstore-badge-installed' : 'appstore-badge-available'}`;
        badge.textContent = box.checked ? '已授权' : '未授权';
      });
      const appId = `${type}-${name}`;
      for (const [key, start] of credentials.get(appId) || []) card.append(credentialRow(current.member.id, appId, key, start));
      return card;
    });
    const setAll = (on) => {
      for (const card of cards) {
        const box = card.querySelector('.admin-member-market-check');
        if (box.checked !== on) {
          box.checked = on;
          box.dispatchEvent(new Event('change'));
        }
      }
    };
    return fill(pane, h('div', { class: 'admin-form-actions admin-form-actions--start' }, button('全选', 'ui-btn--ghost', { on: { click: () => setAll(true) } }), button('取消全选', 'ui-btn--ghost', { on: { click: () => setAll(false) } })), h('div', { class: 'appstore-card-grid' }, cards));
  });
  const show = () => {
    for (const b of subtabs.children) b.classList.toggle('active', b.dataset.sub === memberMarketSub);
    for (const p of panes) p.hidden = p.dataset.sub !== memberMarketSub;
  };
  for (const [type, , label] of MARKET_TYPES) {
    subtabs.append(h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm admin-tab', dataset: { sub: type }, text: `${label} (${items.filter((i) => i.type === type).length})`, on: { click: () => {
      memberMarketSub = type;
      show();
    } } }));
  }
  fill(body, h('div', { class: 'admin-section-title', text: 'Marketplace 权限' }), subtabs, panes);
  show();
}

function renderAgents(agents) {
  const body = $('win-users-agents-body');
  if (!data.agents.length) {
    fill(body, h('div', { class: 'admin-empty', text: '暂无可用 Agent' }));
    return;
  }
  const have = new Set(agents);
  fill(body, data.agents.map((a) => h('label', { class: 'admin-agent-row' },
    checkbox({ class: 'admin-member-agent-check', dataset: { agent: String(a.name) } }, have.has(String(a.name))),
    h('span', { class: 'admin-agent-name', text: String(a.name ?? '') }),
    a.description ? h('span', { class: 'admin-agent-desc', text: a.description }) : null,
  )));
}

// A scope value from its field: the value it was shown from when the text is unchanged (a list
// stays a list), else the trimmed text.
function fieldValue(text, shown) {
  return shown && text === shown.text.trim() && shown.value !== undefined ? shown.value : text;
}

function collectMemberScope() {
  // Only what the form shows is sent: the keys it hides (`plugins`, `mcp` and `plugin.*`)
  // leave the member's scope at this save.
  const scope = {};
  for (const [key, id] of [['fs.root', 'win-users-scope-fs-root'], ['outbound.allowedTargets', 'win-users-scope-outbound']]) {
    const text = $(id).value.trim();
    if (text) scope[key] = fieldValue(text, current.scopeShown[key]);
  }
  for (const row of document.querySelectorAll('#win-users-scope-custom .admin-scope-row')) {
    const key = row.querySelector('.admin-scope-key').value.trim();
    if (!key) continue;
    const text = row.querySelector('.admin-scope-value').value.trim();
    const o = row.__original;
    scope[key] = o && o.key === key && o.value !== undefined && text === o.text.trim() ? o.value : text;
  }
  return scope;
}

async function saveDetail() {
  if (!current || !current.profile) return;
  const { member, profile } = current;
  const btn = $('win-users-member-save-btn');
  btn.disabled = true;
  const release = releaseAtSignInEnd(() => {
    btn.disabled = false;
  });
  const marketplace = { plugins: [], mcps: [], skills: [] };
  for (const box of document.querySelectorAll('#win-users-market-body .admin-member-market-check')) {
    if (!box.checked) continue;
    const listKey = MARKET_TYPES.find(([t]) => t === box.dataset.type)[1];
    marketplace[listKey].push(box.dataset.name);
  }
  const agents = [...document.querySelectorAll('#win-users-agents-body .admin-member-agent-check')].filter((b) => b.checked).map((b) => b.dataset.agent);
  const permission = [...[...current.enabledTools].map((tool) => ({ tool, action: 'allow' })), ...profile.permission.filter((r) => r.action !== 'allow')];
  try {
    const res = await send(userPath(member.id, '/profile'), 'PUT', { scope: collectMemberScope(), marketplace, agents, permission });
    if (!res.ok) {
      detailStatus((await errorText(res)) || '保存失败', 'error', 0);
      return;
    }
    detailStatus('已保存');
  } catch (err) {
    detailStatus(err.message || '保存失败', 'error', 0);
  } finally {
    release();
  }
}

// ---- member mail and contact card ------------------------------------------------------

const isAdmin = () => !!getAuth().isAdmin();
const mailPath = (id) => api(`/plugin/email/api/member/${encodeURIComponent(id)}/email`);
const stillOpen = (member, seq) => current && current.member === member && current.seq === seq;

// A port from its field: a whole number, else the default (an empty field, "abc" or 0 too).
function port(text, fallback) {
  const s = String(text ?? '').trim();
  const n = /^\d+$/.test(s) ? parseInt(s, 10) : 0;
  return n > 0 && n < 65536 ? n : fallback;
}

async function loadMail(member, seq) {
  const section = $('win-users-mail-section');
  if (!isAdmin()) {
    section.hidden = true;
    fill(section);
    return;
  }
  section.hidden = false;
  fill(section, h('div', { class: 'admin-section-title', text: '个人邮箱' }), h('div', { class: 'admin-loading', text: '加载中...' }));
  let account = null;
  try {
    const res = await fetchWithAuth(mailPath(member.id));
    if (res.ok) {
      const body = (await jsonOf(res)) || {};
      account = body.data && typeof body.data === 'object' ? body.data : null;
    }
  } catch {
    account = null;
  }
  if (!stillOpen(member, seq)) return;
  renderMail(member, seq, account);
}

function renderMail(member, seq, account) {
  const section = $('win-users-mail-section');
  const edit = iconButton('ri-edit-line', '编辑');
  const hp = (x) => `${(x && x.host) || '-'}:${(x && x.port) || '-'}`;
  const shown = account
    ? h('div', { class: 'admin-mail-show' },
      h('div', {}, h('b', { text: account.label || account.address || '' }), ' ', h('span', { class: `appstore-card-badge ${account.enabled === false ? 'appstore-badge-available' : 'appstore-badge-installed'}`, text: account.enabled === false ? '已禁用' : '已启用' })),
      h('div', { text: account.address || account.user || '' }),
      h('div', { text: `IMAP: ${hp(account.imap)}` }),
      h('div', { text: `SMTP: ${hp(account.smtp)}` }))
    : h('div', { class: 'admin-mail-show', text: '未配置' });
  const f = {
    label: h('input', { class: 'ui-input', type: 'text' }),
    user: h('input', { class: 'ui-input', type: 'text' }),
    pass: h('input', { class: 'ui-input', type: 'password', autocomplete: 'new-password' }),
    imapHost: h('input', { class: 'ui-input', type: 'text' }),
    imapPort: h('input', { class: 'ui-input', type: 'text' }),
    smtpHost: h('input', { class: 'ui-input', type: 'text' }),
    smtpPort: h('input', { class: 'ui-input', type: 'text' }),
  };
  const enabled = checkbox({ class: 'admin-mail-enabled' }, true);
  const cancel = button('取消');
  const save = button('保存', 'ui-btn--primary');
  const form = h('div', { class: 'admin-mail-form', hidden: true },
    field('标签', f.label), field('邮箱地址', f.user), field('密码', f.pass),
    field('IMAP 主机', f.imapHost), field('IMAP 端口', f.imapPort), field('SMTP 主机', f.smtpHost), field('SMTP 端口', f.smtpPort),
    h('label', { class: 'admin-agent-row' }, enabled, ' 启用'),
    h('div', { class: 'admin-form-actions' }, cancel, save),
  );
  edit.addEventListener('click', () => {
    const a = account || {};
    f.label.value = a.label || '';
    f.user.value = a.user || a.address || '';
    // The stored password never comes back: the field only says whether one is set.
    f.pass.value = '';
    f.pass.placeholder = a.hasPassword ? '(已设置，不填则不修改)' : '';
    f.imapHost.value = (a.imap && a.imap.host) || '';
    f.imapPort.value = String((a.imap && a.imap.port) || 993);
    f.smtpHost.value = (a.smtp && a.smtp.host) || '';
    f.smtpPort.value = String((a.smtp && a.smtp.port) || 465);
    enabled.checked = a.enabled !== false;
    form.hidden = false;
  });
  cancel.addEventListener('click', () => {
    form.hidden = true;
  });
  save.addEventListener('click', async () => {
    const body = {
      label: f.label.value.trim(),
      user: f.user.value.trim(),
      imapHost: f.imapHost.value.trim(),
      imapPort: port(f.imapPort.value, 993),
      smtpHost: f.smtpHost.value.trim(),
      smtpPort: port(f.smtpPort.value, 465),
      enabled: enabled.checked,
    };
    if (f.pass.value) body.pass = f.pass.value;
    try {
      const res = await send(mailPath(member.id), 'PUT', body);
      if (!res.ok) {
        detailStatus((await errorText(res)) || '保存失败', 'error');
        return;
      }
    } catch (err) {
      detailStatus(err.message, 'error');
      return;
    }
    f.pass.value = '';
    detailStatus('邮箱配置已保存');
    form.hidden = true;
    loadMail(member, seq);
  });
  fill(section, h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '个人邮箱' }), edit), shown, form);
}

async function loadContact(member, seq) {
  let contact = {};
  try {
    const res = await fetchWithAuth(userPath(member.id, '/contact'));
    if (res.ok) {
      const body = (await jsonOf(res)) || {};
      contact = body.contact && typeof body.contact === 'object' ? body.contact : {};
    }
  } catch {
    contact = {};
  }
  if (!stillOpen(member, seq)) return;
  renderContact(member, seq, contact);
}

function renderContact(member, seq, contact) {
  const section = $('win-users-contact-section');
  const text = (k) => (typeof contact[k] === 'string' ? contact[k] : '');
  const edit = iconButton('ri-edit-line', '编辑');
  const rows = h('div', { class: 'admin-contact-rows' }, CONTACT_FIELDS.map(([k, label]) => h('div', { class: 'admin-contact-row', dataset: { key: k } }, h('span', { class: 'admin-contact-label', text: label }), h('span', { class: 'admin-contact-value', text: text(k) || '-' }))));
  const inputs = Object.fromEntries(CONTACT_FIELDS.map(([k]) => [k, h('input', { class: 'ui-input', type: 'text', dataset: { key: k } })]));
  const cancel = button('取消');
  const save = button('保存', 'ui-btn--primary');
  const form = h('div', { class: 'admin-contact-form', hidden: true }, CONTACT_FIELDS.map(([k, label]) => field(label, inputs[k])), h('div', { class: 'admin-form-actions' }, cancel, save));
  edit.addEventListener('click', () => {
    // From the loaded fields, not from the rows: a field that holds "-" keeps it.
    for (const [k] of CONTACT_FIELDS) inputs[k].value = text(k);
    rows.hidden = true;
    form.hidden = false;
  });
  cancel.addEventListener('click', () => {
    form.hidden = true;
    rows.hidden = false;
  });
  save.addEventListener('click', async () => {
    // Every field goes: an emptied one as "", which clears it.
    const body = Object.fromEntries(CONTACT_FIELDS.map(([k]) => [k, inputs[k].value.trim()]));
    try {
      const res = await send(userPath(member.id, '/contact'), 'PUT', body);
      if (!res.ok) throw new Error((await errorText(res)) || '保存失败');
    } catch (err) {
      console.error('[contact] save failed:', err);
      if (stillOpen(member, seq)) detailStatus(err.message || '保存失败', 'error');
      return;
    }
    loadContact(member, seq);
  });
  fill(section, h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '联系人信息' }), edit), rows, form);
}

// ---- batch -----------------------------------------------------------------------------

const BATCH_TABS = [
  ['general', '通用'],
  ['market', '市场'],
  ['permission', '权限'],
  ['agent', 'Agent'],
];
let batch = null;

function buildBatch() {
  const v = view('member-batch');
  const b = back('win-users-batch-back', '成员');
  const apply = button('', 'ui-btn--primary', { id: 'win-users-batch-apply' });
  const panes = BATCH_TABS.map(([key]) => h('div', { class: 'admin-tab-pane', dataset: { pane: key }, id: `win-users-batch-${key}` }));
  fill(v,
    h('div', { class: 'win-view-header' }, b, h('span', { class: 'win-view-title', text: '批量配置' }), h('span', { id: 'win-users-batch-count', class: 'admin-hint' })),
    tabs('win-users-batch-tabs', BATCH_TABS, (key) => {
      selectTab('member-batch', key);
      $('win-users-batch-hint').hidden = key !== 'agent';
    }),
    h('p', { id: 'win-users-batch-hint', class: 'admin-hint', hidden: true }, 'Items marked ', h('b', { text: '—' }), ' 表示未更改。点击切换：', h('b', { text: '授权 ✓' }), ' → ', h('b', { text: '撤销 ✗' }), ' → 不变。'),
    h('div', { class: 'admin-tab-panes' }, panes),
    h('div', { class: 'admin-detail-footer' }, h('span', { id: 'win-users-batch-status', class: 'ui-status' }), apply),
  );
  b.addEventListener('click', () => winPopView(win()));
  apply.addEventListener('click', applyBatch);
}

function batchItem(label, tag, state) {
  const entry = { initial: state, state };
  const mark = h('span', { class: 'admin-batch-state', text: STATE_ICON[state] });
  const el = h('button', { type: 'button', class: 'admin-batch-item', dataset: { state } }, mark, h('span', { text: label }), tag ? h('span', { class: 'admin-transfer-tag', text: tag }) : null);
  el.addEventListener('click', () => {
    entry.state = NEXT_STATE[entry.state];
    el.dataset.state = entry.state;
    mark.textContent = STATE_ICON[entry.state];
  });
  entry.el = el;
  return entry;
}

function stateOf(count, total) {
  return count === 0 ? 'off' : count === total ? 'on' : 'mixed';
}

async function openBatch() {
  if (selection.size < 2) return;
  const members = data.members.filter((m) => selection.has(m.id));
  const seq = ++detailSeq;
  batch = { members, seq, profiles: new Map(), tools: new Map(), agents: new Map() };
  const n = members.length;
  $('win-users-batch-count').textContent = `已选 ${n} 人`;
  $('win-users-batch-apply').textContent = `应用到 ${n} 个成员`;
  $('win-users-batch-apply').disabled = false;
  fill($('win-users-batch-status'));
  for (const [key] of BATCH_TABS) fill($(`win-users-batch-${key}`), h('div', { class: 'admin-loading', text: '加载中...' }));
  selectTab('member-batch', 'general');
  $('win-users-batch-hint').hidden = true;
  winPushView(win(), 'member-batch');

  await Promise.all(members.map(async (m) => {
    try {
      batch.profiles.set(m.id, await loadProfile(m.id));
    } catch {
      // A profile that did not load is never written: the member counts as not updated.
    }
  }));
  if (seq !== detailSeq) return;
  const loaded = [...batch.profiles.values()];
  const total = loaded.length;
  fill($('win-users-batch-general'),
    field('fs.root', h('input', { id: 'win-users-batch-fs-root', class: 'ui-input', type: 'text', placeholder: '留空不修改' })),
    field('outbound.allowedTargets', h('input', { id: 'win-users-batch-outbound', class: 'ui-input', type: 'text', placeholder: '留空不修改' })),
  );
  fill($('win-users-batch-market'));
  const tools = data.tools.filter((t) => data.boundary.size === 0 || data.boundary.has(String(t.id)));
  const hasTool = (p, id) => p.permission.some((r) => String(r.tool) === id && r.action === 'allow');
  for (const t of tools) {
    const id = String(t.id);
    batch.tools.set(id, batchItem(t.displayName || id, t.category || '', stateOf(loaded.filter((p) => hasTool(p, id)).length, total)));
  }
  fill($('win-users-batch-permission'), tools.length ? [...batch.tools.values()].map((e) => e.el) : h('div', { class: 'admin-empty', text: '暂无工具' }));
  for (const a of data.agents) {
    const name = String(a.name);
    batch.agents.set(name, batchItem(name, '', stateOf(loaded.filter((p) => p.agents.includes(name)).length, total)));
  }
  fill($('win-users-batch-agent'), data.agents.length ? [...batch.agents.values()].map((e) => e.el) : h('div', { class: 'admin-empty', text: '暂无可用 Agent' }));
}

// What one member's profile becomes: only the items moved from their first state change it.
function batchProfile(profile, fsRoot, outbound) {
  const scope = { ...profile.scope };
  if (fsRoot) scope['fs.root'] = fsRoot;
  if (outbound) scope['outbound.allowedTargets'] = outbound;
  let agents = [...profile.agents];
  let permission = profile.permission.map((r) => ({ ...r }));
  for (const [name, e] of batch.agents) {
    if (e.state === e.initial || e.state === 'mixed') continue;
    agents = agents.filter((a) => a !== name);
    if (e.state === 'on') agents.push(name);
  }
  for (const [tool, e] of batch.tools) {
    if (e.state === e.initial || e.state === 'mixed') continue;
    const isAllow = (r) => String(r.tool) === tool && r.action === 'allow';
    if (e.state === 'off') {
      permission = permission.filter((r) => !isAllow(r));
    } else {
      // Exactly one allow rule: a duplicate goes, a missing one comes; deny rules stay.
      const first = permission.findIndex(isAllow);
      permission = permission.filter((r, i) => !isAllow(r) || i === first);
      if (first < 0) permission.push({ tool, action: 'allow' });
    }
  }
  return { scope, skills: profile.skills, agents, permission };
}

async function applyBatch() {
  if (!batch) return;
  const btn = $('win-users-batch-apply');
  const status = $('win-users-batch-status');
  btn.disabled = true;
  showStatus(status, '保存中...', null, 0);
  const fsRoot = $('win-users-batch-fs-root')?.value.trim() || '';
  const outbound = $('win-users-batch-outbound')?.value.trim() || '';
  const results = await Promise.all(batch.members.map(async (m) => {
    const profile = batch.profiles.get(m.id);
    if (!profile) return false;
    try {
      const res = await send(userPath(m.id, '/profile'), 'PUT', batchProfile(profile, fsRoot, outbound));
      return res.ok;
    } catch {
      return false;
    }
  }));
  const ok = results.filter(Boolean).length;
  const n = batch.members.length;
  showStatus(status, `已更新 ${ok}/${n} 位成员`, ok === n ? 'success' : 'error', 0);
  btn.disabled = false;
  const seq = batch.seq;
  setTimeout(() => {
    if (!batch || batch.seq !== seq) return;
    fill(status);
    if (view('member-batch').classList.contains('active')) winPopView(win());
    loadMembersView();
  }, 1200);
}

// ---- window ----------------------------------------------------------------------------

// Logout: nothing of this tenant's members stays in the window, hidden or not, and the next
// member finds it on its members list.
function resetUsersApp() {
  resetArmed = false;
  loadSeq += 1;
  detailSeq += 1;
  renderSeq += 1;
  data.members = [];
  data.items = [];
  data.agents = [];
  data.tools = [];
  data.boundary = new Set();
  selection.clear();
  current = null;
  toolList = null;
  batch = null;
  memberMarketSub = 'plugin';
  resetOrganizations();
  const w = win();
  if (!w) return;
  $('win-users-list')?.replaceChildren();
  const card = $('win-users-company-card');
  if (card) {
    card.replaceChildren();
    card.hidden = true;
  }
  for (const v of w.querySelectorAll('.win-body > .win-view')) v.classList.toggle('active', v.dataset.view === 'members-list');
  syncSelection();
}

let resetArmed = false;

function loadUsersApp() {
  if (!resetArmed) {
    resetArmed = true;
    onSignInEnd(resetUsersApp);
  }
  buildViews();
  const w = win();
  if (!w) return undefined;
  // Straight to the members view, outside the view stack: it is this window's root.
  for (const v of w.querySelectorAll('.win-body > .win-view')) v.classList.toggle('active', v.dataset.view === 'members-list');
  $('win-users-list-back').hidden = true;
  $('win-users-title').textContent = '成员管理';
  if (isOrgMode()) {
    reloadOrganizations();
    return undefined;
  }
  return loadMembersView();
}

export { loadUsersApp };
