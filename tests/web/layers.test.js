import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { checkLayers } from '../../scripts/check-layers.mjs';
import { sourceTree } from './lib/source-tree.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const tree = (t, files) => sourceTree(t, files, 'orvel-layers-');

test('the front end keeps its layers', () => {
  const out = execFileSync('node', [path.join(root, 'scripts/check-layers.mjs')], { encoding: 'utf8' });
  assert.match(out, /layers respected/);
});

test('layer rule: what passes and what is refused', async (t) => {
  const base = {
    'js/platform.js': 'export const p = 1;',
    'js/os-core.js': "import { p } from './platform.js';\nexport { p };",
    'js/chat.js': "import './os-core.js';\nexport const auth = {};",
    'js/app-windows.js': 'export const w = 1;',
    'js/main.js': "import './chat.js';\nimport './app-windows.js';\nawait import('./updater.js');",
    'js/updater.js': 'export {};',
    'js/marked.min.js': "import('./main.js') /* a library script, not ours */",
  };

  await t.test('accepted', () => {
    const dir = tree(t, {
      ...base,
      'js/fp-mode.js': "import { auth } from './chat.js';",
      'js/mobile-tabs.js': "import { auth } from './chat.js';\nconst m = () => import('./app-windows.js');",
      'js/desktop.js': [
        "// import('./main.js') in a comment",
        "/* import { x } from './main.js' */",
        "const s = \"import('./main.js')\";",
        "const r = /import\\('.\\/main.js'\\)/;",
        "const t = `export * from './main.js'`;",
        "import { p } from './platform.js';",
        "const d = () => import('./fp-mode.js');",
        "const lib = import('/js/marked.min.js');",
      ].join('\n'),
    });
    assert.deepEqual(checkLayers(dir), []);
  });

  const refused = [
    ['a static import upward', 'js/os-core.js', "import { auth } from './chat.js';", 'js/os-core.js:1: L1 module imports js/chat.js of L3'],
    ['a dynamic import upward', 'js/app-state.js', "const m = await import('./main.js');", 'js/app-state.js:1: L2 module loads js/main.js of L6'],
    ['a re-export upward', 'js/platform.js', "export { auth } from './chat.js';", 'js/platform.js:1: L0 module imports js/chat.js of L3'],
    ['an absolute path upward', 'js/auth.js', "import '/js/chat.js';", 'js/auth.js:1: L2 module imports js/chat.js of L3'],
    ['a computed import()', 'js/chat.js', "const name = 'x';\nimport(`./${name}.js`);", 'js/chat.js:2: import() with a computed path cannot be checked; import each module by its literal path'],
    ['an import from a nested folder upward', 'js/ui-kit/modal.js', "import '../desktop.js';", 'js/ui-kit/modal.js:1: L1 module imports js/desktop.js of L2'],
    ['the chat core reaching a built-in app', 'js/chat.js', "import { x } from './schedule.js';", 'js/chat.js:1: L3 module imports js/schedule.js of L4'],
    ['an exception used the wrong way (static)', 'js/mobile-tabs.js', "import { w } from './app-windows.js';", 'js/mobile-tabs.js:1: L2 module imports js/app-windows.js of L5'],
    ['an exception used by another module', 'js/desktop.js', "import { auth } from './chat.js';", 'js/desktop.js:1: L2 module imports js/chat.js of L3'],
    ['a module missing from the table', 'js/brand-new.js', 'export {};', 'js/brand-new.js: not in the layer table of scripts/check-layers.mjs'],
  ];
  for (const [name, file, text, message] of refused) {
    await t.test(`refused: ${name}`, () => {
      const dir = tree(t, { ...base, [file]: text });
      assert.deepEqual(checkLayers(dir), [message]);
    });
  }

  await t.test('the command fails with the list of problems', () => {
    const dir = tree(t, { ...base, 'js/os-core.js': "import './main.js';" });
    let err;
    try {
      execFileSync('node', [path.join(root, 'scripts/check-layers.mjs'), dir], { encoding: 'utf8', stdio: 'pipe' });
    } catch (e) {
      err = e;
    }
    assert.equal(err?.status, 1);
    assert.match(err.stderr, /js\/os-core\.js:1: L1 module imports js\/main\.js of L6/);
  });
});
