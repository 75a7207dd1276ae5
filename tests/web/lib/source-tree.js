// A small source tree on disk for the checkers' tests: {relative path: text}, removed when the
// test ends.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

function sourceTree(t, files, prefix = 'orvel-tree-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

export { sourceTree };
