#!/usr/bin/env node
// Front-end layer rule: a module imports only from its own or a lower layer. Static imports,
// re-exports and import() with a literal path are checked; import() with a computed path is
// refused, since what it loads cannot be checked. Every module under frontend/src/js must be
// placed in the table below (the library scripts copied from npm are skipped).
//
// Usage: node scripts/check-layers.mjs [frontend/src]   (exit code 1 on any violation)

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LIBRARIES, lineAt, tokenize } from './lib/js-scan.mjs';

// Paths relative to frontend/src; a trailing "/**" covers a folder. First match wins.
const LAYERS = [
  // L0: platform detection, client data migration and frame timing
  ['js/platform.js', 0],
  ['js/next-frame.js', 0],
  ['js/readable-text.js', 0],
  ['js/migration/**', 0],
  // L1: the service registry and event bus; the UI kit, whose widgets subscribe to the bus
  ['js/os-core.js', 1],
  ['js/ui-kit/**', 1],
  ['js/i18n/**', 1],
  // L2: page services: sign-in, streams, per-app state, notifications, the status lamp, the
  // window shell and its drivers, the host file-system helpers and the folder sync
  ['js/auth.js', 2],
  ['js/sse-client.js', 2],
  ['js/app-state.js', 2],
  ['js/notification.js', 2],
  ['js/status-indicator.js', 2],
  ['js/desktop.js', 2],
  ['js/builtin-apps.js', 2],
  ['js/desktop-mode.js', 2],
  ['js/fp-mode.js', 2],
  ['js/mobile-tabs.js', 2],
  ['js/host-fs.js', 2],
  ['js/host-download.js', 2],
  ['js/sync-engine.js', 2],
  ['js/sync-hash.js', 2],
  // L3: the chat core (conversation controller, sign-in screens) and the chat view
  ['js/chat.js', 3],
  ['js/chat-stream.js', 3],
  ['js/conversation-list.js', 3],
  ['js/cursor.js', 3],
  ['js/login-overlay.js', 3],
  ['js/account-window.js', 3],
  ['js/todo.js', 3],
  ['js/friend-links.js', 3],
  ['js/friends.js', 3],
  ['js/new-conversation.js', 3],
  ['js/conversation-menu.js', 3],
  ['js/card-import.js', 3],
  ['js/changelog.js', 3],
  ['js/question-handler.js', 3],
  ['js/render.js', 3],
  ['js/link-proxies.js', 3],
  ['js/conversation-info.js', 3],
  ['js/im/**', 3],
  // L4: built-in apps
  ['js/file-explorer.js', 4],
  ['js/file-preview.js', 4],
  ['js/untrusted-frame.js', 4],
  ['js/schedule.js', 4],
  ['js/handover.js', 4],
  ['js/setup.js', 4],
  ['js/setup-dom.js', 4],
  ['js/setup-agents.js', 4],
  ['js/setup-mail.js', 4],
  ['js/mail.js', 4],
  ['js/admin.js', 4],
  ['js/admin-dom.js', 4],
  ['js/admin-transfer.js', 4],
  ['js/organizations.js', 4],
  ['js/users.js', 4],
  ['js/browser.js', 4],
  ['js/wallpaper.js', 4],
  ['js/appstore.js', 4],
  ['js/plugin.js', 4],
  ['js/plugin-card.js', 4],
  ['js/skill.js', 4],
  ['js/mcp.js', 4],
  ['js/mcp-bridge.js', 4],
  ['js/updater.js', 4],
  // L5: plug-in app windows and their bridge
  ['js/app-windows.js', 5],
  ['js/app-bridge.js', 5],
  ['js/app-share-panel.js', 5],
  ['js/app-workspace-consent.js', 5],
  // L6: the page boot
  ['js/main.js', 6],
  ['js/session-app.js', 6],
];

// The three allowed reaches upward: the function-panel driver and the mobile shell read
// `auth` from the chat core, and the mobile shell loads the plug-in window module lazily.
const EXCEPTIONS = [
  { from: 'js/fp-mode.js', to: 'js/chat.js', dynamic: false },
  { from: 'js/mobile-tabs.js', to: 'js/chat.js', dynamic: false },
  { from: 'js/mobile-tabs.js', to: 'js/app-windows.js', dynamic: true },
];

function layerOf(rel) {
  for (const [pattern, layer] of LAYERS) {
    if (pattern.endsWith('/**') ? rel.startsWith(pattern.slice(0, -2)) : rel === pattern) return layer;
  }
  return undefined;
}

