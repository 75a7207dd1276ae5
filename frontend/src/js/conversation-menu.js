// The conversation list's context menu: one menu for the page, placed at the pointer, with
// the one (dangerous) action of deleting the conversation under it. The list is re-rendered
// often, so the menu listens on the list element, not on its items.

let menu = null;
let targetId = null;

function closeConversationMenu() {
  menu?.classList.remove('open');
  targetId = null;
}

// onDelete(conversationId) runs for the menu's button.
function initConversationMenu(listEl, onDelete) {
  if (menu || !listEl) return;
  menu = document.createElement('div');
  menu.className = 'conversation-ctx-menu';
  const item = document.createElement('button');
  item.type = 'button';
  item.className = 'conversation-ctx-item conversation-ctx-item--danger';
  const icon = document.createElement('i');
  icon.className = 'ri-delete-bin-line';
  const label = document.createElement('span');
  label.textContent = '删除会话';
  item.append(icon, label);
  menu.appendChild(item);
  document.body.appendChild(menu);

  listEl.addEventListener('contextmenu', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.conversation-item') : null;
    if (!row || !listEl.contains(row)) return;
    e.preventDefault();
    targetId = row.dataset.conversationId || null;
    menu.style.left = `${e.clientX}px`;
    menu.style.top = `${e.clientY}px`;
    menu.classList.add('open');
  });
  item.addEventListener('click', (e) => {
    e.stopPropagation();
    const id = targetId;
    closeConversationMenu();
    if (id) onDelete(id);
  });
  document.addEventListener('click', () => closeConversationMenu());
}

export { initConversationMenu, closeConversationMenu };
