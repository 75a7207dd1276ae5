// The updater banner in Chromium, over a recording stand-in for the host's update calls: the
// check 3 s after the module loads, what the banner shows (release notes as text), the
// progress (unknown totals, totals overrun, one write per frame), the restart only after the
// install call returns, the close button locked during a download, and a retry with the same
// handle after a failure.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank, until, frames } from './lib/client-page.js';

const STYLES = ['/css/variables.css', '/css/ui-kit.bundle.css', '/css/layout.css', '/vendor/remixicon/fonts/remixicon.css']
  .map((href) => `<link rel="stylesheet" href="${href}">`)
  .join('');

// window.__HOST_INTERNALS__ and window.__HOST__.core.Channel as the host defines them. The
// check answers `update` (or fails with `checkError`); each install call waits in
// window.__installs for the test to send progress and settle it.
function updaterHost(update, checkError = null) {
  function install([offer, failure]) {
    window.__calls = [];
    window.__installs = [];
    class Channel {
      constructor() {
        this.onmessage = () => {};
      }
    }
    window.__HOST_INTERNALS__ = {
      invoke(cmd, args = {}) {
        window.__calls.push({ cmd, rid: args.rid, channel: args.onEvent instanceof Channel });
        if (cmd === 'updater.check') return failure ? Promise.reject(failure) : Promise.resolve(offer);
        if (cmd === 'updater.downloadAndInstall') {
          return new Promise((resolve, reject) => window.__installs.push({ channel: args.onEvent, resolve, reject }));
        }
        return Promise.resolve(null);
      },
    };
    window.__HOST__ = { core: { Channel } };
    window.__send = (...messages) => {
      const { channel } = window.__installs[window.__installs.length - 1];
      for (const m of messages) channel.onmessage(m);
    };
  }
  return { content: `(${install})(${JSON.stringify([update, checkError])});` };
}

const OFFER = { rid: 7, currentVersion: '0.0.55', version: '0.0.56', date: null, body: '修复了同步问题', rawJson: {} };

async function bannerPage(t, update = OFFER, checkError = null) {
  const { backend, page } = await setup(t);
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.addInitScript(updaterHost(update, checkError));
  await openBlank(page, backend, STYLES);
  const loadedAt = Date.now();
  await page.evaluate(() => import('/js/updater.js'));
  return { page, loadedAt, errors };
}

const state = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('updater-banner');
    if (!b) return null;
    const q = (s) => b.querySelector(s);
    const shown = (n) => !!n && getComputedStyle(n).display !== 'none';
    return {
      show: b.classList.contains('show'),
      version: q('.updater-version').textContent,
      title: q('.updater-title').textContent,
      notes: q('.updater-notes').textContent,
      notesHtml: q('.updater-notes').innerHTML,
      progress: shown(q('.updater-progress')),
      bar: shown(q('.updater-progress-bar')),
      fill: q('.updater-progress-fill').style.width,
      text: q('.updater-progress-text').textContent,
      install: shown(q('.updater-btn-install')) ? q('.updater-btn-install').textContent : null,
      restart: shown(q('.updater-btn-restart')),
      closeDisabled: q('.updater-btn-close').disabled,
      closeTitle: q('.updater-btn-close').title,
      zIndex: getComputedStyle(b).zIndex,
    };
  });

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);

test('the banner offers the version 3 s after the module loads, its notes as text', async (t) => {
  const notes = '<img src=x onerror="window.__pwned=1"><b>加粗</b>';
  const { page, loadedAt } = await bannerPage(t, { ...OFFER, body: notes });
  await until(page, () => !!document.querySelector('#updater-banner.show'), null, { timeout: 8000, what: 'the banner' });
  assert.ok(Date.now() - loadedAt >= 2900, 'not before 3 s');
  assert.equal((await calls(page, 'updater.check')).length, 1);
  const s = await state(page);
  assert.equal(s.title, '发现新版本 v0.0.56');
  assert.equal(s.version, 'v0.0.56');
  assert.equal(s.notes, notes);
  assert.ok(!s.notesHtml.includes('<img'), 'markup in the notes stays text');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual([s.progress, s.restart, s.install, s.closeTitle, s.zIndex], [false, false, '立即更新', '稍后提醒', '10001']);
  await page.screenshot({ path: `${process.env.ORVEL_SCREENSHOTS || '/tmp'}/updater-banner.png` });

  // Closing: the class goes first, the element 300 ms later; no second check.
  await page.click('.updater-btn-close');
  assert.equal((await state(page)).show, false);
  await until(page, () => !document.getElementById('updater-banner'), null, { what: 'the banner removed' });
  assert.equal((await calls(page, 'updater.check')).length, 1);
});

