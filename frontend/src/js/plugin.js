// A plug-in's detail in the app center (its configuration form and, for installed plug-ins,
// save and uninstall) and the super-administrator's install view.
//
// Secret fields are write-only: the form never holds a saved secret, shows a placeholder when
// one is saved, and a save sends a secret only when the member typed one; the service keeps
// the keys a save leaves out.

import { fetchWithAuth, getApiUrl } from './os-core.js';
import { winPushView, winPopView } from './desktop.js';
import { h, fill, icon, showStatus, errorText } from './admin-dom.js';

const CONFIGURED_PLACEHOLDER = '已配置（留空不修改）';
const STATUS_MS = 3000;

const pluginPath = (name, rest = '') => `${getApiUrl()}/plugin/${encodeURIComponent(name)}${rest}`;
const appstoreWindow = () => document.getElementById('win-appstore');
const refreshPlugins = () => window.dispatchEvent(new CustomEvent('appstore:refresh', { detail: { tab: 'plugins' } }));

function displayNameOf(plugin) {
  const manifest = plugin.manifest || plugin;
  return manifest.displayName || manifest.name || plugin.name || '';
}

function fieldInput(key, field, saved) {
  const type = field.secret === true ? 'password' : field.type === 'number' ? 'number' : 'text';
  const input = h('input', { class: 'ui-input plugin-config-input', type, dataset: { key } });
  if (type === 'password') input.autocomplete = 'new-password';
  const fallback = field.placeholder || (field.default !== undefined && field.default !== null ? String(field.default) : '');
  if (field.secret === true) {
    input.placeholder = saved !== undefined && saved !== null && saved !== '' ? CONFIGURED_PLACEHOLDER : fallback;
  } else {
    if (saved !== undefined && saved !== null) input.value = String(saved);
    input.placeholder = fallback;
  }
  return input;
}

// The body of a save: every non-secret field (an empty number field as null, which sets it
// back to its default) and each secret field the member typed into.
function collectConfig(form, schema) {
  const body = {};
  for (const input of form.querySelectorAll('.plugin-config-input')) {
    const key = input.dataset.key;
    const field = schema[key] || {};
    if (field.secret === true) {
      if (input.value !== '') body[key] = input.value;
    } else if (input.type === 'number') {
      body[key] = input.value.trim() === '' ? null : Number(input.value);
    } else {
      body[key] = input.value;
    }
  }
  return body;
}

function renderPluginDetail(containerEl, plugin) {
  const name = String(plugin.name ?? '');
  const manifest = plugin.manifest || plugin;
  const iconText = manifest.icon || plugin.icon;
  const title = displayNameOf(plugin);
  const version = manifest.version || plugin.version;
  const description = manifest.description || plugin.description;
  const schema = plugin.config && typeof plugin.config === 'object' ? plugin.config : {};
  const saved = plugin.userConfig && typeof plugin.userConfig === 'object' ? plugin.userConfig : {};

  const header = h('div', { class: 'plugin-detail-header' },
    h('div', { class: 'plugin-detail-icon' }, iconText ? String(iconText) : icon('ri-plug-2-line')),
    h('div', { class: 'plugin-detail-heading' },
      h('div', { class: 'plugin-detail-name', text: title }),
      version ? h('div', { class: 'plugin-detail-version', text: `v${version}` }) : null,
      plugin.mcpStatus ? h('div', { class: 'plugin-detail-mcp', title: `MCP: ${plugin.mcpStatus}` }, h('span', { class: 'plugin-mcp-dot' }), String(plugin.mcpStatus)) : null,
    ),
  );
  const form = h('div', { class: 'plugin-config-form' });
  for (const [key, field] of Object.entries(schema)) {
    const f = field && typeof field === 'object' ? field : {};
    form.append(
      h('label', { class: 'ui-field plugin-config-field' },
        h('span', { class: 'ui-field__label', text: f.label || key }),
        fieldInput(key, f, saved[key]),
        f.help ? h('span', { class: 'ui-field__hint', text: f.help }) : null,
      ),
    );
  }
  fill(containerEl, header, description ? h('p', { class: 'appstore-detail-desc', text: description }) : null, form);
  if (!plugin.manifest) return;

  const status = h('span', { class: 'ui-status plugin-config-status' });
  const save = h('button', { type: 'button', class: 'ui-btn ui-btn--primary plugin-save-btn' }, icon('ri-save-line'), ' 保存');
  const remove = h('button', { type: 'button', class: 'ui-btn ui-btn--danger plugin-uninstall-btn' }, icon('ri-delete-bin-line'), ' 卸载');
  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      const res = await fetchWithAuth(pluginPath(name, '/config'), {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(collectConfig(form, schema)),
      });
      if (!res.ok) throw new Error((await errorText(res)) || `HTTP ${res.status}`);
      // What was typed into a secret field is sent; the form keeps none of it.
      for (const input of form.querySelectorAll('.plugin-config-input[type="password"]')) {
        if (input.value !== '') input.placeholder = CONFIGURED_PLACEHOLDER;
        input.value = '';
      }
      showStatus(status, '已保存', 'success', STATUS_MS);
    } catch (err) {
      showStatus(status, err.message, 'error', STATUS_MS);
    } finally {
      save.disabled = false;
    }
  });
  remove.addEventListener('click', async () => {
    if (!window.confirm(`确认卸载"${title}"？\n这将同时删除关联的 Agent 和联系人。`)) return;
    try {
      const res = await fetchWithAuth(pluginPath(name), { method: 'DELETE' });
      if (!res.ok) throw new Error((await errorText(res)) || `HTTP ${res.status}`);
    } catch (err) {
      showStatus(status, err.message, 'error', STATUS_MS);
      return;
    }
    // The plug-in is gone: its detail has nothing left to show.
    const win = containerEl.closest('.desktop-window');
    if (win && containerEl.closest('.win-view.active')) winPopView(win);
    refreshPlugins();
  });
  containerEl.append(h('div', { class: 'plugin-detail-actions' }, save, remove, status));
}

