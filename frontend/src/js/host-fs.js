// Path helpers and a thin layer over the host's file-system group (window.__HOST__.fs).
//
// The path functions are pure and work everywhere. The file functions look the host group up
// at call time and, on a plain browser page, do nothing and return neutral values (an empty
// list, null, false), so that modules importing them statically load and run on the web too.
// Only a write or a removal rejects there: a caller must never believe that one happened.
//
// Every path is normalised to "/" separators before it reaches the host; what the host then
// accepts (absolute paths inside its grants) is the host's business.

const TAG = '[host-fs]';

function normalizePath(p) {
  if (p === undefined || p === null || p === '') return '';
  return String(p).replace(/\\/g, '/');
}

function joinPath(...parts) {
  return parts
    .map((part) => normalizePath(part))
    .join('/')
    .replace(/\/{2,}/g, '/');
}

function getDirname(filePath) {
  const p = normalizePath(filePath);
  const i = p.lastIndexOf('/');
  if (i <= 0) return '.';
  return p.slice(0, i);
}

// The last segment of a name that may carry "/" or "\" separators, without control
// characters; "." and ".." name no file (empty answer). A file name from a link or a message
// goes through it before it names anything on disk.
function baseName(name) {
  const last = String(name).split(/[\\/]/).pop().replace(/[\u0000-\u001f\u007f]/g, '');
  return last === '.' || last === '..' ? '' : last;
}

// The part of `fullPath` below `basePath`, or null. The base must end at a folder boundary:
// "/sync2/x" is not inside "/sync", and the base itself has no relative path.
function getRelativePath(fullPath, basePath) {
  if (!fullPath || !basePath) return null;
  const full = normalizePath(fullPath);
  const base = normalizePath(basePath);
  if (!full.startsWith(base)) return null;
  let rest = full.slice(base.length);
  if (!base.endsWith('/')) {
    if (rest !== '' && !rest.startsWith('/')) return null;
    rest = rest.slice(1);
  }
  return rest === '' ? null : rest;
}

function hostFs() {
  const host = typeof window !== 'undefined' ? window.__HOST__ : null;
  return (host && host.fs) || null;
}

function hostFn(name) {
  const group = hostFs();
  return group && typeof group[name] === 'function' ? group : null;
}

function timeMs(value) {
  if (value instanceof Date) return value.getTime() || 0;
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  return 0;
}

// Directory entries: {name, isDirectory, isSymlink, size, mtime}. An entry whose listing
// carries its size and time needs nothing more (a link excepted, whose kind is its target's);
// the others are stat'ed one after the other, and a failing stat keeps the entry with size and
// time 0. `isSymlink` is the listing's own word on the entry (stat follows links), so that
// callers can leave links alone.
function listedInfo(entry) {
  return entry.isSymlink !== true && typeof entry.size === 'number' && 'mtime' in entry;
}

async function fsReadDir(folderPath) {
  const dir = normalizePath(folderPath);
  const group = hostFn('readDir');
  if (!group) return [];
  let listing;
  try {
    listing = await group.readDir(dir);
  } catch (err) {
    console.error(`${TAG} readDir failed: ${dir}`, err);
    return [];
  }
  const out = [];
  for (const entry of Array.isArray(listing) ? listing : []) {
    if (!entry || typeof entry.name !== 'string') continue;
    let info = null;
    if (listedInfo(entry)) {
      info = entry;
    } else if (typeof group.stat === 'function') {
      try {
        info = await group.stat(joinPath(dir, entry.name));
      } catch {
        info = null;
      }
    }
    let isDirectory = false;
    if (info && typeof info.isDirectory === 'boolean') isDirectory = info.isDirectory;
    else if (typeof entry.isDirectory === 'boolean') isDirectory = entry.isDirectory;
    out.push({
      name: entry.name,
      isDirectory,
      isSymlink: entry.isSymlink === true,
      size: info && typeof info.size === 'number' ? info.size : 0,
      mtime: info ? timeMs(info.mtime) : 0,
    });
  }
  return out;
}

async function fsReadFile(filePath) {
  const p = normalizePath(filePath);
  const group = hostFn('readFile');
  if (!group) return null;
  try {
    const bytes = await group.readFile(p);
    return bytes instanceof Uint8Array ? bytes : bytes ? new Uint8Array(bytes) : null;
  } catch {
    return null;
  }
}

async function fsEnsureDir(folderPath) {
  const group = hostFn('mkdir');
  if (!group) return;
  try {
    await group.mkdir(normalizePath(folderPath), { recursive: true });
  } catch {
    // An existing folder, or one the write after this will report anyway.
  }
}

// Creates the parent folder, then writes (with the host's write `options` when given);
// resolves with what the host answers, the written file's information. A caller writing many
// files may pass `madeDirs`, a Set of folders it has already made: a write into one of them
// skips the folder call, and when that write fails (the folder was removed meanwhile) the
// folder is made again and the write tried once more.
async function fsWriteFile(filePath, bytes, { madeDirs = null, options } = {}) {
  const p = normalizePath(filePath);
  const group = hostFn('writeFile');
  if (!group) throw new Error(`${TAG} host file write is unavailable: ${p}`);
  const dir = getDirname(p);
  let made = !!madeDirs && madeDirs.has(dir);
  for (;;) {
    if (!made) await fsEnsureDir(dir);
    try {
      const written = await group.writeFile(p, bytes, options);
      if (madeDirs) madeDirs.add(dir);
      return written;
    } catch (err) {
      if (made) {
        madeDirs.delete(dir);
        made = false;
        continue;
      }
      console.error(`${TAG} writeFile failed: ${p}`, err);
      throw err;
    }
  }
}

async function fsRemove(filePath) {
  const p = normalizePath(filePath);
  const group = hostFn('remove');
  if (!group) throw new Error(`${TAG} host remove is unavailable: ${p}`);
  try {
    await group.remove(p);
  } catch (err) {
    console.error(`${TAG} remove failed: ${p}`, err);
    throw err;
  }
}

async function fsExists(p) {
  const group = hostFn('exists');
  if (!group) return false;
  try {
    return (await group.exists(normalizePath(p))) === true;
  } catch {
    return false;
  }
}

// Returns the function that stops the watch, or null. With `withInfo` each event also says
// what each of its paths is as the change is reported (see the host's watch).
async function fsWatch(folderPath, callback, { withInfo = false } = {}) {
  const dir = normalizePath(folderPath);
  const group = hostFn('watch');
  if (!group) {
    console.warn(`${TAG} watch is unavailable: ${dir}`);
    return null;
  }
  try {
    const stop = await group.watch(dir, callback, withInfo ? { recursive: true, withInfo } : { recursive: true });
    return typeof stop === 'function' ? stop : null;
  } catch (err) {
    console.error(`${TAG} watch failed: ${dir}`, err);
    return null;
  }
}

export {
  normalizePath,
  joinPath,
  getDirname,
  getRelativePath,
  baseName,
  fsReadDir,
  fsReadFile,
  fsWriteFile,
  fsRemove,
  fsExists,
  fsEnsureDir,
  fsWatch,
};
