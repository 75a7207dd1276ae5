import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { fakeClock, openBlank, until } from './lib/client-page.js';
import { fakeHostScript } from './lib/fake-host.js';

const SHELL = `
  <link rel="stylesheet" href="/css/variables.css"><link rel="stylesheet" href="/css/ui-kit.bundle.css">
  <link rel="stylesheet" href="/css/chat.css"><link rel="stylesheet" href="/css/notification.css">
  <div id="app"><nav id="navibar"><div class="navibar-items"></div></nav>
    <div id="desktop-panel"><div class="desktop-menubar"><div class="desktop-menubar-status"><b><span id="desktop-conn-dot"></span></b><span id="desktop-conn-label">连接中</span></div></div>
      <div id="desktop-canvas" class="desktop-canvas"></div></div>
    <div id="chat-panel"></div></div>
  <label><input type="checkbox" id="notify-sound-toggle"></label>
  <select id="notify-tone-select"><option value="default">清脆</option><option value="gentle">柔和</option><option value="urgent">急促</option><option value="chime">风铃</option><option value="bell">铃声</option></select>
  <button id="notify-tone-preview">试听</button>
  <input type="range" id="notify-volume-slider" min="0" max="100"><span id="notify-volume-value"></span>
  <div id="ui-portal" data-ui-kit-portal></div>`;

// Records every oscillator the page starts: [frequency, waveform, offset from the first note
// in ms, duration in ms, gain].
const RECORD_AUDIO = `
  window.__tones = [];
  const start = OscillatorNode.prototype.start;
  const stop = OscillatorNode.prototype.stop;
  const connect = OscillatorNode.prototype.connect;
  OscillatorNode.prototype.connect = function (dest, ...rest) { this.__gain = dest.gain && dest.gain.value; return connect.call(this, dest, ...rest); };
  OscillatorNode.prototype.start = function (when) { this.__when = when; return start.call(this, when); };
  OscillatorNode.prototype.stop = function (when) {
    window.__tones.push([this.frequency.value, this.type, this.__when, when - this.__when, this.__gain]);
    return stop.call(this, when);
  };`;

// A new page each time: init scripts stay with the page they were added to.
async function notifyPage(browser, backend, { width = 1280, host = false, clock = false } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height: 800 });
  await page.addInitScript(RECORD_AUDIO);
  if (host) await page.addInitScript(fakeHostScript());
  const pause = clock ? await fakeClock(page) : null;
  await openBlank(page, backend, SHELL);
  if (pause) await pause();
  await page.evaluate(async () => {
    localStorage.clear();
    window.N = await import('/js/notification.js');
    window.L = await import('/js/status-indicator.js');
  });
  return page;
}

const tones = (page) =>
  page.evaluate(() => {
    const t0 = Math.min(...window.__tones.map((t) => t[2]));
    return window.__tones.map(([f, w, when, d, g]) => [f, w, Math.round((when - t0) * 1000), Math.round(d * 1000), Math.round(g * 100) / 100]);
  });

