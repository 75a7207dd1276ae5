import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openShell, fpState, addPluginWindow, registerBuiltins, desktop } from './lib/shell-page.js';

// A frame that counts the messages it receives and answers with the count, so a reload (which
// starts the count again) shows.
const COUNTER_FRAME = `<script>
  let n = 0;
  addEventListener('message', (e) => { n += 1; e.source.postMessage({ count: n }, '*'); });
</script>`;

function bumpFrame(page, winId) {
  return page.evaluate(
    (id) =>
      new Promise((resolve) => {
        const frame = document.querySelector(`#${id} iframe`);
        const onMessage = (e) => {
          if (e.source !== frame.contentWindow) return;
          removeEventListener('message', onMessage);
          resolve(e.data.count);
        };
        addEventListener('message', onMessage);
        frame.contentWindow.postMessage('bump', '*');
      }),
    winId,
  );
}

function dockOrder(page) {
  return page.evaluate(() => [...document.querySelectorAll('#dock-dynamic .dock-item')].map((b) => b.dataset.win));
}

test('window registry and display modes', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('registration keeps its order, replaces in place, and survives mode switches with frames loaded', async () => {
    await openShell(page, backend, { clear: true });
    await desktop(page, 'init');
    await desktop(page, 'restoreLayout', 'm1');
    await page.evaluate(() => {
      window.__frameLoads = 0;
      document.addEventListener('load', (e) => {
        if (e.target.tagName === 'IFRAME') window.__frameLoads += 1;
      }, true);
    });
    await addPluginWindow(page, 'alpha', { label: 'Alpha', frame: COUNTER_FRAME });
    await addPluginWindow(page, 'beta', { label: 'Beta' });
    await addPluginWindow(page, 'gamma', { label: 'Gamma' });
    await page.waitForFunction(() => window.__frameLoads === 1);
    // Registering beta again with a new label replaces its record where it stood.
    await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      Desktop.registerWindow({ id: 'win-plugin-beta', title: 'Beta 2', desktopIcon: true });
    });
    let s = await fpState(page);
    assert.deepEqual(s.order.slice(-3), ['win-plugin-alpha', 'win-plugin-beta', 'win-plugin-gamma']);
    assert.deepEqual(s.labels.slice(-3), ['Alpha', 'Beta 2', 'Gamma']);

    await desktop(page, 'openWindow', 'win-plugin-alpha');
    assert.equal(await bumpFrame(page, 'win-plugin-alpha'), 1);
    assert.equal(await bumpFrame(page, 'win-plugin-alpha'), 2);

    await desktop(page, 'switchMode', 'desktop');
    assert.equal(await desktop(page, 'getMode'), 'desktop');
    assert.deepEqual(await dockOrder(page), ['win-plugin-alpha', 'win-plugin-beta', 'win-plugin-gamma']);
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('desktop-mode')), true);
    assert.equal(await bumpFrame(page, 'win-plugin-alpha'), 3);

    await desktop(page, 'switchMode', 'fp');
    s = await fpState(page);
    assert.equal(s.fpMode, true);
    assert.deepEqual(s.docked, ['win-plugin-alpha']);
    assert.deepEqual(s.order.slice(-3), ['win-plugin-alpha', 'win-plugin-beta', 'win-plugin-gamma']);
    assert.equal(await bumpFrame(page, 'win-plugin-alpha'), 4);
    assert.equal(await page.evaluate(() => window.__frameLoads), 1, 'the frame was never reloaded');
    // The frame stayed in the window it was created in.
    assert.equal(await page.evaluate(() => document.querySelector('#win-plugin-alpha > .win-body > iframe') !== null), true);
  });

  await t.test('the display mode is read, stored and switched per member', async () => {
    await openShell(page, backend, { clear: true });
    const reads = await page.evaluate(async () => {
      const { readDisplayMode, writeDisplayMode } = await import('/js/desktop.js');
      const out = {};
      out.noMember = readDisplayMode(null);
      out.nothingStored = readDisplayMode('a');
      writeDisplayMode('a', 'desktop');
      out.desktop = readDisplayMode('a');
      writeDisplayMode('a', 'fp');
      out.fp = readDisplayMode('a');
      localStorage.setItem('orvel_display_mode_a', 'grid');
      out.other = readDisplayMode('a');
      writeDisplayMode(null, 'desktop');
      writeDisplayMode('', 'desktop');
      out.keys = Object.keys(localStorage).filter((k) => k.startsWith('orvel_display_mode_')).sort();
      return out;
    });
    assert.deepEqual(reads, {
      noMember: 'fp',
      nothingStored: 'fp',
      desktop: 'desktop',
      fp: 'fp',
      other: 'fp',
      keys: ['orvel_display_mode_a'],
    });

    await openShell(page, backend, { clear: true });
    await registerBuiltins(page, ['win-setup', 'win-mail']);
    await page.evaluate(() => localStorage.setItem('orvel_display_mode_m1', 'desktop'));
    await desktop(page, 'restoreLayout', 'm1');
    assert.equal(await desktop(page, 'getMode'), 'desktop');
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    assert.equal(await desktop(page, 'getMode'), 'fp');

    // Switching to the mode already shown stores nothing and says nothing.
    const before = await page.evaluate(() => window.__events.length);
    await desktop(page, 'switchMode', 'fp');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_display_mode_m2')), null);
    assert.equal(await page.evaluate(() => window.__events.length), before);

    await desktop(page, 'switchMode', 'desktop');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_display_mode_m2')), 'desktop');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvel_display_mode_m1')), 'desktop');
    assert.deepEqual(
      await page.evaluate(() => window.__events.filter((e) => e[0] === 'mode').map((e) => e[1])),
      ['desktop', 'fp', 'desktop'],
    );

    await assert.rejects(desktop(page, 'switchMode', 'grid'), /\[Shell\] 未知显示模式: grid/);
    assert.equal(await desktop(page, 'getMode'), 'desktop');
  });

  await t.test('two members on one page keep their own function-panel layout; clearLayout keeps it stored', async () => {
    await openShell(page, backend, { clear: true });
    await registerBuiltins(page, ['win-setup', 'win-mail']);
    await desktop(page, 'restoreLayout', 'm1');
    await desktop(page, 'openWindow', 'win-setup');
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    assert.deepEqual((await fpState(page)).docked, [], 'm2 starts without m1 layout');
    await desktop(page, 'openWindow', 'win-mail');
    await desktop(page, 'clearLayout');

    // Signed out: opening a window stores nothing for anyone.
    const stored = () =>
      page.evaluate(() => Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)])));
    const kept = await stored();
    await desktop(page, 'openWindow', 'win-setup');
    assert.deepEqual(await stored(), kept);
    assert.equal(kept.orvel_fp_active_m1, 'win-setup');
    assert.equal(kept.orvel_fp_active_m2, 'win-mail');

    await desktop(page, 'restoreLayout', 'm1');
    assert.deepEqual((await fpState(page)).docked, ['win-setup']);
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    assert.deepEqual((await fpState(page)).docked, ['win-mail']);
  });

  await t.test('restoring the next member unmounts the previous driver first', async () => {
    // A desktop driver that records the contract calls it receives.
    await page.route(`${backend.url}/js/desktop-mode.js`, (route) =>
      route.fulfill({
        contentType: 'text/javascript',
        body: `
          const log = (window.__calls = []);
          function createDesktopDriver() {
            const d = {};
            for (const name of ['mount', 'unmount', 'restoreLayout', 'clearLayout', 'onWindowRegistered']) {
              d[name] = (arg) => log.push(name + (typeof arg === 'string' ? ':' + arg : ''));
            }
            d.openWindow = d.closeWindow = d.onWindowUnregistered = () => {};
            d.isWindowOpen = () => false;
            return d;
          }
          export { createDesktopDriver };`,
      }),
    );
    await openShell(page, backend, { clear: true });
    await page.evaluate(() => {
      localStorage.setItem('orvel_display_mode_m1', 'desktop');
      localStorage.setItem('orvel_display_mode_m2', 'desktop');
    });
    await registerBuiltins(page, ['win-setup']);
    await desktop(page, 'restoreLayout', 'm1');
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm2');
    await desktop(page, 'clearLayout');
    await desktop(page, 'restoreLayout', 'm3');
    assert.deepEqual(await page.evaluate(() => window.__calls), [
      'mount',
      'onWindowRegistered',
      'restoreLayout:m1',
      'clearLayout',
      'unmount',
      'mount',
      'onWindowRegistered',
      'restoreLayout:m2',
      'clearLayout',
      'unmount',
    ]);
    assert.equal((await fpState(page)).fpMode, true);
    await page.unroute(`${backend.url}/js/desktop-mode.js`);
  });

  await t.test('window operations before a driver, and a driver that fails to load', async () => {
    await openShell(page, backend, { clear: true });
    const early = await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      const events = [];
      addEventListener('desktop:window-open', (e) => events.push(e.detail.winId));
      Desktop.openWindow('win-setup');
      Desktop.closeWindow('win-setup');
      Desktop.refreshVisibility();
      Desktop.clearLayout();
      Desktop.notifyOpen('win-nobody');
      return {
        open: Desktop.isWindowOpen('win-setup'),
        mode: Desktop.getMode(),
        hidden: document.getElementById('win-setup').classList.contains('hidden'),
        events,
      };
    });
    assert.deepEqual(early, { open: false, mode: null, hidden: true, events: ['win-nobody'] });

    await page.route(`${backend.url}/js/desktop-mode.js`, (route) => route.fulfill({ status: 500, body: 'no' }));
    await page.evaluate(() => localStorage.setItem('orvel_display_mode_m1', 'desktop'));
    await assert.rejects(desktop(page, 'restoreLayout', 'm1'));
    assert.equal(await desktop(page, 'getMode'), null);
    await desktop(page, 'openWindow', 'win-setup');
    assert.equal(await desktop(page, 'isWindowOpen', 'win-setup'), false);
    await page.unroute(`${backend.url}/js/desktop-mode.js`);
  });

  await t.test('an onOpen that throws still lets the window open and the event go out', async () => {
    await openShell(page, backend, { clear: true });
    const out = await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      const events = [];
      addEventListener('desktop:window-open', (e) => events.push(e.detail.winId));
      Desktop.registerWindow({
        id: 'win-mail',
        title: '邮件',
        onOpen: () => {
          throw new Error('mail list failed');
        },
      });
      await Desktop.restoreLayout('m1');
      Desktop.openWindow('win-mail');
      return { events, open: Desktop.isWindowOpen('win-mail') };
    });
    assert.deepEqual(out, { events: ['win-mail'], open: true });
  });
});

