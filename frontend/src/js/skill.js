// A skill's detail in the app center: its description and its file tree, read-only (skills are
// written elsewhere).

import { fetchWithAuth, getApiUrl } from './os-core.js';
import { h, fill, icon } from './admin-dom.js';

const EXT_ICONS = {
  md: ['ri-markdown-line', 'file-icon-md'],
  ts: ['ri-javascript-line', 'file-icon-ts'],
  js: ['ri-javascript-line', 'file-icon-ts'],
  py: ['ri-code-s-slash-line', 'file-icon-py'],
  html: ['ri-html5-line', 'file-icon-html'],
  css: ['ri-css3-line', 'file-icon-file'],
  json: ['ri-braces-line', 'file-icon-file'],
};
const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp']);

// [icon, colour class] of one tree entry.
function entryIcon(entry) {
  if (entry.type === 'dir') return ['ri-folder-3-line', 'file-icon-dir'];
  const name = String(entry.name ?? '');
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (IMAGE_EXTS.has(ext)) return ['ri-image-line', 'file-icon-img'];
  return EXT_ICONS[ext] || ['ri-file-text-line', 'file-icon-file'];
}

function tree(entries, depth) {
  const list = h('ul', { class: 'skill-file-tree' });
  for (const entry of Array.isArray(entries) ? entries : []) {
    const [name, colour] = entryIcon(entry);
    const item = h('li', { class: 'skill-file-item' },
      h('div', { class: 'skill-file-row', style: `padding-left:${depth * 16}px` }, icon(name, `skill-file-icon ${colour}`), h('span', { text: String(entry.name ?? '') })),
    );
    if (Array.isArray(entry.children) && entry.children.length) item.append(tree(entry.children, depth + 1));
    list.append(item);
  }
  return list;
}

async function renderSkillDetail(containerEl, skillName) {
  fill(containerEl, h('div', { class: 'appstore-loading', text: '加载中...' }));
  let body;
  try {
    const res = await fetchWithAuth(`${getApiUrl()}/skill/${encodeURIComponent(skillName)}/files`);
    if (!res.ok) throw new Error(String(res.status));
    body = await res.json();
  } catch {
    fill(containerEl, h('div', { class: 'appstore-error', text: '加载技能详情失败' }));
    return;
  }
  fill(
    containerEl,
    body && body.description ? h('p', { class: 'appstore-detail-desc', text: body.description }) : null,
    h('div', { class: 'appstore-section-title', text: '文件' }),
    tree(body && body.files, 0),
  );
}

export { renderSkillDetail, entryIcon };
