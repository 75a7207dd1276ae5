// The demo files of the workspaces, made by scripts/make-workspace-fixtures.mjs with the real
// document generators. Making them takes about a second, so one set is made per version of the
// script and kept in the temporary folder; every seeding copies it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, '../../scripts/make-workspace-fixtures.mjs');

let made = null;

function fixtureDir() {
  if (made && fs.existsSync(made)) return made;
  const hash = crypto.createHash('sha256').update(fs.readFileSync(SCRIPT)).digest('hex').slice(0, 16);
  const dir = path.join(os.tmpdir(), `orvel-workspace-fixtures-${hash}`);
  if (!fs.existsSync(path.join(dir, 'mine'))) {
    // Made beside and renamed into place, so that parallel test runs never see half a set.
    const tmp = fs.mkdtempSync(dir + '-tmp-');
    execFileSync(process.execPath, [SCRIPT, tmp], { stdio: ['ignore', 'ignore', 'inherit'] });
    try {
      fs.renameSync(tmp, dir);
    } catch {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
  made = dir;
  return dir;
}

// Copies the member files into `mineDir` and the shared ones into `sharedDir` (either may be
// null), over whatever is there.
function seedWorkspaceFiles(mineDir, sharedDir) {
  const dir = fixtureDir();
  if (mineDir) fs.cpSync(path.join(dir, 'mine'), mineDir, { recursive: true });
  if (sharedDir) fs.cpSync(path.join(dir, 'shared'), sharedDir, { recursive: true });
}

export { seedWorkspaceFiles, fixtureDir };