// Installs the plug-in at `path`; throws with the service's text.
async function install(path) {
  const res = await fetchWithAuth(`${getApiUrl()}/plugin/install`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path }),
  });
  if (!res.ok) throw new Error((await errorText(res)) || `HTTP ${res.status}`);
}

// Installs, reports a failure in an alert, and on success refreshes the plug-ins tab and runs
// `onDone`.
async function installWithAlert(path, onDone) {
  try {
    await install(path);
  } catch (err) {
    window.alert(`安装失败：${err.message}`);
    return false;
  }
  refreshPlugins();
  await onDone();
  return true;
}

function installCard(p, reload) {
  const label = p.installed ? (p.installedVersion !== p.version ? '更新' : null) : '安装';
  let action;
  if (label) {
    action = h('button', { type: 'button', class: `ui-btn ui-btn--sm ${label === '更新' ? 'ui-btn--secondary' : 'ui-btn--primary'} plugin-install-btn`, text: label, dataset: { path: String(p.path ?? '') } });
    action.addEventListener('click', async () => {
      action.disabled = true;
      action.textContent = '安装中...';
      const ok = await installWithAlert(String(p.path ?? ''), reload);
      if (!ok) {
        action.disabled = false;
        action.textContent = label;
      }
    });
  } else {
    action = h('span', { class: 'plugin-installed-label', text: '已安装' });
  }
  return h('div', { class: 'ui-card plugin-available-card' },
    h('div', { class: 'plugin-detail-icon' }, p.icon ? String(p.icon) : icon('ri-plug-2-line')),
    h('div', { class: 'plugin-available-info' },
      h('div', { class: 'plugin-available-name', text: p.displayName || p.path || '' }),
      p.version ? h('div', { class: 'plugin-available-version', text: `v${p.version}` }) : null,
      p.description ? h('div', { class: 'plugin-available-desc', text: p.description }) : null,
    ),
    action,
  );
}

async function loadAvailable(list) {
  fill(list, h('div', { class: 'appstore-loading', text: '加载中...' }));
  let plugins;
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/plugin/available`);
    if (!res.ok) throw new Error(String(res.status));
    const body = await res.json();
    plugins = Array.isArray(body) ? body : Array.isArray(body && body.plugins) ? body.plugins : [];
  } catch {
    fill(list, h('div', { class: 'appstore-error', text: '加载可用插件失败' }));
    return;
  }
  if (!plugins.length) {
    fill(list, h('div', { class: 'appstore-empty', text: 'add-on/ 目录中未找到内置插件' }));
    return;
  }
  fill(list, plugins.map((p) => installCard(p, () => loadAvailable(list))));
}

let customBound = false;

// Opens the install view of the super-administrator.
async function installPlugin() {
  const win = appstoreWindow();
  if (!win) return;
  const status = document.getElementById('plugin-install-status');
  if (status) fill(status);
  if (!customBound) {
    customBound = true;
    const btn = document.getElementById('plugin-install-custom-btn');
    const input = document.getElementById('plugin-custom-path');
    btn?.addEventListener('click', async () => {
      const path = input.value.trim();
      if (!path) return;
      btn.disabled = true;
      await installWithAlert(path, async () => {
        input.value = '';
        winPopView(win);
      });
      btn.disabled = false;
    });
  }
  winPushView(win, 'plugin-install');
  await loadAvailable(document.getElementById('plugin-available-list'));
}

export { renderPluginDetail, installPlugin, displayNameOf };
