// The handover window: what the agent needs from the member (a confirmation, a text, a file)
// as requests of one or more tasks, each delivered or rejected here, or the whole request
// cancelled. The list reloads when the window opens, after every action and at every handover
// event; the window's badge counts the requests. Every text from the backend is written as
// text.

import { fetchWithAuth, getApiUrl, switchSession, onSSEEvent } from './os-core.js';
import { Desktop } from './desktop.js';
import { el } from './ui-kit/dom.js';

const WIN_ID = 'win-handover';
const EVENTS = ['handover.created', 'handover.delivered', 'handover.completed'];
const MINUTE = 60000;

let initialised = false;
let lastList = [];
// Moves on at every load and at logout: an answer of an earlier load (or of the previous
// member) renders nothing.
let loadSeq = 0;

function button(text, kind, action, taskId) {
  const b = el('button', `ui-btn ui-btn--${kind} ui-btn--sm`, text);
  b.type = 'button';
  b.dataset.action = action;
  if (taskId !== undefined) b.dataset.taskId = taskId;
  return b;
}

function listEl() {
  return document.getElementById('handover-list');
}

function relativeTime(ms, now = Date.now()) {
  const m = Math.floor((now - ms) / MINUTE);
  if (m < 1) return '刚刚';
  if (m < 60) return `${m}分钟前`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}小时前`;
  return `${Math.floor(h / 24)}天前`;
}

function updateHandoverBadge(count) {
  Desktop.setHandoverBadge(count);
}

function pendingTask(task) {
  const box = el('div', 'handover-task status-pending');
  box.dataset.taskId = String(task.id ?? '');
  const head = el('div', 'handover-task-head');
  head.appendChild(el('span', 'handover-task-title', String(task.title ?? '')));
  const deliverable = String(task.deliverable ?? '');
  const tag = el('span', 'handover-task-tag', deliverable);
  if (/^[A-Za-z0-9_-]+$/.test(deliverable)) tag.classList.add(`tag-${deliverable}`);
  head.appendChild(tag);
  if (task.required) head.appendChild(el('span', 'handover-task-tag tag-required', 'required'));
  box.append(head, el('div', 'handover-task-desc', String(task.description ?? '')));
  const id = String(task.id ?? '');
  const actions = el('div', 'handover-task-actions');
  if (deliverable === 'confirm') {
    actions.append(button('确认', 'primary', 'deliver', id), button('拒绝', 'ghost', 'show-reject', id));
  } else if (deliverable === 'text') {
    const area = el('textarea', 'handover-text-input');
    area.id = `text-input-${id}`;
    area.placeholder = '输入交付内容...';
    box.appendChild(area);
    actions.append(button('提交', 'primary', 'deliver', id), button('拒绝', 'ghost', 'show-reject', id));
  } else if (deliverable === 'file') {
    const input = el('input', 'handover-file-input');
    input.type = 'file';
    input.id = `file-input-${id}`;
    box.appendChild(input);
    actions.append(button('上传', 'primary', 'deliver', id), button('拒绝', 'ghost', 'show-reject', id));
  } else {
    return box;
  }
  box.appendChild(actions);
  const form = el('div', 'handover-reject-form');
  form.id = `reject-form-${id}`;
  form.style.display = 'none';
  const reason = el('textarea', 'handover-reject-input');
  reason.id = `reject-reason-${id}`;
  reason.placeholder = '拒绝原因...';
  form.append(reason, button('提交拒绝', 'danger', 'reject', id));
  box.appendChild(form);
  return box;
}

function settledTask(task) {
  const delivered = task.status === 'delivered';
  const box = el('div', `handover-task status-${delivered ? 'delivered' : 'rejected'}`);
  const head = el('div', 'handover-task-head');
  head.append(el('span', 'handover-task-title', String(task.title ?? '')), el('span', 'handover-task-mark', delivered ? '✅' : '❌'));
  box.appendChild(head);
  if (delivered) {
    const r = task.result || {};
    box.appendChild(el('div', 'handover-task-result', String(r.text || r.filename || 'confirmed')));
  } else {
    box.appendChild(el('div', 'handover-task-reject-reason', String(task.rejectReason ?? '')));
  }
  return box;
}

function requestCard(r) {
  const card = el('div', 'handover-request');
  card.dataset.requestId = String(r.id ?? '');
  card.dataset.sessionId = String(r.sessionID ?? '');
  const header = el('div', 'handover-request-header');
  const link = el('span', 'handover-request-session', `Session: ${String(r.sessionID ?? '').slice(0, 8)}...`);
  link.title = 'Click to open session';
  const created = r.time && typeof r.time.created === 'number' ? r.time.created : Date.now();
  header.append(link, el('span', 'handover-request-time', relativeTime(created)));
  const tasks = el('div', 'handover-task-list');
  for (const t of Array.isArray(r.tasks) ? r.tasks : []) {
    if (!t || typeof t !== 'object') continue;
    tasks.appendChild(t.status === 'delivered' || t.status === 'rejected' ? settledTask(t) : pendingTask(t));
  }
  const footer = el('div', 'handover-request-footer');
  footer.appendChild(button('取消', 'ghost', 'cancel-request'));
  footer.firstChild.classList.add('btn-handover-cancel');
  card.append(header, el('div', 'handover-request-summary', String(r.summary ?? '')), tasks, footer);
  return card;
}

// What the member is filling in for a task still pending: its text, its chosen file, its
// reject form with the reason.
const DRAFT_FIELDS = '.handover-text-input, .handover-file-input, .handover-reject-form';

// The list is rebuilt at every load (each action, each handover event, each opening), yet a
// text typed for one task or a file chosen for another must survive the confirmation of a
// third: the fields of the tasks still pending move over into the new cards. A file input
// cannot be given a file by script, so the element itself is moved.
function keepDrafts(box, cards) {
  const old = new Map();
  for (const card of box.querySelectorAll('.handover-request')) {
    for (const field of card.querySelectorAll(DRAFT_FIELDS)) old.set(`${card.dataset.requestId}\n${field.id}`, field);
  }
  for (const card of cards) {
    for (const field of card.querySelectorAll(DRAFT_FIELDS)) {
      const previous = old.get(`${card.dataset.requestId}\n${field.id}`);
      if (previous) field.replaceWith(previous);
    }
  }
}

function renderList(list) {
  const box = listEl();
  if (!box) return;
  if (!list.length) {
    box.replaceChildren(el('div', 'handover-empty', '暂无待处理交接'));
    return;
  }
  const cards = list.map(requestCard);
  keepDrafts(box, cards);
  box.replaceChildren(...cards);
}

async function loadHandoverList() {
  const seq = ++loadSeq;
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/handover`);
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    if (seq !== loadSeq) return;
    lastList = Array.isArray(body) ? body.filter((r) => r && typeof r === 'object') : [];
    renderList(lastList);
    updateHandoverBadge(lastList.length);
  } catch (err) {
    if (seq !== loadSeq) return;
    console.error('[Handover] load failed:', err);
    listEl()?.replaceChildren(el('div', 'handover-empty', '加载失败'));
  }
}