test('banners', async (t) => {
  const { backend, browser } = await setup(t);
  const page = await notifyPage(browser, backend);

  await t.test('type and severity classes', async () => {
    const cases = [
      [{ type: 'agent' }, ['ui-banner--agent']],
      [{}, ['ui-banner--system']],
      [{ type: 'schedule', urgent: true }, ['ui-banner--schedule', 'ui-banner--critical']],
      [{ type: 'system', urgent: true, severity: 'warning' }, ['ui-banner--system', 'ui-banner--warning']],
      [{ type: 'info', severity: 'resolved' }, ['ui-banner--info', 'ui-banner--resolved']],
      [{ type: 'evil name"><img', severity: 'x y' }, []],
    ];
    for (const [opts, classes] of cases) {
      const got = await page.evaluate((opts) => {
        N.showBanner({ title: 'T', ...opts });
        const el = document.querySelector('.ui-banner-container').lastElementChild;
        return [...el.classList].filter((c) => c.startsWith('ui-banner--') && c !== 'ui-banner--compact');
      }, opts);
      assert.deepEqual(got, classes, JSON.stringify(opts));
    }
    const pulse = await page.evaluate(() => {
      N.showBanner({ title: 'u', urgent: true });
      return !!document.querySelector('.ui-banner-container').lastElementChild.querySelector('.ui-banner__icon.is-pulsing');
    });
    assert.equal(pulse, true);
  });

  await t.test('actions keep their primary mark and run their handler', async () => {
    const r = await page.evaluate(async () => {
      const clicked = [];
      N.showBanner({
        title: 'act',
        description: 'd',
        actions: [
          { label: 'Go', class: 'primary', onClick: () => clicked.push('go') },
          { label: 'Later', onClick: () => clicked.push('later') },
        ],
        onClick: () => clicked.push('card'),
      });
      const el = document.querySelector('.ui-banner-container').lastElementChild;
      const buttons = [...el.querySelectorAll('.ui-banner__actions button')].map((b) => b.className);
      el.querySelector('.ui-banner__actions button').click();
      return { buttons, clicked };
    });
    assert.ok(r.buttons[0].includes('ui-btn--primary'));
    assert.ok(r.buttons[1].includes('ui-btn--ghost'));
    assert.deepEqual(r.clicked, ['go']);
  });

  await t.test('placement: desktop canvas, chat panel on a phone or a folded panel, moved as a whole', async () => {
    const where = () => page.evaluate(() => document.querySelector('.ui-banner-container').parentElement.id);
    await page.setViewportSize({ width: 769, height: 800 });
    await page.evaluate(() => N.showBanner({ title: 'a' }));
    assert.equal(await where(), 'desktop-canvas');
    await page.setViewportSize({ width: 768, height: 800 });
    await page.evaluate(() => N.showBanner({ title: 'b' }));
    assert.equal(await where(), 'chat-panel');
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const cls of ['fp-collapsed', 'desktop-collapsed']) {
      const r = await page.evaluate((cls) => {
        const n = document.querySelectorAll('.ui-banner').length;
        document.getElementById('app').classList.add(cls);
        N.relocateNotifyContainer();
        const folded = [document.querySelector('.ui-banner-container').parentElement.id, document.querySelectorAll('#chat-panel .ui-banner').length === n];
        document.getElementById('app').classList.remove(cls);
        N.relocateNotifyContainer();
        return [...folded, document.querySelector('.ui-banner-container').parentElement.id, document.querySelectorAll('.ui-banner-container').length];
      }, cls);
      assert.deepEqual(r, ['chat-panel', true, 'desktop-canvas', 1]);
    }
  });
});

