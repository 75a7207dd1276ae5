// The session information panel of the chat view: what the open conversation may use (the
// Word add-in's connection, participants, resources, MCP servers, tools, skills, agents),
// the pairing of a Word document by a short code, and the installation of the add-in's
// manifest (inside the host by writing it under the member's home folder, on the web as a
// small installer script). While the panel is closed its button warns when an MCP server of
// the conversation is not connected.
//
// Everything the backend names is put in as text. The manifest is taken only from the
// backend's own origin, only when it is well-formed XML whose addresses all lie on that
// origin, and never larger than a manifest can be.

import { fetchWithAuth, getApiUrl, onSSEEvent } from './os-core.js';
import { isDesktopHost } from './platform.js';

const PANEL_ID = 'im-session-info-panel';
const BODY_ID = 'im-si-panel-body';
const BUTTON_ID = 'im-si-toggle-btn';
const ICON_ID = 'im-si-toggle-icon';
const ISSUE_STATUSES = new Set(['disconnected', 'reconnecting', 'failed']);
const ROLE_LABELS = { owner: '群主', admin: '管理员', member: '成员' };
const MANIFEST_MAX_BYTES = 256 * 1024;
// A value Word would load or run: it must be an http(s) address of the backend.
const ADDRESS = /^\s*(https?|javascript|vbscript|data|file|ftp|wss?|blob):/i;
const NO_WORD_TEXT = '未检测到 Microsoft Word，请先安装 Word 后再试。';

let boundId = null;
let countdown = null;
let mcpIssue = false;
let subscribed = false;
// Each load of the details is numbered: an answer for a conversation no longer bound, or
// overtaken by a later load, draws nothing.
let loadSeq = 0;

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function isWindows() {
  return /Win/.test(navigator.userAgent);
}

function manifestUrl() {
  return `${getApiUrl()}/word/manifest.xml`;
}

function conversationPath(id, rest = '') {
  return `${getApiUrl()}/conversations/${encodeURIComponent(id)}${rest}`;
}

// --- open, closed, bound ----------------------------------------------------------------

function stopCountdown() {
  if (countdown) clearInterval(countdown);
  countdown = null;
}

function updateButton() {
  const btn = $(BUTTON_ID);
  const icon = $(ICON_ID);
  const open = Boolean($(PANEL_ID) && $(PANEL_ID).classList.contains('expanded'));
  if (btn) {
    btn.classList.toggle('has-warning', mcpIssue);
    btn.title = mcpIssue ? 'MCP 连接异常，点击查看详情' : '会话信息';
  }
  if (icon) {
    const name = mcpIssue ? (open ? 'ri-error-warning-fill' : 'ri-error-warning-line') : open ? 'ri-information-fill' : 'ri-information-line';
    icon.className = name;
  }
}

function togglePanel() {
  const panel = $(PANEL_ID);
  if (!panel) return;
  const open = panel.classList.toggle('expanded');
  $(BUTTON_ID)?.classList.toggle('active', open);
  updateButton();
  if (!open) stopCountdown();
  if (open && boundId) loadDetails();
}

function collapsePanel() {
  $(PANEL_ID)?.classList.remove('expanded');
  $(BUTTON_ID)?.classList.remove('active');
  updateButton();
  stopCountdown();
}

// A new binding starts from nothing; binding the conversation already bound (the chat view
// does so at each opening of the panel) keeps what is known of it, the MCP warning included.
function setSessionID(id) {
  if ((id || null) === boundId) return;
  boundId = id || null;
  loadSeq++;
  mcpIssue = false;
  updateButton();
  stopCountdown();
}

// --- the details ------------------------------------------------------------------------

async function loadDetails() {
  const id = boundId;
  if (!id) return;
  const seq = ++loadSeq;
  let details;
  try {
    const res = await fetchWithAuth(conversationPath(id));
    if (!res.ok) return;
    details = await res.json();
  } catch {
    return;
  }
  if (seq !== loadSeq || id !== boundId || !details || typeof details !== 'object') return;
  render(details);
}

const list = (v) => (Array.isArray(v) ? v : []);
const object = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

function effectiveMcp(details) {
  const all = list(details.mcp).filter((m) => m && typeof m === 'object' && typeof m.name === 'string');
  return isDesktopHost ? all : all.filter((m) => m.transport !== 'stdio');
}

function render(details) {
  const body = $(BODY_ID);
  if (!body) return;
  const mcp = effectiveMcp(details);
  mcpIssue = mcp.some((m) => ISSUE_STATUSES.has(m.status));
  updateButton();
  stopCountdown();
  const sections = [wordRow(details.word)];
  const participants = list(details.participants).filter((p) => p && typeof p === 'object');
  if (participants.length) sections.push(participantsSection(participants));
  sections.push(resourcesSection(object(details.scope)), mcpSection(details, mcp), toolsSection(details), namesSection('⚡', '技能', details.skills), namesSection('🤖', 'Agent', details.agents));
  body.replaceChildren(...sections);
}

