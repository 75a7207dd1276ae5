// Plug-in app windows and the workspace consent dialog, on the page's real markup with the
// window shell signed in: windows built from the plug-in list, their sandboxed frames, the
// mobile entries and the events, logout; the dialog's texts, answers, stacking and its guards
// against a misleading app.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openShell } from './lib/shell-page.js';
import { eventually } from './lib/client-page.js';

// Builds windows from `list` in the page; returns what the page then shows of each plug-in.
function build(page, list) {
  return page.evaluate(async (list) => {
    const m = await import('/js/app-windows.js');
    window.__bound = window.__bound || [];
    window.__events = window.__events || [];
    if (!window.__listening) {
      window.__listening = true;
      addEventListener('plugin:panel-registered', (e) => window.__events.push(['registered', e.detail.winId]));
      addEventListener('plugin:panels-cleared', () => window.__events.push(['cleared']));
    }
    m.createPanelElements(list, (frame, appId) => window.__bound.push([frame.closest('.desktop-window').id, appId]));
    return {
      windows: [...document.querySelectorAll('.desktop-canvas > .desktop-window[id^="win-plugin-"]')].map((w) => {
        const f = w.querySelector('iframe');
        return {
          id: w.id,
          classes: w.className,
          size: [w.style.left, w.style.top, w.style.width, w.style.height],
          title: w.querySelector('.win-title').textContent,
          buttons: [...w.querySelectorAll('.win-controls .win-btn')].map((b) => b.title),
          frame: f && [f.className, f.getAttribute('sandbox'), f.getAttribute('src')],
        };
      }),
      bound: window.__bound,
      events: window.__events,
      mobile: m.getRegisteredMobilePanels().map((e) => e.winId),
    };
  }, list);
}

test('plug-in app windows', async (t) => {
  const { backend, page } = await setup(t);
  await openShell(page, backend, { clear: true });
  await page.evaluate(async () => {
    const { Desktop } = await import('/js/desktop.js');
    Desktop.init();
    await Desktop.restoreLayout('m1');
  });
  const api = backend.url;

  await t.test('built from the list: sizes, titles, frames, icons, names that are not slugs', async () => {
    const s = await build(page, [
      { name: 'notes', displayName: '笔记', window: { label: '', width: 0, desktopIcon: true } },
      { name: 'legacy', displayName: 'Legacy', panel: { tooltip: '旧面板', width: 300, height: 200 } },
      { name: 'quoted', displayName: 'Q', window: { label: '<b>x</b>', desktopIcon: 'true' } },
      { name: 'bare', displayName: 'Bare' },
      { name: '../evil', displayName: 'E', window: {} },
      { name: '.hidden', displayName: 'H', window: {} },
      { name: 'a b"c', displayName: 'S', window: {} },
    ]);
    assert.deepEqual(s.windows.map((w) => [w.id, w.title, w.size]), [
      ['win-plugin-notes', '笔记', ['80px', '60px', '420px', '480px']],
      ['win-plugin-legacy', '旧面板', ['80px', '60px', '300px', '200px']],
      ['win-plugin-quoted', '<b>x</b>', ['80px', '60px', '420px', '480px']],
    ]);
    for (const w of s.windows) {
      const name = w.id.slice('win-plugin-'.length);
      assert.equal(w.classes, 'desktop-window hidden');
      assert.deepEqual(w.buttons, ['关闭', '最小化', '最大化']);
      assert.deepEqual(w.frame, ['plugin-panel-iframe', 'allow-scripts allow-forms', `${api}/plugin/${name}/panel/index.html#plugin=${name}`]);
      assert.ok(!w.frame[2].includes('token'));
    }
    assert.deepEqual(s.bound, [['win-plugin-notes', 'plugin-notes'], ['win-plugin-legacy', 'plugin-legacy'], ['win-plugin-quoted', 'plugin-quoted']]);
    assert.deepEqual(s.mobile, ['win-plugin-notes'], 'only desktopIcon exactly true');
    assert.deepEqual(s.events, [['registered', 'win-plugin-notes']]);
    const icons = await page.evaluate(() =>
      [...document.querySelectorAll('.navibar-item')].map((b) => b.dataset.win).filter((id) => id.startsWith('win-plugin-')),
    );
    assert.deepEqual(icons, ['win-plugin-notes']);
  });

  await t.test('the list loaded again adds no window and no event, and refreshes the record', async () => {
    const s = await build(page, [
      { name: 'notes', displayName: '笔记 2', version: '2.0.0', window: { label: '', desktopIcon: true } },
      { name: 'extra', displayName: 'Extra', window: { label: 'Extra' } },
    ]);
    assert.deepEqual(s.windows.map((w) => [w.id, w.title]), [
      ['win-plugin-notes', '笔记'],
      ['win-plugin-legacy', '旧面板'],
      ['win-plugin-quoted', '<b>x</b>'],
      ['win-plugin-extra', 'Extra'],
    ]);
    assert.deepEqual(s.events, [['registered', 'win-plugin-notes']]);
    const version = await page.evaluate(async () => (await import('/js/app-windows.js')).getPanelConfig('notes').version);
    assert.equal(version, '2.0.0');
  });

  await t.test('logout removes every window, record and entry', async () => {
    const r = await page.evaluate(async () => {
      const m = await import('/js/app-windows.js');
      m.destroyPanelElements();
      return {
        left: document.querySelectorAll('[id^="win-plugin-"], .plugin-panel-iframe').length,
        configs: ['notes', 'legacy', 'extra'].map((n) => m.getPanelConfig(n)),
        mobile: m.getRegisteredMobilePanels(),
        navibar: [...document.querySelectorAll('.navibar-item')].filter((b) => b.dataset.win.startsWith('win-plugin-')).length,
        events: window.__events,
      };
    });
    assert.deepEqual(r, { left: 0, configs: [null, null, null], mobile: [], navibar: 0, events: [['registered', 'win-plugin-notes'], ['cleared']] });
  });
});

