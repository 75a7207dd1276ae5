// The plan panel above the chat view's input bar: the agent's plan for the open conversation,
// one line with a dot per item and the current item, opened into the full list by a click.
// It shows only while an item is pending or in progress, so a finished plan goes by itself.

import { fetchWithAuth, getApiUrl } from './os-core.js';
import { el } from './ui-kit/dom.js';

const SYMBOLS = { pending: '○', in_progress: '▶', completed: '✓', cancelled: '✕' };
const CLASS_NAME = /^[A-Za-z0-9_-]+$/;

// Statuses and priorities come from the agent: only plain words become class names.
function token(value) {
  const s = String(value ?? '');
  return CLASS_NAME.test(s) ? s : 'unknown';
}

class TodoUI {
  constructor(container) {
    this.container = container || null;
    this.todos = [];
    this.sessionID = null;
    this.isCollapsed = true;
    this.render();
  }

  setSession(sessionID) {
    this.sessionID = sessionID;
    return this.loadTodos();
  }

  async loadTodos() {
    const sessionID = this.sessionID;
    if (!sessionID) return;
    try {
      const res = await fetchWithAuth(`${getApiUrl()}/conversations/${encodeURIComponent(sessionID)}/todos`);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const todos = await res.json();
      // The member may have opened another conversation meanwhile: its plan is not this one.
      if (this.sessionID !== sessionID) return;
      this.todos = Array.isArray(todos) ? todos.filter((t) => t && typeof t === 'object') : [];
      this.render();
    } catch (err) {
      console.warn('[TodoUI] Failed to load todos', err);
    }
  }

  updateTodos(todos) {
    this.todos = Array.isArray(todos) ? todos.filter((t) => t && typeof t === 'object') : [];
    this.render();
  }

  toggleCollapse() {
    this.isCollapsed = !this.isCollapsed;
    this.render();
  }

  clear() {
    this.todos = [];
    this.sessionID = null;
    this.render();
  }

  render() {
    const box = this.container;
    if (!box) return;
    const active = this.todos.filter((t) => t.status === 'pending' || t.status === 'in_progress');
    if (!active.length) {
      box.replaceChildren();
      box.style.display = 'none';
      return;
    }
    box.style.display = 'block';
    const current = this.todos.find((t) => t.status === 'in_progress') || this.todos.find((t) => t.status === 'pending');
    const panel = el('div', 'todo-panel-compact' + (this.isCollapsed ? '' : ' open'));
    const header = el('div', 'todo-header-compact');
    const dots = el('div', 'todo-dots');
    for (const t of this.todos) dots.appendChild(el('span', `todo-dot dot-${token(t.status)}`));
    header.append(
      el('i', 'ri-play-fill todo-play'),
      el('span', 'todo-title', 'TODO'),
      dots,
      el('span', 'todo-current', String(current.content ?? '')),
      el('i', 'ri-arrow-down-s-line todo-chevron'),
    );
    header.addEventListener('click', () => this.toggleCollapse());
    panel.appendChild(header);
    if (!this.isCollapsed) {
      const list = el('div', 'todo-list-compact');
      for (const t of this.todos) {
        const row = el('div', `todo-item-compact status-${token(t.status)} priority-${token(t.priority)}`);
        row.append(el('span', 'todo-status-symbol', SYMBOLS[t.status] || '○'), el('span', 'todo-text', String(t.content ?? '')));
        list.appendChild(row);
      }
      panel.appendChild(list);
    }
    box.replaceChildren(panel);
  }
}

export { TodoUI };