test('a phone-sized page always lays out the desktop mode', async (t) => {
  const { backend, page } = await setup(t, { browser: { viewport: { width: 700, height: 900 } } });
  await openShell(page, backend, { clear: true });
  await page.evaluate(() => localStorage.setItem('orvel_display_mode_m1', 'fp'));
  await desktop(page, 'restoreLayout', 'm1');
  assert.equal(await desktop(page, 'getMode'), 'desktop');
  await desktop(page, 'restoreLayout', 'm2');
  assert.equal(await desktop(page, 'getMode'), 'desktop');
  // The preference is stored for a wider window later, but the layout stays.
  await desktop(page, 'switchMode', 'fp');
  assert.equal(await desktop(page, 'getMode'), 'desktop');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvel_display_mode_m2')), 'fp');
});

test('badges, the connection dot and the view stack', async (t) => {
  const { backend, page } = await setup(t);

  await t.test('a badge shows in the dock, the desktop icon and the navibar, "99+" above 99', async () => {
    await openShell(page, backend, { clear: true });
    await registerBuiltins(page, ['win-handover']);
    await desktop(page, 'restoreLayout', 'm1');
    // Visit the desktop mode once so the handover window has its dock button too.
    await desktop(page, 'switchMode', 'desktop');
    await desktop(page, 'switchMode', 'fp');
    const read = () =>
      page.evaluate(() =>
        [
          '.dock-item[data-win="win-handover"] .dock-badge',
          '.desktop-icon[data-win="win-handover"] .icon-badge',
          '.navibar-item[data-win="win-handover"] .navibar-badge',
        ].map((sel) => {
          const el = document.querySelector(sel);
          return el ? [el.style.display, el.textContent] : null;
        }),
      );
    const cases = [
      [7, 'flex', '7'],
      ['7', 'flex', '7'],
      [99, 'flex', '99'],
      [150, 'flex', '99+'],
      [0, 'none', '99+'],
      [null, 'none', '99+'],
      ['', 'none', '99+'],
    ];
    for (const [value, display, text] of cases) {
      await desktop(page, 'setBadge', 'win-handover', value);
      assert.deepEqual(await read(), Array(3).fill([display, text]), `value ${JSON.stringify(value)}`);
    }
    await desktop(page, 'setHandoverBadge', 12);
    assert.deepEqual(await read(), Array(3).fill(['flex', '12']));
    await desktop(page, 'clearBadge', 'win-handover');
    assert.deepEqual(await read(), Array(3).fill(['none', '12']));
  });

  await t.test('a plug-in name with quotes and brackets neither throws nor hits another window', async () => {
    await openShell(page, backend, { clear: true });
    await desktop(page, 'restoreLayout', 'm1');
    const hostile = `x"] , .navibar-item[data-win="win-plugin-x`;
    await addPluginWindow(page, 'x', { label: 'X' });
    await addPluginWindow(page, hostile, { label: hostile });
    await addPluginWindow(page, `a'b[c]\\d`, { label: 'quote' });
    const out = await page.evaluate(async (name) => {
      const { Desktop } = await import('/js/desktop.js');
      Desktop.setBadge(`win-plugin-${name}`, 3);
      Desktop.setBadge(`win-plugin-a'b[c]\\d`, 150);
      const badge = (id) =>
        [...document.querySelectorAll('.navibar-item')].find((b) => b.dataset.win === id).querySelector('.navibar-badge');
      return {
        hostile: [badge(`win-plugin-${name}`).style.display, badge(`win-plugin-${name}`).textContent],
        quoted: badge(`win-plugin-a'b[c]\\d`).textContent,
        other: badge('win-plugin-x').style.display,
      };
    }, hostile);
    assert.deepEqual(out, { hostile: ['flex', '3'], quoted: '99+', other: '' });
    // Opening and unregistering go by id, not by selector, too.
    await desktop(page, 'openWindow', `win-plugin-${hostile}`);
    assert.deepEqual((await fpState(page)).docked, [`win-plugin-${hostile}`]);
    await desktop(page, 'unregisterWindow', `win-plugin-${hostile}`);
    const s = await fpState(page);
    assert.deepEqual(s.docked, []);
    assert.equal(s.order.includes(`win-plugin-${hostile}`), false);
    assert.equal(s.order.includes('win-plugin-x'), true);
    assert.deepEqual(page.__errors || [], []);
  });

  await t.test('the connection status writes the dot and the label beside it', async () => {
    await openShell(page, backend, { clear: true });
    const initial = await page.evaluate(() => ({
      dot: document.querySelector('.desktop-conn-dot').className,
      label: document.querySelector('.desktop-menubar-status .desktop-conn-label').textContent,
      mobileLabel: document.getElementById('mobile-conn-label').textContent,
    }));
    assert.deepEqual(initial, { dot: 'desktop-conn-dot connecting', label: '连接中...', mobileLabel: '连接中' });
    const cases = [
      ['connected', 'connected', '已连接'],
      ['connecting', 'connecting', '连接中...'],
      ['disconnected', 'disconnected', '已断开'],
      ['reconnecting', 'disconnected', '已断开'],
      [undefined, 'disconnected', '已断开'],
    ];
    for (const [status, cls, text] of cases) {
      const out = await page.evaluate(async (s) => {
        const { Desktop } = await import('/js/desktop.js');
        Desktop.setConnectionStatus(s);
        const status = document.querySelector('.desktop-menubar-status');
        return {
          dot: status.querySelector('.desktop-conn-dot').className,
          label: status.querySelector('.desktop-conn-label').textContent,
          mobileDot: document.getElementById('mobile-conn-dot').className,
          mobileLabel: document.getElementById('mobile-conn-label').textContent,
        };
      }, status);
      assert.deepEqual(
        out,
        { dot: `desktop-conn-dot ${cls}`, label: text, mobileDot: `mobile-conn-dot ${cls}`, mobileLabel: text },
        String(status),
      );
    }
  });

  await t.test('the view stack pushes, pops and resets views of a multi-view window', async () => {
    await openShell(page, backend, { clear: true });
    const out = await page.evaluate(async () => {
      const { winPushView, winPopView, winResetView } = await import('/js/desktop.js');
      const win = document.getElementById('win-appstore');
      win.classList.remove('hidden');
      const active = () => [...win.querySelectorAll('.win-view.active')].map((v) => v.dataset.view).join();
      const view = (name) => win.querySelector(`.win-view[data-view="${name}"]`);
      const steps = [];
      winPopView(win);
      steps.push(['pop with empty history', active()]);
      winPushView(win, 'detail');
      steps.push(['push detail', active(), view('detail').classList.contains('win-view-slide-in')]);
      winPushView(win, 'detail');
      winPushView(win, 'no-such-view');
      steps.push(['push active or missing', active()]);
      winPushView(win, 'plugin-install');
      winPopView(win);
      steps.push(['pop', active(), view('detail').classList.contains('win-view-slide-back')]);
      winPopView(win);
      steps.push(['pop to first', active()]);
      winPushView(win, 'detail');
      winResetView(win, 'list');
      steps.push(['reset', active()]);
      winPopView(win);
      steps.push(['pop after reset', active()]);
      // A view that disappears from history is consumed by the pop that meets it.
      winPushView(win, 'detail');
      winPushView(win, 'plugin-install');
      view('detail').remove();
      winPopView(win);
      steps.push(['pop to a removed view', active()]);
      winPopView(win);
      steps.push(['then the one before', active()]);
      return steps;
    });
    assert.deepEqual(out, [
      ['pop with empty history', 'list'],
      ['push detail', 'detail', true],
      ['push active or missing', 'detail'],
      ['pop', 'detail', true],
      ['pop to first', 'list'],
      ['reset', 'list'],
      ['pop after reset', 'list'],
      ['pop to a removed view', 'plugin-install'],
      ['then the one before', 'list'],
    ]);
    // The slide classes go once the animation has played.
    await page.waitForFunction(() => !document.querySelector('#win-appstore .win-view-slide-in, #win-appstore .win-view-slide-back'));
  });
});

