// The account window (`win-user`): the signed-in member's profile, balance and usage, the
// window's own login form, the password change view and the explicit logout.

import { auth, fetchWithAuth, API_URL } from './auth.js';
import { pageLocale } from './platform.js';
import { clearLoginForm } from './login-overlay.js';

const ROLE_BADGES = {
  'super-admin': ['超级管理员', 'role-sa'],
  admin: ['管理员', 'role-admin'],
  user: ['普通用户', 'role-user'],
};

let wired = false;

const byId = (id) => document.getElementById(id);

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

// 1,000,000 and above in millions ("2.0M"), 1,000 and above in thousands ("1.5k").
function formatTokenCount(n) {
  const v = Number(n) || 0;
  if (v >= 1000000) return `${(v / 1000000).toFixed(1)}M`;
  if (v >= 1000) return `${(v / 1000).toFixed(1)}k`;
  return String(Math.trunc(v));
}

function writeBalance(balance) {
  setText('user-balance-value', `¥ ${(Number(balance) || 0).toFixed(2)}`);
}

function writeUsage(usage) {
  setText('user-usage-input', formatTokenCount(usage && usage.inputTokens));
  setText('user-usage-output', formatTokenCount(usage && usage.outputTokens));
}

function updateAuthUI() {
  const user = auth.getUser();
  const form = byId('auth-form');
  const info = byId('user-info');
  if (!user) {
    if (form) form.style.display = '';
    if (info) info.style.display = 'none';
    for (const id of ['auth-username', 'auth-password']) {
      const el = byId(id);
      if (el) el.value = '';
    }
    setText('auth-error', '');
    return;
  }
  if (form) form.style.display = 'none';
  if (info) info.style.display = 'flex';
  const name = String(user.username || '');
  setText('user-avatar', name.charAt(0).toUpperCase());
  setText('user-display-name', name);
  setText('desktop-menubar-user', name);
  const badge = byId('user-role-badge');
  if (badge) {
    const [label, cls] = ROLE_BADGES[user.role] || [String(user.role || ''), 'role-user'];
    badge.textContent = label;
    badge.className = `user-role-badge ${cls}`;
  }
  setText('user-id', String(user.id ?? ''));
  const created = user.createdAt ? new Date(user.createdAt) : null;
  setText('user-created', created && !isNaN(created) ? `加入于 ${created.toLocaleDateString(pageLocale)}` : '');
  const balanceBlock = document.querySelector('#user-info .user-balance');
  if (user.role === 'user') {
    if (balanceBlock) balanceBlock.style.display = 'none';
    return;
  }
  if (balanceBlock) balanceBlock.style.display = '';
  writeBalance(user.balance);
  writeUsage(user.usage);
}

// The window's view stack. The window shell owns the general one; these two views are the
// account window's own, so it switches them itself.
function showView(name) {
  const win = byId('win-user');
  if (!win) return;
  for (const v of win.querySelectorAll('.win-view')) v.classList.toggle('active', v.dataset.view === name);
}

async function windowLogin() {
  const username = byId('auth-username').value.trim();
  const password = byId('auth-password').value;
  if (!username || !password) {
    setText('auth-error', '请输入用户名和密码');
    return;
  }
  setText('auth-error', '');
  try {
    await auth.login(username, password);
    updateAuthUI();
  } catch (err) {
    setText('auth-error', (err && err.message) || '登录失败');
  }
}

async function explicitLogout() {
  await auth.clearCredentials();
  clearLoginForm();
  await auth.logout();
}

function openPasswordView() {
  for (const id of ['pwd-old', 'pwd-new', 'pwd-confirm']) byId(id).value = '';
  setText('pwd-error', '');
  showView('change-password');
}

async function submitPassword() {
  const oldPassword = byId('pwd-old').value;
  const newPassword = byId('pwd-new').value;
  const confirm = byId('pwd-confirm').value;
  if (!oldPassword || !newPassword) return setText('pwd-error', '请填写所有字段');
  if (newPassword !== confirm) return setText('pwd-error', '两次输入的新密码不一致');
  if (newPassword.length < 4) return setText('pwd-error', '密码太短');
  const button = byId('pwd-submit');
  button.disabled = true;
  button.textContent = '修改中...';
  setText('pwd-error', '');
  try {
    const res = await fetchWithAuth(`${API_URL}/auth/password`, {
      method: 'PUT',
      body: JSON.stringify({ oldPassword, newPassword }),
    });
    if (!res.ok) {
      let message = '';
      try {
        const body = await res.json();
        message = body && body.error;
      } catch {
        message = res.statusText;
      }
      setText('pwd-error', message || '修改失败');
      return;
    }
    showView('profile');
  } catch (err) {
    setText('pwd-error', (err && err.message) || '修改失败');
  } finally {
    button.disabled = false;
    button.textContent = '修改';
  }
}

// Wires the window once per page (at the first sign-in).
function initAccountWindow() {
  if (wired || !byId('win-user')) return;
  wired = true;
  byId('btn-login').addEventListener('click', windowLogin);
  byId('auth-password').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') windowLogin();
  });
  byId('btn-logout').addEventListener('click', explicitLogout);
  byId('btn-change-password').addEventListener('click', openPasswordView);
  for (const id of ['change-pwd-back', 'pwd-cancel']) byId(id).addEventListener('click', () => showView('profile'));
  byId('pwd-submit').addEventListener('click', submitPassword);
}

// The role's name as members read it.
function roleLabel(role) {
  return (ROLE_BADGES[role] || [String(role || '')])[0];
}

export { updateAuthUI, initAccountWindow, formatTokenCount, writeBalance, writeUsage, roleLabel };