test('sounds and their settings', async (t) => {
  const { backend, browser } = await setup(t);
  const page = await notifyPage(browser, backend);
  await page.mouse.click(5, 5); // a gesture: lets the page start audio

  await t.test('settings read over the defaults', async () => {
    const cases = [
      [null, { soundEnabled: true, tone: 'default', volume: 35 }],
      ['{"volume":80}', { soundEnabled: true, tone: 'default', volume: 80 }],
      ['{corrupt', { soundEnabled: true, tone: 'default', volume: 35 }],
      ['[1,2]', { soundEnabled: true, tone: 'default', volume: 35 }],
      ['{"soundEnabled":false,"tone":"bell"}', { soundEnabled: false, tone: 'bell', volume: 35 }],
    ];
    for (const [stored, expected] of cases) {
      const got = await page.evaluate((stored) => {
        if (stored === null) localStorage.removeItem('orvel:notify-config');
        else localStorage.setItem('orvel:notify-config', stored);
        return N.getNotifyConfig();
      }, stored);
      assert.deepEqual(got, expected, String(stored));
    }
  });

  await t.test('a click makes no audio context before a tone plays', async () => {
    // Making a context starts the engine's audio stack, which can hold the page for a second.
    const made = await page.evaluate(async () => {
      let count = 0;
      const Real = window.AudioContext;
      window.AudioContext = class extends Real {
        constructor(...a) {
          super(...a);
          count += 1;
        }
      };
      try {
        document.body.click();
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
        const before = count;
        await N.playTone('default', 10);
        return [before, count];
      } finally {
        window.AudioContext = Real;
      }
    });
    assert.deepEqual(made, [0, 1]);
  });

  await t.test('a tone plays its notes 10 ms ahead at the volume; an unknown id plays the default', async () => {
    await page.evaluate(async () => {
      window.__tones = [];
      await N.playTone('gentle', 50);
    });
    assert.deepEqual(await tones(page), [
      [523, 'sine', 0, 200, 0.5],
      [659, 'sine', 250, 200, 0.5],
      [784, 'sine', 500, 300, 0.5],
    ]);
    for (const id of ['no-such-tone', 'constructor']) {
      const played = await page.evaluate(async (id) => {
        window.__tones = [];
        await N.playTone(id);
        return window.__tones.map((t) => t[0]);
      }, id);
      assert.deepEqual(played, [880, 1100, 1320], id);
    }
  });

  await t.test('banners ask for sound; the switch silences them, not the preview', async () => {
    // Each after the pause that lets a new tone start (a burst of notices plays one).
    const played = async (fn) =>
      page.evaluate(async (fn) => {
        await new Promise((r) => setTimeout(r, 1600));
        window.__tones = [];
        await eval(fn);
        await new Promise((r) => setTimeout(r, 50));
        return window.__tones.map((t) => t[0]);
      }, fn);
    await page.evaluate(() => N.saveNotifyConfig({ soundEnabled: true, tone: 'chime', volume: 20 }));
    assert.deepEqual(await played("N.showBanner({ title: 's', sound: true, soundTone: 'urgent' })"), [800, 1000, 800, 1000, 1200]);
    assert.deepEqual(await played("N.showBanner({ title: 's', sound: true })"), [1047, 1319, 1568, 2093]);
    assert.deepEqual(await played("N.showBanner({ title: 'quiet' })"), []);
    await page.evaluate(() => N.initNotifyConfigUI());
    await page.click('#notify-sound-toggle'); // off
    assert.equal(await page.evaluate(() => N.getNotifyConfig().soundEnabled), false);
    assert.deepEqual(await played("N.showBanner({ title: 's', sound: true })"), []);
    await page.selectOption('#notify-tone-select', 'bell');
    await page.fill('#notify-volume-slider', '64');
    assert.equal(await page.textContent('#notify-volume-value'), '64');
    await page.evaluate(() => (window.__tones = []));
    await page.click('#notify-tone-preview');
    await until(page, () => window.__tones.length === 4, null, { what: 'preview tone' });
    assert.deepEqual((await tones(page)).map((t) => [t[0], t[4]]), [[660, 0.64], [550, 0.64], [660, 0.64], [880, 0.64]]);
    assert.deepEqual(await page.evaluate(() => N.getNotifyConfig()), { soundEnabled: false, tone: 'bell', volume: 64 });
  });

  await t.test('the controls start from the stored settings; missing controls do nothing', async () => {
    await page.evaluate(() => localStorage.setItem('orvel:notify-config', '{"volume":80,"tone":"gentle"}'));
    await openBlank(page, backend, SHELL);
    const r = await page.evaluate(async () => {
      const N = await import('/js/notification.js');
      N.initNotifyConfigUI();
      return [document.getElementById('notify-sound-toggle').checked, document.getElementById('notify-tone-select').value,
        document.getElementById('notify-volume-slider').value, document.getElementById('notify-volume-value').textContent];
    });
    assert.deepEqual(r, [true, 'gentle', '80', '80']);
    await openBlank(page, backend, '<select id="notify-tone-select"></select>');
    const untouched = await page.evaluate(async () => {
      const N = await import('/js/notification.js');
      N.initNotifyConfigUI();
      return localStorage.getItem('orvel:notify-config');
    });
    assert.equal(untouched, '{"volume":80,"tone":"gentle"}');
  });
});

