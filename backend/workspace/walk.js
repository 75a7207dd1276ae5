// Every entry below a folder, depth first, as {rel, dir, file} with "/"-separated paths below
// `base`: `file` is false for symbolic links and other special entries, which are listed but
// never followed. A folder that cannot be read counts as empty.

import fsp from 'node:fs/promises';
import path from 'node:path';

async function walkTree(dir, base = '', out = []) {
  let entries;
  try {
    entries = await fsp.readdir(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const rel = base ? `${base}/${e.name}` : e.name;
    if (e.isDirectory()) {
      out.push({ rel, dir: true, file: false });
      await walkTree(path.join(dir, e.name), rel, out);
    } else out.push({ rel, dir: false, file: e.isFile() });
  }
  return out;
}

export { walkTree };