function post(path, body) {
  const init = { method: 'POST', body: body instanceof FormData ? body : JSON.stringify(body) };
  return fetchWithAuth(`${getApiUrl()}${path}`, init).then((res) => {
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return res;
  });
}

const enc = encodeURIComponent;

async function deliver(btn, card, taskId) {
  const requestId = card.dataset.requestId;
  const sessionID = card.dataset.sessionId;
  const request = lastList.find((r) => String(r.id) === requestId);
  const task = request && (request.tasks || []).find((t) => String(t.id) === taskId);
  if (!task) return;
  let body;
  if (task.deliverable === 'confirm') body = { sessionID };
  else if (task.deliverable === 'text') {
    const text = (card.querySelector(`#${CSS.escape(`text-input-${taskId}`)}`)?.value || '').trim();
    if (!text) {
      window.alert('请输入文本内容');
      return;
    }
    body = { sessionID, text };
  } else if (task.deliverable === 'file') {
    const file = card.querySelector(`#${CSS.escape(`file-input-${taskId}`)}`)?.files?.[0];
    if (!file) {
      window.alert('请选择文件');
      return;
    }
    body = new FormData();
    body.append('file', file);
    body.append('sessionID', sessionID);
  } else return;
  btn.disabled = true;
  try {
    await post(`/handover/${enc(requestId)}/task/${enc(taskId)}/deliver`, body);
  } finally {
    btn.disabled = false;
  }
  await loadHandoverList();
}

async function reject(btn, card, taskId) {
  btn.disabled = true;
  const reason = (card.querySelector(`#${CSS.escape(`reject-reason-${taskId}`)}`)?.value || '').trim();
  if (!reason) {
    window.alert('请输入拒绝原因');
    btn.disabled = false;
    return;
  }
  try {
    await post(`/handover/${enc(card.dataset.requestId)}/task/${enc(taskId)}/reject`, { sessionID: card.dataset.sessionId, reason });
  } finally {
    btn.disabled = false;
  }
  await loadHandoverList();
}

async function cancelRequest(btn, card) {
  if (!window.confirm('确认取消此交接？')) return;
  btn.disabled = true;
  try {
    await post(`/handover/${enc(card.dataset.requestId)}/cancel`, { sessionID: card.dataset.sessionId });
  } finally {
    btn.disabled = false;
  }
  await loadHandoverList();
}

// One handler for the list's life, however often the list is rendered.
function onListClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target) return;
  const card = target.closest('.handover-request');
  const btn = target.closest('[data-action]');
  if (!btn) {
    if (card && target.closest('.handover-request-session')) {
      switchSession(card.dataset.sessionId);
      Desktop.closeWindow(WIN_ID);
    }
    return;
  }
  if (!card || btn.disabled) return;
  const taskId = btn.dataset.taskId;
  const action = btn.dataset.action;
  if (action === 'show-reject') {
    const form = card.querySelector(`#${CSS.escape(`reject-form-${taskId}`)}`);
    if (form) form.style.display = form.style.display === 'none' ? '' : 'none';
  } else if (action === 'deliver') deliver(btn, card, taskId);
  else if (action === 'reject') reject(btn, card, taskId);
  else if (action === 'cancel-request') cancelRequest(btn, card);
}

function initHandover() {
  if (initialised) return;
  initialised = true;
  const pane = document.getElementById('fp-pane-handover');
  if (pane && !listEl()) {
    const list = el('div', 'handover-panel-content');
    list.id = 'handover-list';
    pane.appendChild(list);
  }
  listEl()?.addEventListener('click', onListClick);
  Desktop.registerWindow({ id: WIN_ID, title: '交接', dockIcon: 'ri-hand-coin-line', dockClass: 'dock-handover', onOpen: () => loadHandoverList() });
  for (const type of EVENTS) onSSEEvent(type, () => loadHandoverList());
}

// Logout: the list and the badge are the member's; a load under way is dropped.
function resetHandover() {
  loadSeq += 1;
  lastList = [];
  listEl()?.replaceChildren();
  updateHandoverBadge(0);
}

export { initHandover, loadHandoverList, updateHandoverBadge, relativeTime, resetHandover };