test('desktop and browser notifications', async (t) => {
  const { backend, browser } = await setup(t);

  await t.test('inside the host through its notification group; nothing on a web page', async () => {
    let page = await notifyPage(browser, backend, { host: true });
    const log = await page.evaluate(() => {
      N.sendDesktopNotification('会议提醒', '10 分钟后开始');
      return window.__hostLog.filter((e) => e[0].startsWith('notification'));
    });
    assert.deepEqual(log, [['notification.sendNotification', { title: '会议提醒', body: '10 分钟后开始' }]]);
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.evaluate(() => {
      window.__HOST__.notification.sendNotification = () => Promise.reject(new Error('no daemon'));
      N.sendDesktopNotification('a', 'b');
    });
    await until(null, async () => logs.some((l) => l.startsWith('[Notification]')), undefined);
    page = await notifyPage(browser, backend);
    assert.equal(await page.evaluate(() => (N.sendDesktopNotification('a', 'b'), window.__hostLog)), undefined);
  });

  await t.test('browser notifications follow the permission', async () => {
    const page = await notifyPage(browser, backend);
    const cases = [
      ['granted', 'granted', [['T', 'B']], 0],
      ['default', 'granted', [['T', 'B']], 1],
      ['default', 'denied', [], 1],
      ['denied', 'granted', [], 0],
    ];
    for (const [permission, answer, shown, asked] of cases) {
      const r = await page.evaluate(
        async ({ permission, answer }) => {
          const out = { shown: [], asked: 0 };
          window.Notification = class {
            static permission = permission;
            static requestPermission() {
              out.asked++;
              return Promise.resolve(answer);
            }
            constructor(title, opts) {
              out.shown.push([title, opts.body]);
            }
          };
          N.sendBrowserNotification('T', 'B');
          await new Promise((r) => setTimeout(r, 20));
          return out;
        },
        { permission, answer },
      );
      assert.deepEqual(r, { shown, asked }, `${permission} -> ${answer}`);
    }
    assert.equal(await page.evaluate(() => (delete window.Notification, N.sendBrowserNotification('T', 'B'), 'ok')), 'ok');
  });
});

test('connection alert (fake clock)', async (t) => {
  const { backend, browser } = await setup(t);
  const page = await notifyPage(browser, backend, { clock: true });
  const banners = () => page.evaluate(() => [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].map((b) => b.querySelector('.ui-banner__title').textContent));

  await t.test('a loss shorter than 5 s shows nothing', async () => {
    await page.evaluate(() => N.ConnectionAlert.onDisconnected());
    await page.clock.runFor(4900);
    await page.evaluate(() => N.ConnectionAlert.onConnected());
    await page.clock.runFor(10000);
    assert.deepEqual(await banners(), []);
  });

  await t.test('a longer one shows one sticky banner, replaced by the resolved notice for 4 s', async () => {
    await page.evaluate(() => N.ConnectionAlert.onDisconnected());
    await page.clock.runFor(5000);
    await page.evaluate(() => N.ConnectionAlert.onDisconnected()); // the same outage, given up later
    await page.clock.runFor(60000);
    assert.deepEqual(await banners(), ['连接已断开']);
    const sticky = await page.evaluate(() => {
      const b = document.querySelector('.ui-banner');
      return [b.className.includes('ui-banner--critical'), b.querySelector('.ui-banner__desc').textContent, getComputedStyle(b.querySelector('.ui-banner__progress')).display];
    });
    assert.deepEqual(sticky, [true, '与服务器的连接已断开，正在尝试重连...', 'none']);
    await page.evaluate(() => N.ConnectionAlert.onConnected());
    await page.clock.runFor(400);
    assert.deepEqual(await banners(), ['连接已恢复']);
    await page.clock.runFor(4000);
    await page.clock.runFor(400);
    assert.deepEqual(await banners(), []);
  });

  await t.test('reset at logout: the next member starts without the old outage', async () => {
    await page.evaluate(() => N.ConnectionAlert.onDisconnected());
    await page.clock.runFor(6000);
    assert.deepEqual(await banners(), ['连接已断开']);
    await page.evaluate(() => N.ConnectionAlert.reset());
    await page.clock.runFor(400);
    assert.deepEqual(await banners(), []);
    await page.evaluate(() => N.ConnectionAlert.onConnected()); // the next member's first connect
    await page.clock.runFor(400);
    assert.deepEqual(await banners(), [], 'no "连接已恢复" for an outage the member never saw');
    await page.evaluate(() => N.ConnectionAlert.onDisconnected());
    await page.clock.runFor(1000);
    await page.evaluate(() => N.ConnectionAlert.reset());
    await page.clock.runFor(10000);
    assert.deepEqual(await banners(), [], 'a pending alert is cancelled too');
  });
});

