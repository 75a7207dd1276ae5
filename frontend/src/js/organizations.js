// The tenant's organisations inside the member management: a mode of the members view with
// the list, the form, the cascade-confirmed delete, an organisation's members and an in-window
// picker to add one. Organisation entries may be contacts without a member account: those are
// removed by their contact id.

import { fetchWithAuth, getApiUrl } from './os-core.js';
import { createModal } from './ui-kit/modal.js';
import { h, fill, icon, errorText, jsonOf, send } from './admin-dom.js';

const ORGS = '/plugin/contact/api/organizations';

let orgMode = false;
let ui = null;
// The organisation whose detail is shown, and the one the form edits (null: a new one).
let openOrg = null;
let editing = null;

const api = (path) => getApiUrl() + path;
const orgPath = (id, rest = '') => api(`${ORGS}/${encodeURIComponent(id)}${rest}`);
const initial = (name) => (String(name ?? '').trim() ? Array.from(String(name).trim())[0] : '?');

// Runs a request; an answer that is not OK counts as a failure with its text.
async function attempt(request) {
  try {
    const res = await request();
    if (!res.ok) return { ok: false, error: (await errorText(res)) || '未知错误' };
    return { ok: true, body: await jsonOf(res) };
  } catch (err) {
    return { ok: false, error: err.message || '未知错误' };
  }
}

function isOrgMode() {
  return orgMode;
}

function setMode(on) {
  orgMode = on;
  ui.area.hidden = !on;
  for (const el of ui.hide) el.hidden = on;
  ui.button.title = on ? '成员管理' : '组织管理';
  fill(ui.button, icon(on ? 'ri-group-line' : 'ri-organization-chart'));
  if (on) showList();
}

function build() {
  const add = h('button', { type: 'button', class: 'ui-btn ui-btn--primary ui-btn--sm', text: '新建' });
  const name = h('input', { class: 'ui-input', type: 'text', placeholder: '例如 研发部', required: true });
  const desc = h('input', { class: 'ui-input', type: 'text', placeholder: '描述' });
  const save = h('button', { type: 'button', class: 'ui-btn ui-btn--primary ui-btn--sm', text: '保存' });
  const cancel = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', text: '取消' });
  const form = h('div', { class: 'admin-org-form', hidden: true },
    h('label', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: '名称' }), name),
    h('label', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: '描述' }), desc),
    h('div', { class: 'admin-form-actions' }, cancel, save),
  );
  const listPane = h('div', { class: 'admin-org-list-pane' },
    h('div', { class: 'admin-section-header' }, h('span', { class: 'admin-section-title', text: '公司组织' }), add),
    form,
    h('div', { class: 'admin-org-list' }),
  );
  const backBtn = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm admin-org-back' }, icon('ri-arrow-left-s-line'));
  const addMember = h('button', { type: 'button', class: 'ui-btn ui-btn--secondary ui-btn--sm', text: '添加成员' });
  const detailPane = h('div', { class: 'admin-org-detail', hidden: true },
    h('div', { class: 'admin-section-header' }, backBtn, h('span', { class: 'admin-section-title admin-org-detail-name' }), h('span', { class: 'admin-org-detail-count' }), addMember),
    h('div', { class: 'admin-org-members' }),
  );
  fill(ui.area, listPane, detailPane);
  ui.form = { form, name, desc };
  ui.list = listPane.querySelector('.admin-org-list');
  ui.listPane = listPane;
  ui.detailPane = detailPane;

  add.addEventListener('click', () => openForm(null));
  cancel.addEventListener('click', () => {
    form.hidden = true;
  });
  save.addEventListener('click', saveForm);
  backBtn.addEventListener('click', showList);
  addMember.addEventListener('click', pickMember);
}

function openForm(org) {
  editing = org;
  ui.form.name.value = org ? String(org.name ?? '') : '';
  ui.form.desc.value = org && org.description ? String(org.description) : '';
  ui.form.form.hidden = false;
  ui.form.name.focus();
}

async function saveForm() {
  const name = ui.form.name.value.trim();
  if (!name) return;
  const description = ui.form.desc.value.trim() || null;
  const r = editing
    ? await attempt(() => send(orgPath(editing.id), 'PUT', { name, description }))
    : await attempt(() => send(api(ORGS), 'POST', { name, description, scope: 'tenant' }));
  if (!r.ok) {
    window.alert(`保存失败: ${r.error}`);
    return;
  }
  ui.form.form.hidden = true;
  loadList();
}

function showList() {
  openOrg = null;
  ui.detailPane.hidden = true;
  ui.listPane.hidden = false;
  loadList();
}

