// The mail and messaging-channel tabs of the settings window: the tenant's shared mailboxes
// (administrators) and the member's one personal mailbox, and the tenant's channel
// application. Secrets are write-only: a stored password, secret, token or key is never put
// back into a field, and a save sends one only when it was typed.

import { getApiUrl, getAuth, releaseAtSignInEnd } from './os-core.js';
import { h, fill, icon, checkbox, showStatus, send, jsonOf, field } from './admin-dom.js';
import { $, errorOf, getJson } from './setup-dom.js';

const MAIL_STATUS_MS = 2500;
const CHANNEL_STATUS_MS = 2000;
const IMAP_PORT = 993;
const SMTP_PORT = 465;
const CONFIGURED = '已配置';

const KINDS = {
  tenant: { list: 'mail-tenant-list', url: '/channel/emails-config', tenant: true },
  personal: { list: 'mail-personal-list', url: '/user/emails', tenant: false },
};

const isAdmin = () => {
  try {
    const auth = getAuth();
    return auth.isAdmin() || auth.isSuperAdmin();
  } catch {
    return false;
  }
};

const mailStatus = (text, state) => showStatus($('mail-status'), text, state, MAIL_STATUS_MS);

// The id of a new account: its label in lower case, every run of other characters than a-z and
// 0-9 made one "-", no "-" at either end; "mail-<time>" when nothing is left.
function mailIdOf(label) {
  const slug = String(label).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return slug || `mail-${Date.now()}`;
}

const portOf = (text, fallback) => {
  const n = Number(String(text).trim());
  return Number.isInteger(n) && n > 0 ? n : fallback;
};

function toggleInput(cls, checked) {
  return h('label', { class: 'ui-toggle' }, checkbox({ class: `ui-toggle__input ${cls}` }, checked), h('span', { class: 'ui-toggle__thumb' }));
}

const input = (cls, value, placeholder, type = 'text') => h('input', { class: `ui-input ui-input--sm ${cls}`, type, value: value ?? '', placeholder, autocomplete: type === 'password' ? 'new-password' : 'off' });

function accountItem(kind, account) {
  const isNew = !account.id;
  const imap = account.imap || {};
  const smtp = account.smtp || {};
  const enabled = account.enabled !== false;
  const item = h('div', { class: 'mail-account-item', dataset: { kind, id: account.id || '' } });
  if (isNew) item.classList.add('is-new', 'is-open');
  const del = h('button', { type: 'button', class: 'ui-btn ui-btn--ghost ui-btn--sm ui-btn--icon mail-account-delete', title: '删除', attrs: { 'aria-label': '删除' } }, icon('ri-delete-bin-line'));
  const header = h('div', { class: 'mail-account-header' },
    icon('ri-arrow-right-s-line', 'mail-account-arrow'),
    h('span', { class: 'mail-account-name', text: account.label || '新邮箱' }),
    h('span', { class: 'mail-account-address', text: account.user || '' }),
    h('span', { class: `mail-account-mark${enabled ? ' active' : ''}`, text: enabled ? '●' : '○' }),
    del,
  );
  header.addEventListener('click', (e) => {
    if (del.contains(e.target)) return;
    item.classList.toggle('is-open');
  });
  del.addEventListener('click', () => deleteAccount(kind, item, account));
  const pass = input('mail-pass', '', account.hasPassword ? '已配置（留空不修改）' : '密码', 'password');
  const allow = KINDS[kind].tenant
    ? field('成员权限', h('select', { class: 'ui-input ui-input--sm mail-allow-members' }, new Option('仅管理员', ''), new Option('所有成员', 'all')))
    : null;
  if (allow) allow.querySelector('select').value = account.allowMembers === 'all' ? 'all' : '';
  const save = h('button', { type: 'button', class: 'ui-btn ui-btn--primary ui-btn--sm mail-account-save' }, icon('ri-save-line'), ' 保存');
  save.addEventListener('click', () => saveAccount(kind, item, account));
  const body = h('div', { class: 'mail-account-body' },
    field('标签', input('mail-label', account.label, '如：客服邮箱')),
    h('div', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: '账户' }), h('div', { class: 'mail-row' }, input('mail-user', account.user, 'name@example.com'), pass)),
    h('div', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: 'IMAP' }), h('div', { class: 'mail-row' }, input('mail-imap-host', imap.host, 'imap.example.com'), input('mail-imap-port', imap.port || IMAP_PORT, String(IMAP_PORT), 'number'))),
    h('div', { class: 'ui-field' }, h('span', { class: 'ui-field__label', text: 'SMTP' }), h('div', { class: 'mail-row' }, input('mail-smtp-host', smtp.host, 'smtp.example.com'), input('mail-smtp-port', smtp.port || SMTP_PORT, String(SMTP_PORT), 'number'), input('mail-smtp-from', smtp.from, '显示名称'))),
    h('div', { class: 'mail-row mail-toggles' },
      h('span', { class: 'setup-row-label', text: '启用' }), toggleInput('mail-enabled', enabled),
      h('span', { class: 'setup-row-label', text: '自动创建会话' }), toggleInput('mail-auto-create', account.autoCreateSession !== false)),
    allow,
    h('div', { class: 'setup-actions' }, save),
  );
  item.append(header, body);
  return item;
}