// A collapsible category: summary (icon, label, brief, chevron) and a row of tags.
function category({ icon, label, brief, tags = [], open = false, extra = '' }) {
  const d = el('details', `si-category${extra ? ' ' + extra : ''}`);
  d.open = open;
  const summary = el('summary', 'si-cat-summary');
  const briefEl = el('span', 'si-cat-brief');
  for (const part of [].concat(brief)) briefEl.append(typeof part === 'string' ? document.createTextNode(part) : part);
  summary.append(el('span', 'si-cat-icon', icon), el('span', 'si-cat-label', label), briefEl, el('i', 'ri-arrow-down-s-line si-cat-chevron'));
  const content = el('div', 'si-cat-body');
  if (tags.length) {
    const row = el('div', 'si-cat-tags');
    row.append(...tags);
    content.append(row);
  }
  d.append(summary, content);
  return d;
}

function participantsSection(participants) {
  const tags = participants.map((p) => {
    const name = p.displayName || p.userID || '';
    const tag = el('span', 'si-tag');
    const first = [...String(p.displayName || '')][0];
    tag.append(el('span', 'si-participant-avatar', first ? first.toUpperCase() : '?'), document.createTextNode(String(name)));
    const role = ROLE_LABELS[p.role];
    if (role) tag.append(el('span', 'si-participant-role', role));
    return tag;
  });
  return category({ icon: '👥', label: '参与人', brief: `${participants.length} 人`, tags });
}

const SCOPE_LABELS = { 'fs.root': '文件', 'outbound.allowedTargets': '邮件' };
const SCOPE_ICONS = { 'fs.root': '📁', 'outbound.allowedTargets': '📧' };

function resourcesSection(scope) {
  const keys = Object.keys(scope).filter((k) => !k.startsWith('mcp.'));
  const brief = keys.length ? keys.map((k) => SCOPE_LABELS[k] || k).join(', ') : '无限制';
  const tags = keys.map((k) => {
    const tag = el('span', 'si-tag');
    if (SCOPE_ICONS[k]) tag.append(document.createTextNode(SCOPE_ICONS[k] + ' '));
    const v = scope[k];
    tag.append(el('span', 'si-scope', `${SCOPE_LABELS[k] || k}: ${Array.isArray(v) ? v.join(', ') : String(v ?? '')}`));
    return tag;
  });
  return category({ icon: '📋', label: '资源', brief, tags });
}

function mcpSection(details, effective) {
  const all = list(details.mcp).filter((m) => m && typeof m.name === 'string');
  const byName = new Map(all.map((m) => [m.name, m]));
  const names = [];
  for (const k of Object.keys(object(details.scope))) {
    if (!k.startsWith('mcp.')) continue;
    const name = k.slice(4);
    const entry = byName.get(name);
    if (!isDesktopHost && entry && entry.transport === 'stdio') continue;
    if (!names.includes(name)) names.push(name);
  }
  for (const m of effective) if (!names.includes(m.name)) names.push(m.name);
  const servers = names.map((name) => {
    const m = byName.get(name) || {};
    return { name, displayName: m.displayName || name, status: m.status || 'disconnected' };
  });
  if (!servers.length) return category({ icon: '🔌', label: 'MCP', brief: '无' });
  const connected = servers.filter((s) => s.status === 'connected').length;
  const unconfigured = servers.filter((s) => s.status === 'unconfigured').length;
  const issues = servers.filter((s) => ISSUE_STATUSES.has(s.status)).length;
  const brief = [`${connected} 正常`];
  if (unconfigured) brief.push(', ', el('span', 'si-brief-neutral', `${unconfigured} 未配置`));
  if (issues) brief.push(', ', el('span', 'si-brief-warn', `${issues} 异常`));
  const dotClass = (s) => (['connected', 'reconnecting', 'unconfigured'].includes(s) ? s : 'disconnected');
  const tags = servers.map((s) => {
    const tag = el('span', 'si-tag mcp');
    tag.append(el('span', `si-mcp-dot ${dotClass(s.status)}`), document.createTextNode(String(s.displayName)));
    return tag;
  });
  return category({ icon: '🔌', label: 'MCP', brief, tags, open: issues > 0, extra: issues > 0 ? 'has-issue' : '' });
}

function toolsSection(details) {
  const tools = list(details.effectiveTools).filter((t) => t && typeof t === 'object');
  let brief;
  if (tools.length) brief = `${tools.length} 个可用`;
  else brief = list(details.permission).length === 0 ? '无限制' : '全部禁用';
  const tags = tools.map((t) => {
    const tag = el('span', 'si-tag allow');
    tag.append(document.createTextNode(`${t.icon ? String(t.icon) : '🔧'} ${String(t.displayName ?? '')}`));
    return tag;
  });
  return category({ icon: '🔧', label: '工具', brief, tags });
}

