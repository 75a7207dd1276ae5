// The program's window, from the moment it is shown, through the real program under Xvfb: it
// has the page's own colour before the page has drawn anything (no white window before the
// loading screen).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startHost } from './lib/host-harness.js';

// The shown top-level windows titled `title`, by X id.
function windowsTitled(title) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)].filter((m) => m[2] === title).map((m) => m[1]);
}

// The colour of the pixel 8 px in from the top left corner of window `id`, as "#RRGGBB", or
// null when the window cannot be read (not shown yet, or gone).
function cornerColour(id) {
  try {
    const out = execFileSync('import', ['-window', id, '-crop', '1x1+8+8', 'txt:-'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return /#[0-9A-F]{6}/i.exec(out)?.[0].toUpperCase() ?? null;
  } catch {
    return null;
  }
}

test('the window shows the page\'s colour before the page draws, never white', async (t) => {
  const seen = [];
  let started = false;
  // Sampled from the start: the program is being started meanwhile.
  const sampling = (async () => {
    while (!started) {
      for (const id of windowsTitled('Orvel')) {
        const colour = cornerColour(id);
        if (colour && seen[seen.length - 1] !== colour) seen.push(colour);
      }
      await new Promise((r) => setImmediate(r));
    }
  })();
  const { stop } = await startHost(t);
  started = true;
  await sampling;
  await stop();
  assert.ok(seen.length > 0, 'the window was seen');
  assert.ok(!seen.includes('#FFFFFF'), `colours shown: ${seen.join(', ')}`);
});