async function loadList(kind) {
  const list = $(KINDS[kind].list);
  try {
    const { ok, body } = await getJson(`${getApiUrl()}${KINDS[kind].url}`);
    if (!ok || !Array.isArray(body)) throw new Error(errorOf(body, 'load failed'));
    if (body.length === 0) fill(list, h('div', { class: 'mail-empty', text: '暂无邮箱' }));
    else fill(list, body.filter((a) => a && typeof a === 'object').map((a) => accountItem(kind, a)));
    return body.length;
  } catch (err) {
    console.error(`[Setup] loading the ${kind} mail accounts failed:`, err);
    fill(list, h('div', { class: 'mail-empty mail-error', text: '加载失败' }));
    return null;
  }
}

let mailSeq = 0;

async function loadMailTab() {
  const seq = ++mailSeq;
  const admin = isAdmin();
  $('mail-tenant-section').hidden = !admin;
  const [, personal] = await Promise.all([admin ? loadList('tenant') : null, loadList('personal')]);
  if (seq !== mailSeq) return;
  $('mail-personal-add').style.display = personal !== null && personal >= 1 ? 'none' : '';
}

function addAccount(kind) {
  const list = $(KINDS[kind].list);
  for (const empty of list.querySelectorAll('.mail-empty')) empty.remove();
  const item = accountItem(kind, { id: '', label: '', user: '', enabled: true, autoCreateSession: true, hasPassword: false, imap: { port: IMAP_PORT }, smtp: { port: SMTP_PORT } });
  list.append(item);
  item.scrollIntoView({ block: 'nearest' });
}

function readAccount(kind, item) {
  const q = (cls) => item.querySelector(`.${cls}`);
  const body = {
    label: q('mail-label').value.trim(),
    enabled: q('mail-enabled').checked,
    autoCreateSession: q('mail-auto-create').checked,
    user: q('mail-user').value.trim(),
    imap: { host: q('mail-imap-host').value.trim(), port: portOf(q('mail-imap-port').value, IMAP_PORT) },
    smtp: { host: q('mail-smtp-host').value.trim(), port: portOf(q('mail-smtp-port').value, SMTP_PORT), from: q('mail-smtp-from').value.trim() },
  };
  const pass = q('mail-pass').value;
  if (pass) body.pass = pass;
  // "Administrators only" is the key left out; the service reads a save without it as that.
  if (KINDS[kind].tenant && q('mail-allow-members').value === 'all') body.allowMembers = 'all';
  return body;
}

// A stored password is not reused once the login or a server changed.
function movedFrom(account, body) {
  const imap = account.imap || {};
  const smtp = account.smtp || {};
  return account.user !== body.user || imap.host !== body.imap.host || (imap.port || IMAP_PORT) !== body.imap.port || smtp.host !== body.smtp.host || (smtp.port || SMTP_PORT) !== body.smtp.port;
}

async function saveAccount(kind, item, account) {
  const save = item.querySelector('.mail-account-save');
  save.disabled = true;
  const release = releaseAtSignInEnd(() => {
    save.disabled = false;
  });
  try {
    const body = readAccount(kind, item);
    if (!body.label || !body.user) {
      mailStatus('标签和账户为必填项', 'error');
      return;
    }
    const base = `${getApiUrl()}${KINDS[kind].url}`;
    let res;
    if (!account.id) {
      if (!body.pass) {
        mailStatus('新邮箱密码为必填项', 'error');
        return;
      }
      const id = mailIdOf(body.label);
      res = await send(base, 'POST', { id, ...body });
      // An id already taken gets a suffix once; a second refusal is shown as it is.
      if (res.status === 409) res = await send(base, 'POST', { id: `${id}-${Date.now().toString(36)}`, ...body });
    } else {
      if (!body.pass && account.hasPassword && movedFrom(account, body)) {
        const pass = item.querySelector('.mail-pass');
        pass.placeholder = '请重新输入密码';
        pass.focus();
        mailStatus('账户或服务器已更改，请重新输入密码', 'error');
        return;
      }
      res = await send(`${base}/${encodeURIComponent(account.id)}`, 'PUT', body);
    }
    if (!res.ok) {
      mailStatus(errorOf(await jsonOf(res), '保存失败'), 'error');
      return;
    }
    mailStatus('已保存', 'success');
    await loadMailTab();
  } catch (err) {
    mailStatus((err && err.message) || '保存失败', 'error');
  } finally {
    release();
  }
}

async function deleteAccount(kind, item, account) {
  if (!account.id) {
    await loadMailTab();
    return;
  }
  if (!window.confirm(`确定删除邮箱 "${account.id}"？`)) return;
  try {
    const res = await send(`${getApiUrl()}${KINDS[kind].url}/${encodeURIComponent(account.id)}`, 'DELETE');
    if (!res.ok) {
      mailStatus(errorOf(await jsonOf(res), '删除失败'), 'error');
      return;
    }
    mailStatus('已删除', 'success');
    await loadMailTab();
  } catch (err) {
    mailStatus((err && err.message) || '删除失败', 'error');
  }
}

