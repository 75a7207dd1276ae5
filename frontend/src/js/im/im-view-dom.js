// The chat view's fixed structure: header with the context ring, the session information
// panel, the message list, the typing indicator, the plan area and the input bar. Built once
// at mount; the view keeps references to the pieces it drives.

const RING_CIRCUMFERENCE = 50.265;
const SVG_NS = 'http://www.w3.org/2000/svg';

function el(tag, className, attrs = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

function iconButton(className, title, iconClass, attrs = {}) {
  const btn = el('button', className, { type: 'button', title, ...attrs });
  btn.appendChild(el('i', iconClass));
  return btn;
}

function hide(node) {
  node.style.display = 'none';
  return node;
}

function ringCircle(slot, extra = {}) {
  const c = document.createElementNS(SVG_NS, 'circle');
  const attrs = { 'data-slot': slot, cx: '10', cy: '10', r: '8', fill: 'none', 'stroke-width': '2.5', ...extra };
  for (const [k, v] of Object.entries(attrs)) c.setAttribute(k, v);
  return c;
}

function buildRing() {
  const wrapper = hide(el('div', 'im-token-ring-wrapper context-tooltip-wrapper'));
  const svg = document.createElementNS(SVG_NS, 'svg');
  for (const [k, v] of Object.entries({
    width: '20', height: '20', viewBox: '0 0 20 20', 'aria-label': 'Context window usage', class: 'im-token-ring',
  })) {
    svg.setAttribute(k, v);
  }
  const bg = ringCircle('context-circle-bg');
  const progress = ringCircle('context-circle-progress', {
    'stroke-dasharray': String(RING_CIRCUMFERENCE),
    'stroke-dashoffset': String(RING_CIRCUMFERENCE),
    'stroke-linecap': 'round',
  });
  svg.append(bg, progress);
  wrapper.appendChild(svg);
  return { wrapper, progress };
}

function buildViewDom() {
  const root = el('div', 'im-chat-view');

  const header = el('div', 'im-chat-header');
  const backBtn = iconButton('im-back-btn', '返回列表', 'ri-arrow-left-line');
  const titles = el('div', 'im-chat-titles');
  const title = el('div', 'im-chat-title');
  const subtitle = el('div', 'im-chat-subtitle');
  titles.append(title, subtitle);
  const actions = el('div', 'im-chat-actions');
  const siToggle = el('button', 'si-toggle-btn im-si-toggle-btn', { type: 'button', id: 'im-si-toggle-btn', title: '会话详情' });
  siToggle.appendChild(el('i', 'ri-information-line', { id: 'im-si-toggle-icon' }));
  const ring = buildRing();
  actions.append(siToggle, ring.wrapper);
  header.append(backBtn, titles, actions);

  const infoPanel = el('div', 'im-session-info-panel', { id: 'im-session-info-panel' });
  infoPanel.appendChild(el('div', 'im-si-content', { id: 'im-si-panel-body' }));

  const list = el('div', 'im-message-list');
  const typing = hide(el('div', 'im-typing-indicator'));
  const todo = hide(el('div', 'im-todo-container'));

  const inputArea = el('div', 'im-input-area');
  const attachmentPreview = hide(el('div', 'im-attachment-preview'));
  const inputWrapper = el('div', 'im-input-wrapper');
  const replyBar = hide(el('div', 'im-reply-bar'));
  const replyClose = el('button', 'reply-close', { type: 'button', title: '取消引用' });
  replyClose.textContent = '×';
  const replyContent = el('div', 'reply-content');
  replyBar.append(replyClose, replyContent);
  const fileInput = el('input', 'im-file-input', { type: 'file', multiple: '' });
  fileInput.hidden = true;
  const input = el('textarea', 'im-input', { rows: '1', placeholder: '' });
  const attachBtn = iconButton('im-attach-btn', '上传文件', 'ri-attachment-2');
  const shareBtn = iconButton('im-share-btn', '分享内容', 'ri-share-forward-line');
  const stopBtn = hide(iconButton('im-stop-btn', '停止执行', 'ri-stop-circle-line'));
  const sendBtn = iconButton('im-send-btn', '发送', 'ri-send-plane-fill');
  inputWrapper.append(replyBar, fileInput, input, attachBtn, shareBtn, stopBtn, sendBtn);
  inputArea.append(attachmentPreview, inputWrapper);

  root.append(header, infoPanel, list, typing, todo, inputArea);
  return {
    root,
    refs: {
      header, backBtn, title, subtitle, siToggle, ringWrapper: ring.wrapper, ringProgress: ring.progress,
      infoPanel, list, typing, todo, inputArea, attachmentPreview, inputWrapper, replyBar, replyContent,
      replyClose, fileInput, input, attachBtn, shareBtn, stopBtn, sendBtn,
    },
  };
}

export { buildViewDom, RING_CIRCUMFERENCE };