// Every import of a module: {spec, dynamic, line}; spec is null for a computed import().
// Static imports and re-exports are `import`/`export` followed by names, "*", "," and braced
// name lists up to `from` and a string; `import "x"` is a bare import; `import(...)` a dynamic
// one, whose path is known only when it is a single literal. A member named `import`
// (`x.import`, `import.meta`) is none of these.
function importsOf(src) {
  const tokens = tokenize(src).tokens;
  const found = [];
  const literal = (tok) => (tok?.t === 's' ? tok.v : tok?.t === 'tpl' && tok.exprs.length === 0 ? tok.quasis[0] : undefined);
  const isP = (tok, v) => tok?.t === 'p' && tok.v === v;
  for (let i = 0; i < tokens.length; i++) {
    const tok = tokens[i];
    if (tok.t !== 'id' || (tok.v !== 'import' && tok.v !== 'export')) continue;
    if (isP(tokens[i - 1], '.') || isP(tokens[i - 1], '?.')) continue;
    const next = tokens[i + 1];
    if (tok.v === 'import' && next?.t === 's') {
      found.push({ spec: next.v, dynamic: false, line: lineAt(src, next.pos) });
      continue;
    }
    if (tok.v === 'import' && isP(next, '(')) {
      const spec = literal(tokens[i + 2]);
      const closed = isP(tokens[i + 3], ')') || isP(tokens[i + 3], ',');
      found.push({ spec: spec !== undefined && closed ? spec : null, dynamic: true, line: lineAt(src, next.pos) });
      continue;
    }
    for (let j = i + 1; j < tokens.length; j++) {
      const t = tokens[j];
      if (t.t === 'id' && t.v === 'from' && tokens[j + 1]?.t === 's') {
        found.push({ spec: tokens[j + 1].v, dynamic: false, line: lineAt(src, tokens[j + 1].pos) });
        break;
      }
      if (isP(t, '{')) {
        while (j < tokens.length && !isP(tokens[j], '}')) j++;
        continue;
      }
      if ((t.t !== 'id' && !isP(t, '*') && !isP(t, ',')) || t.v === 'import' || t.v === 'export') break;
    }
  }
  return found;
}

function listModules(root) {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.name.endsWith('.js') || e.name.endsWith('.mjs')) out.push(path.relative(root, full).split(path.sep).join('/'));
    }
  };
  const js = path.join(root, 'js');
  if (fs.existsSync(js)) walk(js);
  return out.filter((rel) => !LIBRARIES.has(rel)).sort();
}

// Checks every module under `root` (frontend/src); returns a list of messages.
function checkLayers(root) {
  const problems = [];
  for (const rel of listModules(root)) {
    const layer = layerOf(rel);
    if (layer === undefined) {
      problems.push(`${rel}: not in the layer table of scripts/check-layers.mjs`);
      continue;
    }
    const src = fs.readFileSync(path.join(root, rel), 'utf8');
    for (const imp of importsOf(src)) {
      const where = `${rel}:${imp.line}`;
      if (imp.spec === null) {
        problems.push(`${where}: import() with a computed path cannot be checked; import each module by its literal path`);
        continue;
      }
      if (!imp.spec.startsWith('.') && !imp.spec.startsWith('/')) continue; // not one of our modules
      const target = imp.spec.startsWith('/')
        ? imp.spec.slice(1)
        : path.posix.normalize(path.posix.join(path.posix.dirname(rel), imp.spec));
      if (!target.startsWith('js/') || LIBRARIES.has(target)) continue;
      const targetLayer = layerOf(target);
      if (targetLayer === undefined) {
        problems.push(`${where}: imports ${target}, which is not in the layer table`);
        continue;
      }
      if (targetLayer <= layer) continue;
      const allowed = EXCEPTIONS.some((e) => e.from === rel && e.to === target && e.dynamic === imp.dynamic);
      if (!allowed) {
        problems.push(`${where}: L${layer} module ${imp.dynamic ? 'loads' : 'imports'} ${target} of L${targetLayer}`);
      }
    }
  }
  return problems;
}

function main() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const root = path.resolve(process.argv[2] || path.join(here, '../frontend/src'));
  const problems = checkLayers(root);
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`check-layers: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`check-layers: ${listModules(root).length} modules, layers respected`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();

export { checkLayers, importsOf, layerOf };