test('an unknown total stays at 0 % and the restart waits for the install call', async (t) => {
  const { page } = await bannerPage(t);
  await until(page, () => !!document.querySelector('#updater-banner.show'), null, { timeout: 8000, what: 'the banner' });
  await page.click('.updater-btn-install');
  let s = await state(page);
  assert.deepEqual([s.progress, s.install, s.text, s.closeDisabled], [true, null, '0%', true]);
  const [install] = await calls(page, 'updater.downloadAndInstall');
  assert.deepEqual(install, { cmd: 'updater.downloadAndInstall', rid: 7, channel: true });

  await page.evaluate(() => window.__send({ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5000 } }));
  await frames(page);
  s = await state(page);
  assert.deepEqual([s.text, s.fill], ['0%', '0%']);

  // Closing does nothing while the download runs, and a second click starts nothing.
  await page.evaluate(() => {
    document.querySelector('.updater-btn-close').click();
    document.querySelector('.updater-btn-install').click();
  });
  await frames(page);
  assert.ok(await state(page), 'the banner stays');
  assert.equal((await calls(page, 'updater.downloadAndInstall')).length, 1);

  await page.evaluate(() => window.__send({ event: 'Finished' }));
  await frames(page);
  s = await state(page);
  assert.deepEqual([s.text, s.bar, s.restart], ['下载完成，正在安装…', false, false]);

  await page.evaluate(() => window.__installs[0].resolve(null));
  await until(page, () => getComputedStyle(document.querySelector('.updater-btn-restart')).display === 'inline-flex', null, { what: 'the restart button' });
  s = await state(page);
  assert.deepEqual([s.progress, s.closeDisabled], [false, false]);
  await page.click('.updater-btn-restart');
  assert.equal((await calls(page, 'process.restart')).length, 1);
});

test('pieces past the announced total show 100 %, written once per frame', async (t) => {
  const { page } = await bannerPage(t);
  await until(page, () => !!document.querySelector('#updater-banner.show'), null, { timeout: 8000, what: 'the banner' });
  await page.click('.updater-btn-install');
  await page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((records) => (window.__writes += records.length)).observe(
      document.querySelector('.updater-progress-text'),
      { childList: true, characterData: true, subtree: true },
    );
    window.__send({ event: 'Started', data: { contentLength: 1000 } });
    for (let i = 0; i < 50; i++) window.__send({ event: 'Progress', data: { chunkLength: 10 } });
  });
  await frames(page);
  let s = await state(page);
  assert.deepEqual([s.text, s.fill], ['50%', '50%']);
  assert.ok((await page.evaluate(() => window.__writes)) <= 2, 'one write for the burst, not one per piece');
  await page.screenshot({ path: `${process.env.ORVEL_SCREENSHOTS || '/tmp'}/updater-progress.png`, clip: { x: 880, y: 0, width: 400, height: 140 } });
  // Later pieces are drawn a moment later: at most one write per frame and per 200 ms.
  const spread = await page.evaluate(async () => {
    window.__writes = 0;
    const from = performance.now();
    for (let i = 0; i < 10; i++) {
      window.__send({ event: 'Progress', data: { chunkLength: 0 } });
      await new Promise((r) => setTimeout(r, 20));
    }
    return { writes: window.__writes, ms: performance.now() - from };
  });
  assert.ok(spread.writes <= Math.ceil(spread.ms / 200) + 1, `${spread.writes} writes in ${Math.round(spread.ms)} ms`);
  await page.evaluate(() => window.__send({ event: 'Progress', data: { chunkLength: 333 } }));
  await until(page, () => document.querySelector('.updater-progress-text').textContent === '83%', null, { what: '83%' });
  await page.evaluate(() => window.__send({ event: 'Progress', data: { chunkLength: 900 } }));
  await until(page, () => document.querySelector('.updater-progress-text').textContent === '100%', null, { what: '100%' });
  s = await state(page);
  assert.deepEqual([s.text, s.fill], ['100%', '100%']);
});

test('a failed install shows the error as text and retries with the same handle', async (t) => {
  const { page, errors } = await bannerPage(t);
  await until(page, () => !!document.querySelector('#updater-banner.show'), null, { timeout: 8000, what: 'the banner' });
  await page.click('.updater-btn-install');
  await page.evaluate(() => {
    window.__send({ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' });
    window.__installs[0].reject('The signature verification failed <b>!</b>');
  });
  await until(page, () => document.querySelector('.updater-notes').textContent.startsWith('更新失败'), null, { what: 'the failure' });
  let s = await state(page);
  assert.equal(s.notes, '更新失败: The signature verification failed <b>!</b>');
  assert.ok(!s.notesHtml.includes('<b>'));
  assert.deepEqual([s.install, s.progress, s.restart, s.closeDisabled], ['重试', false, false, false]);
  assert.ok(errors.some((e) => e.includes('[updater] 下载失败:')), errors.join('\n'));

  await page.click('.updater-btn-install');
  const installs = await calls(page, 'updater.downloadAndInstall');
  assert.deepEqual(installs.map((c) => c.rid), [7, 7]);
  s = await state(page);
  assert.deepEqual([s.progress, s.bar, s.text, s.install], [true, true, '0%', null]);
  await page.evaluate(() => window.__installs[1].reject(new Error('Download request failed with status: 500')));
  await until(page, () => document.querySelector('.updater-notes').textContent.includes('500'), null, { what: 'the second failure' });
  assert.equal((await state(page)).notes, '更新失败: Download request failed with status: 500');
});

test('no update and a failed check show no banner', async (t) => {
  for (const [offer, failure] of [[null, null], [null, 'Could not fetch a valid release JSON from the remote']]) {
    const { page, errors } = await bannerPage(t, offer, failure);
    await until(page, () => window.__calls.length > 0, null, { timeout: 8000, what: 'the check' });
    if (failure) await until(null, async () => errors.some((e) => e.includes('[updater] 检查更新失败:')), null, { what: 'the failure logged' });
    await frames(page, 4);
    assert.equal(await state(page), null);
    if (failure) assert.ok(errors.some((e) => e.includes('[updater] 检查更新失败:')), errors.join('\n'));
  }
});