// --- the messaging channel ----------------------------------------------------------------------

const SECRETS = [
  ['wecom-corp-secret', 'corpSecret', 'Secret', (c) => c.hasCorpSecret === true],
  ['wecom-token', 'token', 'Token', (c) => c.hasToken === true || (typeof c.token === 'string' && c.token !== '')],
  ['wecom-aes-key', 'encodingAESKey', '43 characters', (c) => c.hasEncodingAESKey === true || (typeof c.encodingAESKey === 'string' && c.encodingAESKey !== '')],
];
const LOCKED_WHILE_OFF = ['wecom-corp-id', 'wecom-corp-secret', 'wecom-agent-id', 'wecom-token', 'wecom-aes-key'];
let channelLoaded = false;
let channelSeq = 0;

function applyChannelToggle() {
  const off = !$('wecom-enabled').checked;
  for (const id of LOCKED_WHILE_OFF) $(id).disabled = off;
}

async function loadChannelTab() {
  const seq = ++channelSeq;
  const save = $('wecom-save');
  const status = $('wecom-status');
  if (!channelLoaded) save.disabled = true;
  let answer;
  try {
    answer = await getJson(`${getApiUrl()}/channel/wecom/config`);
  } catch (err) {
    answer = { ok: false, body: { error: err && err.message } };
  }
  if (seq !== channelSeq) return;
  if (!answer.ok || !answer.body || typeof answer.body !== 'object') {
    console.error('[Setup] loading the channel failed:', errorOf(answer.body, answer.status));
    channelLoaded = false;
    save.disabled = true;
    showStatus(status, '加载失败，暂不能保存: ' + errorOf(answer.body, '加载失败'), 'error', 0);
    applyChannelToggle();
    return;
  }
  const c = answer.body;
  $('wecom-enabled').checked = c.enabled === true;
  $('wecom-corp-id').value = c.corpId || '';
  $('wecom-agent-id').value = c.agentId ? String(c.agentId) : '';
  $('wecom-debounce').value = c.debounceSeconds !== undefined && c.debounceSeconds !== null ? String(c.debounceSeconds) : '15';
  for (const [id, , placeholder, stored] of SECRETS) {
    $(id).value = '';
    $(id).placeholder = stored(c) ? CONFIGURED : placeholder;
  }
  applyChannelToggle();
  channelLoaded = true;
  save.disabled = false;
  showStatus(status, '', null, 0);
  try {
    const me = await getJson(`${getApiUrl()}/auth/me`);
    const id = me.ok && me.body && me.body.user && me.body.user.id;
    if (id && seq === channelSeq) $('wecom-callback-url').value = `${getApiUrl()}/channel/webhook/${encodeURIComponent(id)}/wecom`;
  } catch {
    // the address is a convenience; the settings stand without it
  }
}

const numberOr0 = (text) => {
  const n = Number(String(text).trim());
  return String(text).trim() !== '' && Number.isFinite(n) ? Math.trunc(n) : 0;
};

async function saveChannel() {
  if (!channelLoaded) return;
  const save = $('wecom-save');
  const status = $('wecom-status');
  save.disabled = true;
  const release = releaseAtSignInEnd(() => {
    save.disabled = false;
  });
  showStatus(status, '', null, 0);
  const body = {
    enabled: $('wecom-enabled').checked,
    corpId: $('wecom-corp-id').value.trim(),
    agentId: numberOr0($('wecom-agent-id').value),
    debounceSeconds: numberOr0($('wecom-debounce').value),
  };
  const typed = [];
  for (const [id, key] of SECRETS) {
    const raw = $(id).value;
    const value = key === 'corpSecret' ? raw : raw.trim();
    if (value) {
      body[key] = value;
      typed.push(id);
    }
  }
  try {
    const res = await send(`${getApiUrl()}/channel/wecom/config`, 'PUT', body);
    if (!res.ok) {
      showStatus(status, errorOf(await jsonOf(res), '保存失败'), 'error', CHANNEL_STATUS_MS);
      return;
    }
    showStatus(status, '已保存', 'success', CHANNEL_STATUS_MS);
    for (const id of typed) {
      $(id).value = '';
      $(id).placeholder = CONFIGURED;
    }
  } catch (err) {
    showStatus(status, (err && err.message) || '保存失败', 'error', CHANNEL_STATUS_MS);
  } finally {
    release();
  }
}

function initMailSettings() {
  $('mail-tenant-add').addEventListener('click', () => addAccount('tenant'));
  $('mail-personal-add').addEventListener('click', () => addAccount('personal'));
  $('wecom-enabled').addEventListener('change', applyChannelToggle);
  $('wecom-save').disabled = true;
  $('wecom-save').addEventListener('click', () => saveChannel());
  applyChannelToggle();
}

export { initMailSettings, loadMailTab, loadChannelTab, mailIdOf };