test('status lamp', async (t) => {
  const { backend, browser } = await setup(t);
  const page = await notifyPage(browser, backend);
  await page.evaluate(() => L.initStatusIndicator());
  const lamp = () =>
    page.evaluate(() => {
      const badge = document.querySelector('#navibar .status-badge');
      return {
        nav: document.querySelector('#navibar .navibar-status .status-dot').className,
        menubar: document.querySelector('.desktop-menubar-status > .status-dot').className,
        badge: badge.style.display === 'none' ? null : badge.textContent,
      };
    });

  await t.test('mounted once in each place, the menubar dot before the status text', async () => {
    await page.evaluate(() => L.initStatusIndicator());
    const r = await page.evaluate(() => ({
      nav: document.querySelectorAll('#navibar .navibar-status').length,
      navLast: document.getElementById('navibar').lastElementChild.className,
      dots: document.querySelectorAll('.desktop-menubar-status .status-dot').length,
      order: [...document.querySelector('.desktop-menubar-status').children].map((c) => c.tagName + (c.className ? '.' + c.className.split(' ')[0] : '')),
    }));
    assert.deepEqual(r, { nav: 1, navLast: 'navibar-status', dots: 1, order: ['SPAN.status-dot', 'B', 'SPAN'] });
    assert.deepEqual(await lamp(), { nav: 'status-dot ok', menubar: 'status-dot ok', badge: null });
  });

  await t.test('severity, count and the badge', async () => {
    const counts = [[0, null], [9, '9'], [10, '!']];
    for (const [n, badge] of counts) {
      const r = await page.evaluate((n) => {
        L.StatusStore.clear();
        for (let i = 0; i < n; i++) L.StatusStore.upsert(`w${i}`, { category: 'x', name: `w${i}`, status: 'warning', message: '' });
        return [L.StatusStore.countBad(), L.StatusStore.getHighestSeverity()];
      }, n);
      assert.deepEqual(r, [n, n ? 'warning' : 'ok']);
      assert.equal((await lamp()).badge, badge);
    }
    const order = await page.evaluate(() => {
      L.StatusStore.clear();
      L.StatusStore.upsert('a', { status: 'ok' });
      L.StatusStore.upsert('b', { status: 'odd' });
      L.StatusStore.upsert('c', { status: 'warning' });
      L.StatusStore.upsert('d', { status: 'critical' });
      L.StatusStore.upsert('e', { status: 'warning' });
      return [L.StatusStore.getAll().map((i) => i.id), L.StatusStore.getHighestSeverity()];
    });
    assert.deepEqual(order, [['d', 'c', 'e', 'a', 'b'], 'critical']);
    assert.equal((await lamp()).menubar, 'status-dot critical');
  });

  await t.test('mail alerts and MCP statuses', async () => {
    const r = await page.evaluate(() => {
      L.StatusStore.clear();
      const taken = [
        L.handleSystemAlertForStatus({ id: 'imap:t-alpha:bob@example.com', message: 'auth failed' }),
        L.handleSystemAlertForStatus({ id: 'imap:t-alpha:odd:name' }),
        L.handleSystemAlertForStatus({ id: 'imap:short' }),
        L.handleSystemAlertForStatus({ id: 'imap:t-alpha:gone', resolved: true }),
        L.handleSystemAlertForStatus({ id: 'quota:t-alpha', message: 'x' }),
        L.handleSystemAlertForStatus(null),
      ];
      L.handleMcpStatus({ name: 'search', status: 'reconnecting' });
      L.handleMcpStatus({ name: 'files', displayName: '文件', status: 'unconfigured', error: 'no key' });
      L.handleMcpStatus({ name: 'local', status: 'failed', transport: 'stdio' }); // a web page runs no local servers
      L.handleMcpStatus({ name: 'sheets', status: 'failed', message: 'crashed' });
      L.handleMcpStatus({ name: 'sheets', status: 'connected' });
      L.handleMcpStatus({ status: 'failed' });
      return { taken, items: L.StatusStore.getAll().map(({ id, category, name, status, message }) => [id, category, name, status, message]) };
    });
    assert.deepEqual(r.taken, [true, true, true, true, false, false]);
    assert.deepEqual(r.items, [
      ['imap:t-alpha:bob@example.com', 'email', 'bob@example.com', 'critical', 'auth failed'],
      ['imap:t-alpha:odd:name', 'email', 'odd:name', 'critical', '连接断开'],
      ['imap:short', 'email', 'imap:short', 'critical', '连接断开'],
      ['mcp:files', 'mcp', '文件', 'critical', 'no key'],
      ['mcp:search', 'mcp', 'search', 'warning', 'reconnecting'],
    ]);
  });

  await t.test('the panel lists problems by category as text, and closes on a click elsewhere', async () => {
    await page.evaluate(() => {
      L.StatusStore.clear();
      L.setSseStatus(false);
      L.handleSystemAlertForStatus({ id: 'imap:t:<b>mail</b>', message: '<img src=x onerror=alert(1)>' });
      L.handleMcpStatus({ name: 'search', status: 'reconnecting' });
      L.StatusStore.upsert('x', { category: 'custom', name: 'n', status: 'warning', message: 'm' });
    });
    await page.click('.desktop-menubar-status');
    const panel = await page.evaluate(() => {
      const p = document.querySelector('.status-panel');
      return {
        cls: p.className,
        titles: [...p.querySelectorAll('.status-group-title')].map((e) => e.textContent),
        names: [...p.querySelectorAll('.status-item-name')].map((e) => e.textContent),
        imgs: p.querySelectorAll('img, b').length,
        dividers: p.querySelectorAll('.status-panel-divider').length,
      };
    });
    assert.equal(panel.cls, 'status-panel status-panel--desktop open');
    assert.deepEqual(panel.titles, ['📡  连接', '📧  邮件', '🔌  MCP 服务', '📌  custom']);
    assert.deepEqual(panel.names, ['SSE 连接', '<b>mail</b>', 'search', 'n']);
    assert.equal(panel.imgs, 0);
    assert.equal(panel.dividers, 3);
    await page.click('.status-panel-body');
    assert.equal(await page.locator('.status-panel.open').count(), 1, 'a click inside keeps it');
    await page.mouse.click(600, 700);
    assert.equal(await page.locator('.status-panel.open').count(), 0);
    await page.click('#navibar .navibar-status');
    assert.equal(await page.getAttribute('.status-panel', 'class'), 'status-panel status-panel--web open');
    await page.click('#navibar .navibar-status');
    assert.equal(await page.locator('.status-panel.open').count(), 0, 'the lamp toggles it closed');
    await page.click('#navibar .navibar-status');
    await page.click('.status-panel-close');
    assert.equal(await page.locator('.status-panel.open').count(), 0);
    await page.evaluate(() => L.StatusStore.clear());
    await page.click('#navibar .navibar-status');
    assert.equal(await page.textContent('.status-panel-body'), '所有连接正常运行 ✨');
  });
});