// Other subsystems find the shell's parts by these ids and classes and only register their
// windows, so the page's markup is held to them.
test('the page markup the shell and its apps rely on', async (t) => {
  const { backend, page } = await setup(t);
  await openShell(page, backend, { clear: true });
  const views = (...names) => ({ views: names });
  const windows = [
    ['win-workspace', '工作区', [340, 20, 400, 480], { pane: 'fp-pane-workspace' }],
    ['win-mail', '邮件', [20, 20, 360, 520], { pane: 'fp-pane-mail' }],
    ['win-handover', '交接', [20, 320, 300, 320], { pane: 'fp-pane-handover' }],
    ['win-setup', '设置', [60, 40, 520, 560], { pane: 'fp-pane-setup' }],
    ['win-user', '账户', [20, 20, 300, 460], views('profile', 'change-password')],
    ['win-appstore', '应用中心', [80, 40, 520, 560], views('list', 'detail', 'plugin-install')],
    [
      'win-user-mgmt',
      '用户管理',
      [60, 40, 520, 560],
      views('sa-list', 'members-list', 'member-create', 'member-detail', 'sa-admin', 'tenant-create', 'tenant-detail', 'member-batch'),
    ],
  ];
  for (const [id, title, geometry, body] of windows) {
    const seen = await page.evaluate((id) => {
      const win = document.getElementById(id);
      const bar = win.firstElementChild;
      const winBody = win.querySelector(':scope > .win-body');
      const children = [...winBody.children];
      return {
        parent: win.parentElement.className,
        classes: [...win.classList].sort(),
        geometry: ['left', 'top', 'width', 'height'].map((k) => win.style[k]),
        bar: bar.className,
        buttons: [...bar.querySelectorAll(':scope > .win-controls > button.win-btn')].map((b) => [
          b.classList[1],
          b.title,
          b.querySelectorAll('svg path').length,
        ]),
        title: bar.querySelector(':scope > .win-title').textContent,
        single: children.length === 1 && !children[0].classList.contains('win-view') ? children[0].id : null,
        views: children.filter((c) => c.classList.contains('win-view') && c.classList.contains('fp-pane')).map((c) => c.dataset.view),
        active: children.filter((c) => c.classList.contains('active')).length,
        iconBadge: !!document.querySelector(`.desktop-icon[data-win="${id}"] .icon-badge`),
      };
    }, id);
    assert.deepEqual(
      seen,
      {
        parent: 'desktop-canvas',
        classes: ['desktop-window', 'hidden'],
        geometry: geometry.map((v) => `${v}px`),
        bar: 'win-titlebar',
        buttons: [
          ['win-btn-close', '关闭', 1],
          ['win-btn-min', '最小化', 1],
          ['win-btn-max', '最大化', 1],
        ],
        title,
        single: body.pane ?? null,
        views: body.views ?? [],
        active: body.views ? 1 : 0,
        iconBadge: true,
      },
      id,
    );
    if (body.pane) assert.equal(await page.evaluate((p) => document.getElementById(p).classList.contains('fp-pane'), body.pane), true);
  }

  const layout = await page.evaluate(() => {
    const app = document.getElementById('app');
    const panel = document.getElementById('desktop-panel');
    const status = document.querySelector('.desktop-menubar-status');
    const expand = document.getElementById('desktop-expand-btn');
    return {
      // The conversation side after the expand button belongs to the chat: only its last
      // element, the chat column, is the shell's concern.
      app: [...app.children].map((c) => c.id).filter((id, i, all) => i <= all.indexOf('desktop-expand-btn') || id === 'chat-panel'),
      appClasses: app.className,
      panel: [...panel.children].map((c) => c.id || c.className),
      canvasFirst: document.getElementById('desktop-canvas').firstElementChild.id,
      navibar: [document.getElementById('navibar').className, document.getElementById('navibar').dataset.expanded],
      menubar: [
        document.querySelector('.desktop-menubar-logo').textContent,
        document.getElementById('menubar-view').textContent,
        ['desktop-menubar-user', 'desktop-menubar-time'].every((id) => document.getElementById(id)),
        !!status.querySelector('.desktop-conn-dot') && !!status.querySelector('#desktop-conn-label'),
      ],
      expand: [expand.tagName, expand.title],
      chatBar: document.getElementById('mobile-tabbar-chat').parentElement.id,
    };
  });
  assert.deepEqual(layout, {
    app: [
      'mobile-menu-overlay',
      'mobile-app-panel',
      'navibar',
      'navibar-divider',
      'desktop-panel',
      'desktop-divider',
      'fp-divider',
      'desktop-expand-btn',
      'chat-panel',
    ],
    appClasses: 'desktop-mode',
    panel: ['mobile-statusbar', 'desktop-menubar', 'desktop-canvas', 'mobile-desktop-canvas', 'desktop-dock', 'mobile-tabbar'],
    canvasFirst: 'desktop-icons',
    navibar: ['navibar', 'false'],
    menubar: ['✦ Orvel', '视图', true, true],
    expand: ['BUTTON', '展开桌面'],
    chatBar: 'chat-panel',
  });
});
