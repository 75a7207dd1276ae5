// The member's consent before a marketplace app touches a workspace file. The dialog is drawn
// by the page itself, outside the app's frame: the frame has an opaque origin and can neither
// reach nor click the page's DOM, which is what makes the answer trustworthy. Every call asks
// anew; nothing is remembered, and several calls stack their dialogs.
//
// An app names the file and can choose that name to mislead: control and direction-override
// characters are shown as visible escapes, "拒绝" holds the focus, and "允许本次" ignores
// clicks in its first half second, so that a click aimed at whatever was there before cannot
// land on it.

import { ensureStyle } from './ui-kit/dom.js';

const STYLE_ID = 'ws-consent-style';
const ALLOW_DELAY_MS = 500;

const ACTION_LABELS = { read: '读取', write: '写入', list: '列出目录', delete: '删除' };

const STYLE = `
.ws-consent-overlay { position: fixed; inset: 0; z-index: 100000; display: flex; align-items: center; justify-content: center; background: rgba(0, 0, 0, 0.45); }
.ws-consent-dialog { width: 440px; max-width: 90vw; padding: 20px 22px; border-radius: 12px; background: var(--bg-card, #faf7f0); color: var(--text-main, #3c3226); box-shadow: 0 16px 48px rgba(60, 50, 38, 0.18); }
.ws-consent-title { font-size: 1rem; font-weight: 600; line-height: 1.5; margin-bottom: 14px; overflow-wrap: anywhere; }
.ws-consent-file { padding: 10px 12px; border-radius: 8px; background: var(--bg-panel, #efe9dc); overflow-wrap: anywhere; }
.ws-consent-name { font-weight: 600; }
.ws-consent-path { margin-top: 4px; font-size: 0.78rem; color: var(--text-muted, #8c7e6a); }
.ws-consent-files { margin: 4px 0 0 18px; max-height: 120px; overflow-y: auto; font-size: 0.78rem; list-style: disc; }
.ws-consent-actions { display: flex; justify-content: flex-end; gap: 8px; margin-top: 18px; }
`;


// C0 and C1 controls, and the marks that reorder or hide text (bidi embeddings, overrides and
// isolates, zero-width characters), become \u{…} so the member sees that they are there.
// eslint-disable-next-line no-control-regex
const HIDDEN_CHARS = /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/g;

function visible(text) {
  return String(text ?? '').replace(HIDDEN_CHARS, (c) => `\\u{${c.codePointAt(0).toString(16)}}`);
}

function actionLabel(action) {
  return ACTION_LABELS[action] || String(action ?? '');
}

function shownName(path) {
  const p = String(path ?? '');
  const trimmed = p.replace(/\/+$/, '');
  const name = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return name || p;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Resolves true when the member allows this one operation, false when they refuse (or
// `signal` aborts first: the app has stopped waiting, so the dialog closes as refused).
// `files` are the files a folder read takes along; `scope` "member" names the member's own
// folder: the member sees everything the operation touches.
function confirmWorkspaceAccess({ appName, action, path, files, scope, signal } = {}) {
  ensureStyle(STYLE_ID, STYLE);
  return new Promise((resolve) => {
    const overlay = el('div', 'ws-consent-overlay');
    const dialog = el('div', 'ws-consent-dialog');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    const title = el('div', 'ws-consent-title', `⚠️ 第三方应用「${visible(appName)}」请求【${visible(actionLabel(action))}】文件`);
    const file = el('div', 'ws-consent-file');
    file.append(el('div', 'ws-consent-name', visible(shownName(path))), el('div', 'ws-consent-path', `完整路径：${visible(path)}`));
    if (Array.isArray(files) && files.length) {
      const list = el('ul', 'ws-consent-files');
      for (const f of files) list.appendChild(el('li', '', visible(f)));
      file.append(el('div', 'ws-consent-path', `同时读取 ${files.length} 个文件：`), list);
    }
    if (scope === 'member') file.append(el('div', 'ws-consent-path ws-consent-scope', '范围：我的个人目录'));
    const actions = el('div', 'ws-consent-actions');
    const deny = el('button', 'ui-btn ui-btn--ghost ws-consent-deny', '拒绝');
    deny.type = 'button';
    const allow = el('button', 'ui-btn ui-btn--primary ws-consent-allow', '允许本次');
    allow.type = 'button';
    actions.append(deny, allow);
    dialog.append(title, file, actions);
    overlay.appendChild(dialog);

    const shownAt = performance.now();
    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      overlay.remove();
      signal?.removeEventListener('abort', onAbort);
      resolve(answer);
    };
    const onAbort = () => finish(false);

    allow.addEventListener('click', () => {
      if (performance.now() - shownAt < ALLOW_DELAY_MS) return;
      finish(true);
    });
    deny.addEventListener('click', () => finish(false));
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) finish(false);
    });
    if (signal) {
      if (signal.aborted) {
        resolve(false);
        return;
      }
      signal.addEventListener('abort', onAbort);
    }
    document.body.appendChild(overlay);
    deny.focus();
  });
}

export { confirmWorkspaceAccess };
