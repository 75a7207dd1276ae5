// The mail window: a small read-only inbox over the mailboxes the member may read. It lists
// the newest messages of one mailbox at a time and shows one message as plain text with its
// attachment list. Everything shown comes from mail servers by way of the backend, so every
// subject, name, address, file name and body goes in as text.
//
// The list cache is kept per member and mailbox for the page; a logout clears it with the
// current mailbox, so the next member never sees the previous member's mail.

import { getApiUrl, getAuth } from './os-core.js';
import { h, fill, icon } from './admin-dom.js';
import { $, errorOf, getJson, formatBytes } from './setup-dom.js';

const MAIL_CACHE_TTL = 30000;
const LIST_LIMIT = 30;
const SKELETON_ROWS = 5;
const PULL_THRESHOLD = 30;
const PULL_HEIGHT = 36;
const NO_SUBJECT = '(no subject)';
const NO_SENDER = '(unknown sender)';
const FIRST_TEXT = '请在设置中配置邮件以查看收件箱';

let current = null;
let boxes = [];
const cache = new Map();
let listSeq = 0;
let detailSeq = 0;
let openSettings = () => {};
let initialised = false;

function memberId() {
  try {
    const user = getAuth().getUser();
    return (user && user.id) || '';
  } catch {
    return '';
  }
}

const keyOf = (box) => `${memberId()}:${box.id}:${box.source}`;
const loadingBar = (on) => $('mail-loading-bar').classList.toggle('active', on);
const hasRows = () => !!$('mail-list').querySelector('.mail-item');

function skeleton() {
  const rows = [];
  for (let i = 0; i < SKELETON_ROWS; i++) {
    rows.push(
      h('div', { class: 'mail-skeleton-row' },
        h('div', { class: 'mail-skeleton-line' }, h('div', { class: 'ui-skeleton mail-skeleton-bar', style: 'width:45%' }), h('div', { class: 'ui-skeleton mail-skeleton-bar', style: 'width:20%' })),
        h('div', { class: 'ui-skeleton mail-skeleton-bar', style: 'width:75%' })),
    );
  }
  fill($('mail-list'), rows);
}

const listMessage = (text, cls = 'mail-empty-text') => fill($('mail-list'), h('div', { class: cls, text }));

function showListView() {
  $('mail-list-view').hidden = false;
  $('mail-detail-view').hidden = true;
  $('mail-back').hidden = true;
  $('mail-account-select').hidden = false;
  $('mail-panel-title').hidden = true;
}

function senderOf(from) {
  if (!from || typeof from !== 'object') return NO_SENDER;
  return String(from.name || from.address || NO_SENDER);
}

const two = (n) => String(n).padStart(2, '0');

// Today: the local hour and minute; before: month/day without leading zeros.
function rowDate(value, now = new Date()) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? `${two(d.getHours())}:${two(d.getMinutes())}` : `${d.getMonth() + 1}/${d.getDate()}`;
}

function fullDate(value) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function messageRow(m) {
  const row = h('div', { class: `mail-item${m.seen === false ? ' mail-item--unread' : ''}` },
    h('div', { class: 'mail-item-line' }, h('span', { class: 'mail-item-from', text: senderOf(m.from) }), h('span', { class: 'mail-item-date', text: rowDate(m.date) })),
    h('div', { class: 'mail-item-subject', text: m.subject ? String(m.subject) : NO_SUBJECT }),
  );
  row.dataset.uid = String(m.uid ?? '');
  row.addEventListener('click', () => openMessage(row.dataset.uid));
  return row;
}

function drawRows(messages) {
  const frag = document.createDocumentFragment();
  for (const m of messages) {
    if (!m || typeof m !== 'object') continue;
    try {
      frag.append(messageRow(m));
    } catch (err) {
      console.error('[Mail] a message could not be shown:', err);
    }
  }
  fill($('mail-list'), frag);
}

// The rows stay and a line above them says what failed.
function showListError(text) {
  if (!hasRows()) {
    listMessage(text, 'mail-empty-text mail-error');
    return;
  }
  const list = $('mail-list');
  let line = list.querySelector('.mail-list-error');
  if (!line) {
    line = h('div', { class: 'mail-list-error' });
    list.prepend(line);
  }
  line.textContent = text;
}

