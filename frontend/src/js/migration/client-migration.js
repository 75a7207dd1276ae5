// Client data migrations: bring local storage to the current layout. Local storage is only a
// cache of interface state (the backend holds the real data), so a migration never clears it
// wholesale; it rewrites the values it knows and skips what it cannot read.

const VERSION_KEY = 'orvel_client_migration_version';
const APPSTATE_PREFIX = 'orvel:appstate:';
const CURRENT_VERSION = 4;

function storedVersion() {
  const n = parseInt(localStorage.getItem(VERSION_KEY) ?? '', 10);
  return Number.isFinite(n) ? n : 0;
}

// Version 4 stops reopening a conversation from a stale `workspace.openedSessionId` left in
// app-state values by older builds.
function dropStaleOpenedSession() {
  const keys = [];
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i);
    if (k && k.startsWith(APPSTATE_PREFIX)) keys.push(k);
  }
  let changed = 0;
  for (const k of keys) {
    let value;
    try {
      value = JSON.parse(localStorage.getItem(k) ?? '{}');
    } catch {
      continue;
    }
    const ws = value && typeof value === 'object' ? value.workspace : null;
    if (ws && typeof ws === 'object' && Object.prototype.hasOwnProperty.call(ws, 'openedSessionId')) {
      delete ws.openedSessionId;
      localStorage.setItem(k, JSON.stringify(value));
      changed += 1;
    }
  }
  if (changed > 0) console.log('[Migration] 已清除', changed, '个残留 openedSessionId');
}

function runClientMigrations() {
  const from = storedVersion();
  if (from >= CURRENT_VERSION) return;
  console.log(`[Migration] client data v${from} -> v${CURRENT_VERSION}`);
  dropStaleOpenedSession();
  localStorage.setItem(VERSION_KEY, String(CURRENT_VERSION));
}

export { runClientMigrations, CURRENT_VERSION };
