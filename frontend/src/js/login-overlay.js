// The login overlay that covers the page while nobody is signed in, with the first-run
// creation of the super-administrator. Its markup is static in index.html, so that the
// `has-token` rule can hide it before the first paint; this module wires it.

import { auth, API_URL } from './auth.js';
import { isDesktopHost } from './platform.js';

let mode = 'login';
let wired = false;

const byId = (id) => document.getElementById(id);

function setError(text) {
  const el = byId('overlay-error');
  if (el) el.textContent = text;
}

function setMode(next) {
  mode = next;
  const setup = next === 'setup';
  byId('login-fields').hidden = setup;
  byId('setup-fields').hidden = !setup;
  byId('overlay-btn-login').textContent = setup ? '初始化' : '登录';
  byId('overlay-btn-setup').hidden = setup;
  byId('overlay-btn-back').hidden = !setup;
  setError('');
}

async function submitLogin(button) {
  const username = byId('overlay-username').value.trim();
  const password = byId('overlay-password').value;
  if (!username || !password) {
    setError('请输入用户名和密码');
    return;
  }
  button.disabled = true;
  setError('');
  try {
    await auth.login(username, password);
    await auth.saveCredentials(username, password);
  } catch (err) {
    setError((err && err.message) || '登录失败');
    button.disabled = false;
  }
}

async function submitSetup(button) {
  const username = byId('overlay-sa-username').value.trim();
  const password = byId('overlay-sa-password').value;
  if (!username || !password) {
    setError('用户名和密码不能为空');
    return;
  }
  button.disabled = true;
  setError('');
  try {
    await auth.setup({ username, password });
  } catch (err) {
    const message = (err && err.message) || '';
    if (message.toLowerCase().includes('already initialized') || message.includes('已初始化')) {
      setMode('login');
      setError('系统已初始化，请直接登录');
    } else {
      setError(message || '初始化失败');
    }
    button.disabled = false;
  }
}

// The first-run button shows only once the backend has confirmed it is not initialised.
async function probeInitialized() {
  try {
    const res = await fetch(`${API_URL}/health`);
    if (!res.ok) return;
    const body = await res.json();
    if (!body || !body.initialized) {
      if (mode === 'login') byId('overlay-btn-setup').hidden = false;
    }
  } catch {
    // Unreachable backend: the button stays hidden.
  }
}

function setupLoginOverlay() {
  if (wired || !byId('login-overlay')) return;
  wired = true;
  const form = byId('login-form');
  const submit = byId('overlay-btn-login');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (submit.disabled) return;
    if (mode === 'setup') submitSetup(submit);
    else submitLogin(submit);
  });
  byId('overlay-btn-setup').addEventListener('click', () => setMode('setup'));
  byId('overlay-btn-back').addEventListener('click', () => setMode('login'));

  if (isDesktopHost) {
    auth.loadCredentials().then((saved) => {
      if (!saved) return;
      const user = byId('overlay-username');
      const pass = byId('overlay-password');
      // Never overwrite what the member has begun to type.
      if (user.value || pass.value) return;
      user.value = saved.username;
      pass.value = saved.password || '';
    });
  }
  probeInitialized();
}

function showLoginOverlay() {
  document.documentElement.classList.remove('has-token');
  const overlay = byId('login-overlay');
  if (overlay) overlay.classList.remove('hidden');
  const app = byId('app');
  if (app) app.style.display = 'none';
  const submit = byId('overlay-btn-login');
  if (submit) submit.disabled = false;
  // A sign-in the server ended says why.
  const reason = auth.takeLogoutReason();
  if (reason) setError(reason);
}

// After an explicit logout nothing of the member may stay in the form: one click on "登录"
// would sign them back in.
function clearLoginForm() {
  for (const id of ['overlay-username', 'overlay-password', 'overlay-sa-username', 'overlay-sa-password']) {
    const input = byId(id);
    if (input) input.value = '';
  }
  setError('');
}

function hideLoginOverlay() {
  const overlay = byId('login-overlay');
  if (overlay) overlay.classList.add('hidden');
  const app = byId('app');
  if (app) app.style.display = '';
}

export { setupLoginOverlay, showLoginOverlay, hideLoginOverlay, clearLoginForm };