async function loadList() {
  const box = current;
  if (!box) return;
  const seq = ++listSeq;
  const key = keyOf(box);
  const entry = cache.get(key);
  const fresh = entry && Date.now() - entry.time < MAIL_CACHE_TTL;
  if (fresh) {
    drawRows(entry.messages);
    loadingBar(true);
  } else if (!hasRows()) {
    skeleton();
  } else {
    loadingBar(true);
  }
  try {
    const q = new URLSearchParams({ accountId: box.id, source: box.source, limit: String(LIST_LIMIT) });
    const { ok, body } = await getJson(`${getApiUrl()}/user/mailbox?${q}`);
    // An answer for a mailbox the member has left (or a list loaded again since) is dropped.
    if (seq !== listSeq || current !== box) return;
    if (!ok) throw new Error(errorOf(body, 'Failed to load emails'));
    const messages = Array.isArray(body && body.emails) ? body.emails : [];
    if (messages.length === 0) {
      cache.delete(key);
      listMessage('No emails');
    } else {
      drawRows(messages);
      cache.set(key, { messages, time: Date.now() });
    }
  } catch (err) {
    if (seq !== listSeq || current !== box) return;
    showListError((err && err.message) || 'Failed to load emails');
  } finally {
    if (seq === listSeq) loadingBar(false);
  }
}

function showEmpty() {
  const select = $('mail-account-select');
  select.replaceChildren();
  select.hidden = true;
  $('mail-panel-title').hidden = false;
  $('mail-panel-title').textContent = '邮件';
  const go = h('button', { id: 'mail-go-config', type: 'button', class: 'ui-btn ui-btn--primary ui-btn--sm', text: '前往配置 →' });
  go.addEventListener('click', () => openSettings());
  fill($('mail-list'),
    h('div', { class: 'ui-empty mail-empty-state' },
      icon('ri-mail-settings-line', 'ui-empty__icon'),
      h('div', { class: 'ui-empty__title', text: '暂无可用邮箱' }),
      h('div', { class: 'ui-empty__desc', text: '请配置个人邮箱，或联系管理员配置公司公共邮箱' }),
      h('div', { class: 'ui-empty__action' }, go)));
}

async function loadMailList() {
  showListView();
  skeleton();
  const seq = ++listSeq;
  try {
    const { ok, body } = await getJson(`${getApiUrl()}/user/available-emails`);
    if (!ok) throw new Error('Failed to load email accounts');
    if (seq !== listSeq) return;
    boxes = (Array.isArray(body) ? body : []).filter((b) => b && typeof b.id === 'string' && typeof b.source === 'string');
    if (boxes.length === 0) {
      current = null;
      showEmpty();
      return;
    }
    const select = $('mail-account-select');
    select.replaceChildren(...boxes.map((b, i) => new Option(String(b.label || b.address || b.id), String(i))));
    const chosen = (current && boxes.find((b) => b.id === current.id && b.source === current.source)) || boxes.find((b) => b.source === 'personal') || boxes[0];
    select.value = String(boxes.indexOf(chosen));
    current = chosen;
    // The skeleton drawn above holds no rows: a fresh cache entry shows at once.
    await loadList();
  } catch (err) {
    if (seq === listSeq) listMessage((err && err.message) || 'Failed to load email accounts', 'mail-empty-text mail-error');
  }
}

function onSelect() {
  const box = boxes[Number($('mail-account-select').value)];
  if (!box) return;
  current = box;
  // The previous mailbox's rows must not stand under the new name while it loads.
  skeleton();
  loadList();
}

// --- a message ----------------------------------------------------------------------------------

function attachmentIcon(type) {
  const t = String(type || '').toLowerCase();
  if (!t) return 'ri-file-line';
  if (t.startsWith('image/')) return 'ri-image-line';
  if (t.includes('pdf')) return 'ri-file-pdf-line';
  if (t.includes('spreadsheet') || t.includes('excel') || t.includes('csv')) return 'ri-file-excel-line';
  if (t.includes('word') || t.includes('document')) return 'ri-file-word-line';
  return 'ri-attachment-line';
}