function namesSection(icon, label, names) {
  if (!Array.isArray(names)) return category({ icon, label, brief: '无限制' });
  if (!names.length) return category({ icon, label, brief: '全部禁用' });
  return category({ icon, label, brief: `${names.length} 个可用`, tags: names.map((n) => el('span', 'si-tag neutral', String(n))) });
}

// --- the Word row -----------------------------------------------------------------------

function wordRow(word) {
  const row = el('div', 'si-row si-row-word');
  const value = el('div', 'si-value');
  row.append(el('span', 'si-label', 'Word'), value);
  const w = object(word);
  if (w.connected === true) {
    const doc = el('span', 'si-word-doc', `${w.documentName ?? ''}${w.platform ? ` (${w.platform})` : ''}`);
    const off = el('button', 'ui-btn ui-btn--danger ui-btn--sm si-btn', '断开');
    off.id = 'si-btn-disconnect';
    off.type = 'button';
    off.addEventListener('click', disconnectWord);
    value.append(el('span', 'si-dot connected'), el('span', 'si-status', '已连接'), doc, off);
  } else {
    const pair = el('button', 'ui-btn ui-btn--secondary ui-btn--sm si-btn', '配对');
    pair.id = 'si-btn-pair';
    pair.type = 'button';
    pair.addEventListener('click', pairWord);
    const install = el('button', 'ui-btn ui-btn--secondary ui-btn--sm si-btn');
    install.id = 'si-btn-install';
    install.type = 'button';
    if (isDesktopHost) install.textContent = '安装';
    else install.append(el('i', 'ri-download-line'), document.createTextNode('下载安装脚本'));
    install.addEventListener('click', () => (isDesktopHost ? installInHost(install) : downloadInstaller()));
    value.append(el('span', 'si-dot disconnected'), el('span', 'si-status', '未连接'), pair, install);
  }
  return row;
}

async function pairWord() {
  const id = boundId;
  if (!id) return;
  let res;
  try {
    res = await fetchWithAuth(conversationPath(id, '/word/pair'), { method: 'POST' });
  } catch {
    return;
  }
  if (id !== boundId) return;
  if (!res.ok) {
    if (res.status === 409) loadDetails();
    return;
  }
  let answer;
  try {
    answer = await res.json();
  } catch {
    return;
  }
  if (id !== boundId) return;
  const value = document.querySelector(`#${BODY_ID} .si-row-word .si-value`);
  if (!value) return;
  const expiry = Date.now() + (Number(answer.expiresIn) || 0);
  const expire = el('span', 'si-expire');
  expire.id = 'si-countdown';
  value.replaceChildren(el('span', 'si-dot waiting'), el('span', 'si-status', '等待'), el('span', 'si-code', String(answer.code ?? '')), expire);
  stopCountdown();
  const tick = () => {
    const node = $('si-countdown');
    if (!node) return stopCountdown();
    const left = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
    if (left === 0) {
      stopCountdown();
      loadDetails();
      return;
    }
    node.textContent = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
  };
  tick();
  if (Date.now() < expiry) countdown = setInterval(tick, 1000);
}

async function disconnectWord() {
  const id = boundId;
  if (!id) return;
  try {
    const res = await fetchWithAuth(conversationPath(id, '/word/connect'), { method: 'DELETE' });
    if (res.ok && id === boundId) loadDetails();
  } catch {
    // Silent: the row stays as it is.
  }
}

// --- the add-in's manifest --------------------------------------------------------------

