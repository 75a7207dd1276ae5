// The member's own layout is the first one drawn after a sign-in: no frame shows the page's
// default (desktop) layout before their function-panel layout, neither after a login through
// the overlay nor at a start with a remembered sign-in.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { seedSignIn, until } from './lib/client-page.js';

// Records, once per drawn frame, which layout of the shell could be seen.
const SAMPLER = () => {
  window.__drawn = [];
  const sample = () => {
    const app = document.getElementById('app');
    if (app && app.style.display !== 'none' && getComputedStyle(app).visibility === 'visible') {
      const mode = app.classList.contains('fp-mode') ? 'fp' : app.classList.contains('desktop-mode') ? 'desktop' : 'none';
      if (window.__drawn[window.__drawn.length - 1] !== mode) window.__drawn.push(mode);
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
};

test('the first layout drawn after a sign-in is the member\'s', async (t) => {
  await t.test('a login through the overlay', async (t) => {
    const { backend, page } = await setup(t);
    await page.addInitScript(SAMPLER);
    await page.goto(backend.url + '/');
    await page.fill('#overlay-username', 'alice');
    await page.fill('#overlay-password', 'alice1234');
    await page.click('#overlay-btn-login');
    await until(page, () => document.getElementById('app').classList.contains('fp-mode') && window.__drawn.length, null, { timeout: 30000, what: 'the shell drawn' });
    assert.deepEqual(await page.evaluate(() => window.__drawn), ['fp']);
  });

  await t.test('a start with a remembered sign-in', async (t) => {
    const { backend, page } = await setup(t);
    await seedSignIn(page, backend, 'alice');
    await page.addInitScript(SAMPLER);
    await page.goto(backend.url + '/');
    await until(page, () => document.getElementById('app').classList.contains('fp-mode') && window.__drawn.length, null, { timeout: 30000, what: 'the shell drawn' });
    assert.deepEqual(await page.evaluate(() => window.__drawn), ['fp']);
  });
});
