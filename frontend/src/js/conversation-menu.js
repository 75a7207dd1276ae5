// The conversation list's context menu: one menu for the page, placed at the pointer, with
// the one (dangerous) action of deleting the conversation under it. The list is re-rendered
// often, so the menu listens on the list element, not on its items.

// How long a finger rests on a conversation before its menu opens (as for message rows), and
// how far it may drift meanwhile.
const LONG_PRESS_MS = 500;
const MOVE_TOLERANCE_PX = 10;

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

  const rowAt = (target) => {
    const row = target instanceof Element ? target.closest('.conversation-item') : null;
    return row && listEl.contains(row) ? row : null;
  };
  const openAt = (row, x, y) => {
    targetId = row.dataset.conversationId || null;
    menu.classList.add('open');
    // Held inside the window: on a phone the pointer is often near its right edge.
    const r = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(0, Math.min(x, document.documentElement.clientWidth - r.width))}px`;
    menu.style.top = `${Math.max(0, Math.min(y, document.documentElement.clientHeight - r.height))}px`;
  };
  listEl.addEventListener('contextmenu', (e) => {
    const row = rowAt(e.target);
    if (!row) return;
    e.preventDefault();
    openAt(row, e.clientX, e.clientY);
  });

  // A touch screen has no right click: holding a finger on a conversation opens the same
  // menu. Moving the finger (a scroll) or lifting it early cancels; the lift that ends a long
  // press does not also open the conversation.
  let press = null;
  const cancel = () => {
    if (press) clearTimeout(press.timer);
    press = null;
  };
  listEl.addEventListener(
    'touchstart',
    (e) => {
      cancel();
      const row = rowAt(e.target);
      if (!row || e.touches.length !== 1) return;
      const { clientX: x, clientY: y } = e.touches[0];
      press = { x, y, fired: false };
      press.timer = setTimeout(() => {
        if (!press) return;
        press.fired = true;
        openAt(row, x, y);
      }, LONG_PRESS_MS);
    },
    { passive: true },
  );
  listEl.addEventListener(
    'touchmove',
    (e) => {
      if (!press || press.fired) return;
      const t = e.touches[0];
      if (Math.hypot(t.clientX - press.x, t.clientY - press.y) > MOVE_TOLERANCE_PX) cancel();
    },
    { passive: true },
  );
  listEl.addEventListener('touchend', (e) => {
    if (press && press.fired) e.preventDefault();
    cancel();
  });
  listEl.addEventListener('touchcancel', cancel, { passive: true });
  item.addEventListener('click', (e) => {
    e.stopPropagation();
    const id = targetId;
    closeConversationMenu();
    if (id) onDelete(id);
  });
  document.addEventListener('click', () => closeConversationMenu());
}

export { initConversationMenu, closeConversationMenu };