async function loadList() {
  fill(ui.list, h('div', { class: 'admin-loading', text: '加载中...' }));
  const r = await attempt(() => fetchWithAuth(api(`${ORGS}?scope=tenant`)));
  if (!r.ok) {
    fill(ui.list, h('div', { class: 'admin-error', text: '加载失败' }));
    return;
  }
  const orgs = Array.isArray(r.body && r.body.organizations) ? r.body.organizations : [];
  if (!orgs.length) {
    fill(ui.list, h('div', { class: 'admin-empty', text: '暂无公司组织，点击「新建」创建' }));
    return;
  }
  fill(ui.list, orgs.map((org) => {
    const edit = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', text: '编辑' });
    const del = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', text: '删除' });
    const card = h('div', { class: 'ui-card admin-org-card', dataset: { id: String(org.id) } },
      h('div', { class: 'admin-org-avatar', text: initial(org.name) }),
      h('div', { class: 'admin-org-info' },
        h('div', { class: 'admin-org-name' }, String(org.name ?? ''), h('span', { class: 'admin-org-count', text: ` ${Number(org.memberCount) || 0}人` })),
        org.description ? h('div', { class: 'admin-org-desc', text: String(org.description) }) : null,
      ),
      edit,
      del,
    );
    edit.addEventListener('click', (e) => {
      e.stopPropagation();
      openForm(org);
    });
    del.addEventListener('click', (e) => {
      e.stopPropagation();
      removeOrg(org);
    });
    card.addEventListener('click', () => openDetail(org.id));
    return card;
  }));
}

async function removeOrg(org) {
  if (!window.confirm(`确定删除「${org.name}」？成员关联将被级联删除。`)) return;
  const r = await attempt(() => send(orgPath(org.id), 'DELETE'));
  if (!r.ok) {
    window.alert(`删除失败: ${r.error}`);
    return;
  }
  loadList();
}

async function openDetail(id) {
  const r = await attempt(() => fetchWithAuth(orgPath(id)));
  if (!r.ok) {
    window.alert('加载组织详情失败');
    return;
  }
  const org = r.body && r.body.organization;
  if (!org) return;
  openOrg = org;
  ui.listPane.hidden = true;
  ui.detailPane.hidden = false;
  const members = Array.isArray(org.members) ? org.members : [];
  ui.detailPane.querySelector('.admin-org-detail-name').textContent = String(org.name ?? '');
  ui.detailPane.querySelector('.admin-org-detail-count').textContent = `成员 · ${members.length} 人`;
  const list = ui.detailPane.querySelector('.admin-org-members');
  if (!members.length) {
    fill(list, h('div', { class: 'admin-empty', text: '暂无成员' }));
    return;
  }
  fill(list, members.map((m) => {
    const remove = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', title: '移除' }, icon('ri-close-line'));
    remove.addEventListener('click', () => removeMember(org, m));
    return h('div', { class: 'admin-org-member' },
      h('div', { class: 'admin-org-avatar', text: initial(m.name) }),
      h('span', { class: 'admin-org-member-name', text: String(m.name ?? '') }),
      h('span', { class: 'admin-org-member-role', text: m.role || '成员' }),
      remove,
    );
  }));
}

async function removeMember(org, entry) {
  // Contacts without a member account are addressed by their contact id.
  const key = entry.member_id || entry.contact_id;
  const r = await attempt(() => send(orgPath(org.id, '/members'), 'DELETE', { member_id: key }));
  if (!r.ok) {
    window.alert(`移除失败: ${r.error}`);
    return;
  }
  openDetail(org.id);
}

async function pickMember() {
  const org = openOrg;
  if (!org) return;
  const r = await attempt(() => fetchWithAuth(api('/admin/members')));
  if (!r.ok) {
    window.alert('加载成员列表失败');
    return;
  }
  const taken = new Set((org.members || []).map((m) => m.member_id).filter(Boolean));
  const candidates = (Array.isArray(r.body && r.body.members) ? r.body.members : []).filter((m) => !taken.has(m.id));
  if (!candidates.length) {
    window.alert('没有可添加的成员');
    return;
  }
  const cancel = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm', text: '取消' });
  const list = h('div', { class: 'admin-org-picker' });
  // Inside the administration window: its backdrop and box stay within it.
  const modal = createModal({ title: '选择成员', body: list, footer: cancel, size: 'sm', container: ui.win().querySelector('.win-body') });
  cancel.addEventListener('click', () => modal.close());
  for (const m of candidates) {
    const label = m.name || m.username || '';
    const card = h('button', { type: 'button', class: 'ui-card admin-org-candidate', dataset: { id: String(m.id) } }, h('div', { class: 'admin-org-avatar', text: initial(label) }), h('span', { text: String(label) }));
    card.addEventListener('click', async () => {
      modal.close();
      const added = await attempt(() => send(orgPath(org.id, '/members'), 'POST', { member_id: m.id }));
      if (!added.ok) {
        window.alert(`添加失败: ${added.error}`);
        return;
      }
      openDetail(org.id);
    });
    list.append(card);
  }
}

// `win` returns the window element; `button` switches the mode; `area` holds the mode's
// content; `hide` are the members view's parts the mode hides.
function initOrganizations(options) {
  ui = { ...options };
  build();
  ui.button.addEventListener('click', () => setMode(!orgMode));
}

function reloadOrganizations() {
  if (orgMode) showList();
}

// Logout: the mode ends, and nothing of this tenant's organisations stays in the window.
function resetOrganizations() {
  openOrg = null;
  editing = null;
  if (!ui || !ui.list) {
    orgMode = false;
    return;
  }
  setMode(false);
  ui.list.replaceChildren();
  ui.detailPane.querySelector('.admin-org-members')?.replaceChildren();
  ui.form.form.hidden = true;
  ui.form.name.value = '';
  ui.form.desc.value = '';
  ui.detailPane.hidden = true;
  ui.listPane.hidden = false;
}

export { initOrganizations, isOrgMode, reloadOrganizations, resetOrganizations };