// The manifest's text when it is one this program may place: from the backend's own origin,
// not too large, well-formed XML, and every address in it on that origin.
async function fetchManifest() {
  const url = new URL(manifestUrl());
  const res = await fetch(url.href, { credentials: 'omit', redirect: 'error' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const text = await res.text();
  const bytes = new TextEncoder().encode(text);
  if (bytes.length > MANIFEST_MAX_BYTES) throw new Error('manifest too large');
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('manifest is not XML');
  const urls = [];
  for (const node of doc.getElementsByTagName('*')) {
    for (const attr of node.attributes) {
      // Namespace names look like addresses but are never fetched.
      if (attr.name === 'xmlns' || attr.name.startsWith('xmlns:')) continue;
      if (ADDRESS.test(attr.value)) urls.push(attr.value.trim());
    }
    if (!node.children.length && ADDRESS.test(node.textContent)) urls.push(node.textContent.trim());
  }
  for (const u of urls) {
    let parsed;
    try {
      parsed = new URL(u);
    } catch {
      throw new Error(`manifest address not allowed: ${u}`);
    }
    if ((parsed.protocol !== 'http:' && parsed.protocol !== 'https:') || parsed.origin !== url.origin) throw new Error(`manifest address not allowed: ${u}`);
  }
  return bytes;
}

async function installInHost(button) {
  button.disabled = true;
  button.textContent = '检测中...';
  try {
    const hasWord = await window.__HOST_INTERNALS__.invoke('check_word_installed');
    if (!hasWord) {
      button.disabled = false;
      button.textContent = '安装';
      await window.__HOST__.dialog.message(NO_WORD_TEXT, { title: 'Orvel Word 加载项', kind: 'warning' });
      return;
    }
    button.textContent = '安装中...';
    const bytes = await fetchManifest();
    const home = String(await window.__HOST__.path.homeDir()).replace(/[/\\]+$/, '');
    const { fsWriteFile } = await import('./host-fs.js');
    const windows = isWindows();
    const target = windows ? `${home}/OrvelAddin/orvel-manifest.xml` : `${home}/Library/Containers/com.microsoft.Word/Data/Documents/wef/orvel-manifest.xml`;
    await fsWriteFile(target, bytes);
    const done = el('button', 'ui-btn ui-btn--secondary ui-btn--sm si-btn success');
    done.type = 'button';
    done.disabled = true;
    done.append(el('i', 'ri-check-line'), document.createTextNode(windows ? '已写入' : '已安装'));
    button.replaceWith(done);
    if (windows) {
      const hint = el('div', 'si-word-hint', '需在 Word → Trust Center → Trusted Catalogs 添加 ');
      hint.append(el('code', null, '%USERPROFILE%\\OrvelAddin'));
      document.querySelector(`#${BODY_ID} .si-row-word`)?.after(hint);
    }
  } catch (err) {
    button.disabled = false;
    button.textContent = '安装失败，重试';
    console.error('[SessionInfo] Install failed:', err);
  }
}

// The manifest address as the scripts may carry it: an http(s) address of the backend
// without quotes, spaces, or the characters the two shells give a meaning to.
function scriptSafeUrl() {
  const url = new URL(manifestUrl());
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new Error('manifest address not allowed');
  const href = url.href;
  if (/["'`$%!^&|<>\\\s;()]/.test(href)) throw new Error('manifest address not allowed');
  return href;
}

function installerScript(windows) {
  const href = scriptSafeUrl();
  if (windows) {
    return {
      name: 'install-word-addin.bat',
      text: [
        '@echo off',
        `set "MANIFEST_URL=${href}"`,
        'set ADDIN_DIR=%USERPROFILE%\\OrvelAddin',
        '',
        'mkdir "%ADDIN_DIR%" 2>nul',
        'curl -fsSL "%MANIFEST_URL%" -o "%ADDIN_DIR%\\orvel-manifest.xml"',
        '',
        'echo Manifest 已下载到: %ADDIN_DIR%\\orvel-manifest.xml',
        'echo 请在 Word Trust Center 配置信任目录: %ADDIN_DIR%',
        'pause',
      ].join('\r\n'),
    };
  }
  return {
    name: 'install-word-addin.sh',
    text: [
      '#!/bin/bash',
      `MANIFEST_URL='${href}'`,
      'TARGET_DIR="$HOME/Library/Containers/com.microsoft.Word/Data/Documents/wef"',
      '',
      'mkdir -p "$TARGET_DIR"',
      'curl -fsSL "$MANIFEST_URL" -o "$TARGET_DIR/orvel-manifest.xml"',
      '',
      'echo "安装完成！请重启 Microsoft Word。"',
    ].join('\n'),
  };
}

function downloadInstaller() {
  let script;
  try {
    script = installerScript(isWindows());
  } catch (err) {
    console.error('[SessionInfo] Install failed:', err);
    return;
  }
  const blob = new Blob([script.text], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = script.name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// --- bus events -------------------------------------------------------------------------

function onWordConnected(payload) {
  if (payload && payload.sessionID && payload.sessionID === boundId) {
    stopCountdown();
    loadDetails();
  }
}

const onWordDisconnected = onWordConnected;

function onMcpStatusChanged() {
  if (boundId) loadDetails();
}

function initSessionInfo() {
  if (subscribed) return;
  subscribed = true;
  onSSEEvent('word.connected', onWordConnected);
  onSSEEvent('word.disconnected', onWordDisconnected);
  onSSEEvent('mcp.status', onMcpStatusChanged);
}

// A click outside the open panel and its button closes it.
document.addEventListener('click', (e) => {
  const panel = $(PANEL_ID);
  if (!panel || !panel.classList.contains('expanded')) return;
  if (panel.contains(e.target) || $(BUTTON_ID)?.contains(e.target)) return;
  collapsePanel();
});

export { togglePanel, collapsePanel, setSessionID, initSessionInfo, onWordConnected, onWordDisconnected, onMcpStatusChanged, installerScript };