test('the workspace consent dialog', async (t) => {
  const { backend, page } = await setup(t);
  await openShell(page, backend, { clear: true });
  // Opens a dialog; its answer lands in window.__answers[key].
  const ask = (key, args) =>
    page.evaluate(
      async ([key, args]) => {
        const { confirmWorkspaceAccess } = await import('/js/app-workspace-consent.js');
        window.__answers = window.__answers || {};
        if (args.abortAfterMs !== undefined) {
          const c = new AbortController();
          setTimeout(() => c.abort(), args.abortAfterMs);
          args = { ...args, signal: c.signal };
        }
        confirmWorkspaceAccess(args).then((v) => (window.__answers[key] = v));
      },
      [key, args],
    );
  const answer = (key) => page.evaluate((k) => (window.__answers || {})[k], key);
  const texts = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.ws-consent-dialog')].map((d) => [
        d.querySelector('.ws-consent-title').textContent,
        d.querySelector('.ws-consent-name').textContent,
        d.querySelector('.ws-consent-path').textContent,
      ]),
    );
  // Clicks "允许本次" of `dialog` until the click is taken (the dialog ignores one in its first
  // moments, a click meant for what stood there before) and `key` has its answer. A click that
  // was taken is not repeated: the answer may come a moment after the click.
  const allow = (dialog, key) =>
    eventually(async () => {
      if ((await answer(key)) === undefined) await dialog.locator('.ws-consent-allow').click({ timeout: 1000 });
      assert.equal(await answer(key), true);
    });

  await t.test('texts: action labels, the shown name, markup and hidden characters', async () => {
    const cases = [
      [{ appName: 'Notes', action: 'readDir', path: 'docs/' }, ['⚠️ 第三方应用「Notes」请求【readDir】文件', 'docs', '完整路径：docs/']],
      [{ appName: 'Notes', action: 'read', path: 'a/b/c.txt' }, ['⚠️ 第三方应用「Notes」请求【读取】文件', 'c.txt', '完整路径：a/b/c.txt']],
      [{ appName: '<img src=x onerror=alert(1)>', action: 'delete', path: '' }, ['⚠️ 第三方应用「<img src=x onerror=alert(1)>」请求【删除】文件', '', '完整路径：']],
      [{ appName: 'Tool\u202e', action: 'write', path: 'report\u202egpj.exe' }, ['⚠️ 第三方应用「Tool\\u{202e}」请求【写入】文件', 'report\\u{202e}gpj.exe', '完整路径：report\\u{202e}gpj.exe']],
      [{ appName: 'N', action: 'list', path: 'x\ny' }, ['⚠️ 第三方应用「N」请求【列出目录】文件', 'x\\u{a}y', '完整路径：x\\u{a}y']],
    ];
    for (const [i, [args, expected]] of cases.entries()) {
      await ask(`t${i}`, args);
      assert.deepEqual((await texts()).at(-1), expected, JSON.stringify(args));
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ws-consent-dialog img').length), 0);
    await page.evaluate(() => document.querySelectorAll('.ws-consent-deny').forEach((b) => b.click()));
  });

  await t.test('answers: allow, refuse, the backdrop, stacked dialogs each their own', async () => {
    await ask('first', { appName: 'A', action: 'read', path: 'one.txt' });
    await ask('second', { appName: 'B', action: 'write', path: 'two.txt' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '拒绝', 'the refusal holds the focus');
    // The top dialog answers first; the one below stays until it is answered itself.
    await allow(page.locator('.ws-consent-overlay').filter({ hasText: '「B」' }), 'second');
    assert.deepEqual([await answer('first'), await answer('second')], [undefined, true]);
    await page.mouse.click(5, 5);
    assert.equal(await answer('first'), false, 'a click on the backdrop refuses');
    await ask('third', { appName: 'C', action: 'read', path: 'three.txt' });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.ws-consent-overlay').count(), 1, 'Escape is no way out');
    await page.click('.ws-consent-deny');
    assert.equal(await answer('third'), false);
    assert.equal(await page.locator('.ws-consent-overlay').count(), 0);
  });

  await t.test('an early click on "允许本次" is ignored; a caller that stops waiting closes it as refused', async () => {
    // The click must land inside the guard: on a loaded machine it can arrive later than that,
    // and such a try proves nothing, so the dialog is answered and asked again. The page notes
    // when the dialog appeared and when the click reached it.
    await page.evaluate(() => {
      new MutationObserver(() => {
        if (document.querySelector('.ws-consent-overlay') && !window.__shownAt) window.__shownAt = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
      document.addEventListener('click', (e) => {
        if (e.target.closest?.('.ws-consent-allow')) window.__clickAt = performance.now();
      }, true);
    });
    let key = null;
    for (let tries = 0; !key; tries++) {
      assert.ok(tries < 10, 'no click reached the dialog inside its guard in ten tries');
      const k = `early${tries}`;
      await page.evaluate(() => { window.__shownAt = 0; window.__clickAt = 0; });
      await ask(k, { appName: 'A', action: 'read', path: 'x.txt' });
      // At once: waiting for the opening animation to settle would use up the guard.
      await page.click('.ws-consent-allow', { force: true });
      const { gap, open } = await page.evaluate(() => ({ gap: window.__clickAt - window.__shownAt, open: !!document.querySelector('.ws-consent-overlay') }));
      if (gap < 450) {
        key = k;
      } else if (open) {
        await page.click('.ws-consent-deny');
        await page.waitForFunction((x) => window.__answers[x] === false, k);
      }
    }
    assert.equal(await answer(key), undefined);
    assert.equal(await page.locator('.ws-consent-overlay').count(), 1);
    await allow(page.locator('.ws-consent-overlay'), key);

    await ask('late', { appName: 'A', action: 'delete', path: 'x.txt', abortAfterMs: 100 });
    await page.waitForFunction(() => window.__answers.late === false);
    assert.equal(await page.locator('.ws-consent-overlay').count(), 0);
  });
});