async function openMessage(uid) {
  const box = current;
  if (!box) return;
  const seq = ++detailSeq;
  $('mail-list-view').hidden = true;
  $('mail-detail-view').hidden = false;
  $('mail-back').hidden = false;
  $('mail-account-select').hidden = true;
  $('mail-panel-title').hidden = false;
  $('mail-panel-title').textContent = '';
  for (const id of ['mail-detail-subject', 'mail-detail-from', 'mail-detail-date', 'mail-detail-to']) $(id).textContent = '';
  const bodyEl = $('mail-detail-body');
  bodyEl.textContent = 'Loading...';
  for (const old of $('mail-detail-view').querySelectorAll('.mail-detail-attachments')) old.remove();
  loadingBar(true);
  try {
    const q = new URLSearchParams({ accountId: box.id, source: box.source });
    const { ok, body } = await getJson(`${getApiUrl()}/user/mailbox/${encodeURIComponent(uid)}?${q}`);
    if (seq !== detailSeq) return;
    if (!ok) throw new Error(errorOf(body, 'Failed to load email'));
    const m = body && typeof body === 'object' ? body : {};
    $('mail-detail-subject').textContent = m.subject ? String(m.subject) : NO_SUBJECT;
    $('mail-detail-from').textContent = senderOf(m.from);
    $('mail-detail-date').textContent = fullDate(m.date);
    const to = Array.isArray(m.to) ? m.to.filter((r) => r && typeof r === 'object') : [];
    if (to.length) $('mail-detail-to').textContent = 'To: ' + to.map((r) => String(r.name || r.address || '')).join(', ');
    bodyEl.textContent = typeof m.text === 'string' && m.text ? m.text : 'No content';
    const files = Array.isArray(m.attachments) ? m.attachments.filter((a) => a && typeof a === 'object') : [];
    if (files.length) {
      $('mail-detail-view').append(
        h('div', { class: 'mail-detail-attachments' },
          h('div', { class: 'mail-detail-attachments-title' }, icon('ri-attachment-2'), ` Attachments (${files.length})`),
          h('div', { class: 'mail-attachment-list' },
            files.map((a) => h('span', { class: 'mail-attachment' }, icon(attachmentIcon(a.contentType)), h('span', { class: 'mail-attachment-name', text: String(a.filename ?? '') }), h('span', { class: 'mail-attachment-size', text: ` (${formatBytes(a.size)})` }))))),
      );
    }
  } catch (err) {
    if (seq === detailSeq) bodyEl.textContent = (err && err.message) || 'Failed to load email';
  } finally {
    if (seq === detailSeq) loadingBar(false);
  }
}

function back() {
  detailSeq++;
  showListView();
}

// --- pull to refresh ----------------------------------------------------------------------------

function wirePull() {
  const view = $('mail-list-view');
  const indicator = $('mail-pull-indicator');
  let pulling = false;
  let startY = 0;
  view.addEventListener('touchstart', (e) => {
    if (view.scrollTop > 0 || !e.touches[0]) return;
    pulling = true;
    startY = e.touches[0].clientY;
  }, { passive: true });
  view.addEventListener('touchmove', (e) => {
    if (!pulling || !e.touches[0]) return;
    indicator.classList.toggle('pulling', e.touches[0].clientY - startY > PULL_THRESHOLD && view.scrollTop <= 0);
  }, { passive: true });
  view.addEventListener('touchend', async () => {
    if (!pulling) return;
    pulling = false;
    if (!indicator.classList.contains('pulling')) return;
    indicator.classList.remove('pulling');
    indicator.classList.add('refreshing');
    indicator.style.height = `${PULL_HEIGHT}px`;
    try {
      await loadList();
    } finally {
      indicator.classList.remove('refreshing');
      indicator.style.height = '';
    }
  });
}

function initMailWindow({ openMailSettings } = {}) {
  if (initialised || !$('fp-pane-mail')) return;
  initialised = true;
  if (typeof openMailSettings === 'function') openSettings = openMailSettings;
  $('mail-account-select').addEventListener('change', onSelect);
  $('mail-back').addEventListener('click', back);
  wirePull();
}

// At logout: nothing of this member's mail stays in the page.
function resetMail() {
  cache.clear();
  current = null;
  boxes = [];
  listSeq++;
  detailSeq++;
  if (!$('fp-pane-mail')) return;
  loadingBar(false);
  showListView();
  $('mail-account-select').replaceChildren();
  listMessage(FIRST_TEXT);
}

export { initMailWindow, loadMailList, resetMail, rowDate, attachmentIcon, MAIL_CACHE_TTL };
