#!/usr/bin/env node
// App-center and administration benchmark, in one Chromium run against the stand-in backend.
//
// 1. Each view (the app center's three tabs, a tenant detail, a member detail) is loaded with
//    every backend route delayed by 300 ms and without delay. The added time divided by 300 ms
//    says how many round trips the view waits for one after another (aim: at most 1.5, the
//    requests running side by side).
// 2. The members view with 500 members against 50: the time to the last row, the longest task
//    the page ran meanwhile, and the ratio of the two times (aim: at most 10x, no task over
//    50 ms).
// Each figure is the median over several rounds measured in this run.
//
// Usage: node bench/admin.js [rounds] [--members-only]

import { startBackend, launchBrowser } from '../tests/web/lib/harness.js';
import { until } from '../tests/web/lib/client-page.js';
import { openAs, openWindow } from '../tests/web/lib/admin-page.js';

const DELAY_MS = 300;
const rounds = Number(process.argv[2]) || 5;
const membersOnly = process.argv.includes('--members-only');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Every request the page's code makes to the backend goes out DELAY_MS late, as a slow link
// would answer it (the page's own files are loaded and cached by then).
const delayed = new WeakMap();
async function delayOn(page, backend) {
  const handler = async (route) => {
    if (route.request().resourceType() === 'fetch') await new Promise((r) => setTimeout(r, DELAY_MS));
    await route.continue();
  };
  delayed.set(page, handler);
  await page.route(`${backend.url}/**`, handler);
}
async function delayOff(page, backend) {
  const handler = delayed.get(page);
  if (handler) await page.unroute(`${backend.url}/**`, handler);
  delayed.delete(page);
}

// Times `start` (run in the page) until `done` (polled in the page) holds.
async function timed(page, start, done) {
  const t0 = Date.now();
  await page.evaluate(start);
  await until(page, done, null, { timeout: 20000, what: 'view loaded' });
  return Date.now() - t0;
}

const tabLoaded = () => {
  const g = document.getElementById('appstore-grid');
  return g && !g.querySelector('.appstore-loading') && g.children.length > 0;
};

const VIEWS = [
  ['app center: plug-ins', 'root', 'win-appstore', () => import('/js/appstore.js').then((m) => { m.refreshAppstoreTab('plugins'); }), tabLoaded],
  ['app center: skills', 'root', 'win-appstore', () => import('/js/appstore.js').then((m) => { m.refreshAppstoreTab('skills'); }), tabLoaded],
  ['app center: MCP', 'root', 'win-appstore', () => import('/js/appstore.js').then((m) => { m.refreshAppstoreTab('mcp'); }), tabLoaded],
  [
    'tenant detail',
    'root',
    'win-user-mgmt',
    () => {
      document.querySelector('#admin-tenant-detail-back')?.click();
      document.querySelector('.admin-tenant-card[data-tenant="t-alpha"] .admin-tenant-actions button').click();
    },
    () => document.querySelector('#win-user-mgmt [data-view="tenant-detail"].active') && !document.querySelector('#win-user-mgmt [data-view="tenant-detail"] .admin-loading'),
  ],
  [
    'member detail',
    'bob',
    'win-user-mgmt',
    () => {
      document.querySelector('#win-users-detail-back')?.click();
      document.querySelector('.admin-member-row[data-id="u-alice"] button').click();
    },
    () => document.querySelector('#win-user-mgmt [data-view="member-detail"].active') && !document.querySelector('#win-users-market-body .admin-loading') && document.querySelector('#win-users-contact-section .admin-contact-rows') && !document.querySelector('#win-users-mail-section .admin-loading'),
  ],
];

async function viewRatios(browser, backend) {
  const rows = [];
  for (const [name, who, winId, start, done] of VIEWS) {
    const page = await browser.newPage();
    await openAs(page, backend, who);
    await openWindow(page, winId, winId === 'win-appstore' ? '.appstore-card' : who === 'root' ? '.admin-tenant-card' : '.admin-member-row');
    // One warm-up load, which also brings in the modules a view imports on first use.
    await timed(page, start, done);
    const plain = [];
    const slow = [];
    for (let i = 0; i < rounds; i++) {
      plain.push(await timed(page, start, done));
      await delayOn(page, backend);
      slow.push(await timed(page, start, done));
      await delayOff(page, backend);
    }
    const added = median(slow) - median(plain);
    rows.push({ view: name, 'no delay ms': median(plain), 'delayed ms': median(slow), 'added / 300 ms': +(added / DELAY_MS).toFixed(2) });
    await page.close();
  }
  return rows;
}

function seedMembers(backend, count) {
  const users = backend.ctx.auth.users();
  const keep = users.filter((u) => !u.username.startsWith('bench-'));
  users.length = 0;
  users.push(...keep);
  const template = users.find((u) => u.username === 'alice');
  for (let i = 0; i < count; i++) {
    users.push({ ...template, id: `u-bench-${i}`, username: `bench-${String(i).padStart(3, '0')}`, usage: { inputTokens: 0, outputTokens: 0 } });
  }
}

async function membersView(browser, backend) {
  const page = await browser.newPage();
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  const result = {};
  for (const count of [50, 500]) {
    const times = [];
    const tasks = [];
    for (let i = 0; i < rounds; i++) {
      seedMembers(backend, count);
      const total = count + 3;
      const r = await page.evaluate(async (n) => {
        const longest = { ms: 0 };
        const obs = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
        });
        obs.observe({ type: 'longtask', buffered: false });
        const t0 = performance.now();
        const { loadUsersApp } = await import('/js/users.js');
        loadUsersApp();
        await new Promise((resolve) => {
          const check = () => (document.querySelectorAll('#win-users-list .admin-member-row').length === n ? resolve() : requestAnimationFrame(check));
          check();
        });
        const ms = performance.now() - t0;
        await new Promise((r2) => setTimeout(r2, 50));
        obs.disconnect();
        return { ms, longest: longest.ms };
      }, total);
      times.push(r.ms);
      tasks.push(r.longest);
    }
    result[count] = { ms: median(times), longest: Math.max(...tasks) };
  }
  await page.close();
  return {
    'last row at 50 members ms': +result[50].ms.toFixed(1),
    'last row at 500 members ms': +result[500].ms.toFixed(1),
    ratio: +(result[500].ms / result[50].ms).toFixed(2),
    'longest task ms': +Math.max(result[50].longest, result[500].longest).toFixed(1),
  };
}

const backend = await startBackend();
const browser = await launchBrowser();
try {
  if (!membersOnly) {
    console.log(`views, ${rounds} rounds each, routes delayed by ${DELAY_MS} ms against no delay (aim: added / 300 ms <= 1.5)`);
    console.table(await viewRatios(browser, backend));
  }
  console.log('members view, 500 members against 50 (aim: ratio <= 10, no task over 50 ms)');
  console.table([await membersView(browser, backend)]);
} finally {
  await browser.close();
  await backend.close();
}
