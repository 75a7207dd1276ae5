// Process trees from /proc: a program started for a test or a benchmark brings the engine's
// helper processes with it, and none of them may outlive the run.

import fs from 'node:fs';

// The process ids below `pid` (its children, theirs, ...).
function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const tid of tids) {
      let kids = '';
      try {
        kids = fs.readFileSync(`/proc/${p}/task/${tid}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const k of kids.split(' ').filter(Boolean).map(Number)) {
        out.push(k);
        walk(k);
      }
    }
  };
  walk(pid);
  return out;
}

// True while `pid` runs (a zombie has finished).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export { descendants, running };
