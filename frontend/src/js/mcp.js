// MCP servers in the app center: the list the member's role may read, and each server's
// credential form. Credentials are write-only: a saved value is never put back into the form;
// a save sends only what was typed (the service keeps the rest), then reconnects the server.

import { fetchWithAuth, getApiUrl, getAuth } from './os-core.js';
import { h, fill } from './admin-dom.js';

const CONFIGURED_PLACEHOLDER = '已配置（留空不修改）';

// Resolves {servers}: everything for the super-administrator, the tenant's for anyone else.
async function loadMcpCards() {
  const path = getAuth().isSuperAdmin() ? '/admin/mcp' : '/setup/mcp';
  const res = await fetchWithAuth(getApiUrl() + path);
  if (!res.ok) throw new Error('Failed to load MCP config');
  const body = await res.json();
  return { servers: Array.isArray(body && body.servers) ? body.servers : [] };
}

const mcpPath = (name, rest) => `${getApiUrl()}/setup/mcp/${encodeURIComponent(name)}/${rest}`;

// Saves the typed credentials of server `name` from `form`, then reconnects it.
async function saveMcpCredentials(name, form) {
  const btn = form && form.querySelector('.mcp-save-btn');
  if (!btn) return;
  btn.disabled = true;
  btn.textContent = '保存中...';
  btn.classList.remove('is-success');
  const body = {};
  for (const input of form.querySelectorAll('.mcp-cred-input')) {
    if (input.value !== '') body[input.dataset.key] = input.value;
  }
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/api/app-state/${encodeURIComponent(`mcp-${name}`)}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`保存失败：${res.status}`);
    const again = await fetchWithAuth(mcpPath(name, 'reconnect'), { method: 'POST' });
    if (!again.ok) throw new Error(`重连失败：${again.status}`);
    // The typed values are sent: nothing of them stays in the page.
    for (const input of form.querySelectorAll('.mcp-cred-input')) {
      if (input.value !== '') input.placeholder = CONFIGURED_PLACEHOLDER;
      input.value = '';
    }
    btn.textContent = '已保存';
    btn.classList.add('is-success');
    btn.disabled = false;
  } catch (err) {
    console.error('[mcp] credential save failed:', err);
    btn.textContent = '保存失败，重试';
    btn.disabled = false;
  }
}

// The credential form of server `name` in `container`; `description` is the item's own text.
async function renderMcpDetail(container, name, description) {
  fill(container, h('div', { class: 'appstore-loading', text: '加载中...' }));
  let res;
  try {
    res = await fetchWithAuth(mcpPath(name, 'config'));
  } catch (err) {
    fill(container, h('div', { class: 'appstore-error', text: `加载失败：${err.message}` }));
    return;
  }
  if (!res.ok) {
    fill(container, h('div', { class: 'appstore-error', text: `无法加载 MCP 配置：${res.status}` }));
    return;
  }
  let body;
  try {
    body = await res.json();
  } catch (err) {
    fill(container, h('div', { class: 'appstore-error', text: `加载失败：${err.message}` }));
    return;
  }
  const text = description || (body && body.description) || '';
  const fields = Array.isArray(body && body.fields) ? body.fields : [];
  const desc = text ? h('p', { class: 'appstore-detail-desc', text }) : null;
  if (!fields.length) {
    fill(container, desc, h('p', { class: 'appstore-detail-note', text: '此 MCP 无需配置凭证。' }));
    return;
  }
  const form = h('div', { class: 'mcp-cred-form' });
  for (const f of fields) {
    const label = String(f.label ?? f.key ?? '');
    form.append(
      h('label', { class: 'ui-field' },
        h('span', { class: 'ui-field__label', text: label }),
        h('input', {
          class: 'ui-input mcp-cred-input',
          type: 'password',
          autocomplete: 'new-password',
          dataset: { key: String(f.key ?? '') },
          placeholder: f.savedValue ? CONFIGURED_PLACEHOLDER : `输入 ${label}`,
        }),
      ),
    );
  }
  form.append(h('button', { type: 'button', class: 'ui-btn ui-btn--primary mcp-save-btn', text: '保存并重连', on: { click: () => saveMcpCredentials(name, form) } }));
  fill(container, desc, form);
}

// The page global the form's save goes through; the buttons themselves hold their server's
// name in a closure and never name it in markup.
window._saveMcpCredentials = (name) => {
  const form = document.querySelector('#win-appstore .mcp-cred-form');
  return saveMcpCredentials(name, form);
};

export { loadMcpCards, renderMcpDetail, saveMcpCredentials };
