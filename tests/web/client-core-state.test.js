import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank, control, login, requests } from './lib/client-page.js';

test('client data migration', async (t) => {
  const { backend, page } = await setup(t);
  await openBlank(page, backend);
  const stale = JSON.stringify({ workspace: { openedSessionId: 'ses_1', keep: 1 }, ui: { tab: 'a' } });
  const cases = [
    {
      name: 'version 4 leaves every value alone',
      version: '4',
      before: { 'orvel:appstate:a': stale },
      after: { 'orvel:appstate:a': stale },
      storedVersion: '4',
    },
    {
      name: 'a later version too',
      version: '7',
      before: { 'orvel:appstate:a': stale },
      after: { 'orvel:appstate:a': stale },
      storedVersion: '7',
    },
    {
      name: 'version 3 drops workspace.openedSessionId and stores 4',
      version: '3',
      before: {
        'orvel:appstate:a': stale,
        'orvel:appstate:b': '{"workspace":{"x":2}}',
        'orvel:appstate:broken': '{not json',
        'orvel_other': stale,
      },
      after: {
        'orvel:appstate:a': JSON.stringify({ workspace: { keep: 1 }, ui: { tab: 'a' } }),
        'orvel:appstate:b': '{"workspace":{"x":2}}',
        'orvel:appstate:broken': '{not json',
        'orvel_other': stale,
      },
      storedVersion: '4',
      logged: '[Migration] 已清除 1 个残留 openedSessionId',
    },
    {
      name: 'no version (or garbage) counts as 0',
      version: 'garbage',
      before: { 'orvel:appstate:a': stale },
      after: { 'orvel:appstate:a': JSON.stringify({ workspace: { keep: 1 }, ui: { tab: 'a' } }) },
      storedVersion: '4',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const logs = [];
      const onLog = (m) => logs.push(m.text());
      page.on('console', onLog);
      const r = await page.evaluate(async (c) => {
        localStorage.clear();
        localStorage.setItem('orvel_client_migration_version', c.version);
        for (const [k, v] of Object.entries(c.before)) localStorage.setItem(k, v);
        const { runClientMigrations } = await import('/js/migration/client-migration.js?' + Math.random());
        runClientMigrations();
        const all = {};
        for (const k of Object.keys(c.before)) all[k] = localStorage.getItem(k);
        return { all, version: localStorage.getItem('orvel_client_migration_version'), count: localStorage.length };
      }, c);
      page.off('console', onLog);
      assert.deepEqual(r.all, c.after);
      assert.equal(r.version, c.storedVersion);
      assert.equal(r.count, Object.keys(c.before).length + 1, 'nothing else removed or added');
      if (c.logged) assert.ok(logs.includes(c.logged), logs.join('\n'));
    });
  }
});

// A page with the registry filled as the conversation controller would fill it.
async function statePage(page, backend, username, password) {
  const s = await login(backend, username, password);
  await openBlank(page, backend);
  await page.evaluate(async (s) => {
    localStorage.setItem('orvel_access_token', s.accessToken);
    localStorage.setItem('orvel_refresh_token', s.refreshToken);
    const { auth, fetchWithAuth, API_URL } = await import('/js/auth.js');
    const { registerOsCore } = await import('/js/os-core.js');
    registerOsCore({ auth, fetchWithAuth, API_URL });
    window.AppState = (await import('/js/app-state.js')).AppState;
  }, s);
  return s;
}

test('per-app state', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'reset');
  await statePage(page, backend, 'alice', 'alice1234');

  await t.test('local layers: values, watchers, and no writes without a member', async () => {
    const r = await page.evaluate(() => {
      const out = {};
      const seen = [];
      const w = AppState.for('demo').ui;
      const stop = w.watch('k', (v) => seen.push(['a', v]));
      w.watch('k', (v) => seen.push(['b', v]));
      w.set('k', 'before-init'); // not written, still announced
      out.beforeInit = [w.get('k'), Object.keys(localStorage).filter((k) => k.startsWith('orvel:appstate:'))];
      const queued = [];
      AppState.onReady(() => queued.push('q1'));
      AppState.init('t1', 'u1');
      AppState.onReady(() => queued.push('now'));
      out.queued = queued.slice();
      const ui = AppState.for('demo').ui;
      out.sameInstance = AppState.for('demo') === AppState.for('demo');
      ui.set('zero', 0);
      ui.set('no', false);
      out.values = [ui.get('zero'), ui.get('no'), ui.get('missing')];
      stop();
      ui.merge({ k: 1, j: 2 });
      out.all = ui.getAll();
      out.key = Object.keys(localStorage).filter((k) => k.startsWith('orvel:appstate:'));
      ui.clear();
      out.cleared = ui.getAll();
      localStorage.setItem('orvel:appstate:t1:u1:demo:workspace', '{corrupt');
      out.corrupt = AppState.for('demo').workspace.get('x');
      AppState.for('demo').workspace.set('x', 5);
      out.rewritten = AppState.for('demo').workspace.get('x');
      out.seen = seen;
      return out;
    });
    assert.deepEqual(r.beforeInit, [null, []]);
    assert.deepEqual(r.queued, ['q1', 'now']);
    assert.equal(r.sameInstance, true);
    assert.deepEqual(r.values, [0, false, null]);
    assert.deepEqual(r.all, { zero: 0, no: false, k: 1, j: 2 });
    assert.deepEqual(r.key, ['orvel:appstate:t1:u1:demo:ui']);
    assert.deepEqual(r.cleared, {});
    assert.equal(r.corrupt, null);
    assert.equal(r.rewritten, 5);
    // a and b got the current value at once, then the un-persisted set; after a stopped only b.
    assert.deepEqual(r.seen, [['a', null], ['b', null], ['a', 'before-init'], ['b', 'before-init'], ['b', 1]]);
  });

  await t.test('members are kept apart and clearLocal removes only the current one', async () => {
    const r = await page.evaluate(() => {
      localStorage.clear();
      localStorage.setItem('orvel_access_token', 'keep-me');
      const put = (tenant, user) => {
        AppState.init(tenant, user);
        AppState.for('conversation-sidebar').workspace.set('openedSessionId', `ses-${user}`);
        AppState.for('win-setup').ui.set('activeTab', `tab-${user}`);
      };
      put('t1', 'alice');
      put('t1', 'bob'); // same tenant, another member
      put('t2', 'alice'); // same id in another tenant
      AppState.init('t1', 'alice');
      const alice = AppState.for('conversation-sidebar').workspace.get('openedSessionId');
      AppState.clearLocal();
      const afterClear = { ready: AppState.isReady(), value: AppState.for('conversation-sidebar').workspace.get('openedSessionId') };
      AppState.init('t1', 'bob');
      const bob = AppState.for('conversation-sidebar').workspace.get('openedSessionId');
      return { alice, afterClear, bob, keys: Object.keys(localStorage).sort() };
    });
    assert.equal(r.alice, 'ses-alice');
    assert.deepEqual(r.afterClear, { ready: false, value: null });
    assert.equal(r.bob, 'ses-bob');
    assert.deepEqual(r.keys, [
      'orvel:appstate:t1:bob:conversation-sidebar:workspace',
      'orvel:appstate:t1:bob:win-setup:ui',
      'orvel:appstate:t2:alice:conversation-sidebar:workspace',
      'orvel:appstate:t2:alice:win-setup:ui',
      'orvel_access_token',
    ]);
  });

  await t.test('business layer: loaded once, one key per write, per member on the backend', async () => {
    await control(backend, 'reset');
    await statePage(page, backend, 'alice', 'alice1234');
    const r = await page.evaluate(async () => {
      AppState.init('t-alpha', 'u-alice');
      const b = AppState.for('wallpaper').business;
      const first = await b.get('desktop');
      await b.set('desktop', 'preset-2');
      await b.set('chat', { id: 'up-1' });
      const all = await b.getAll();
      const fresh = await AppState.for('other').business.getAll();
      return { first, all, fresh };
    });
    assert.deepEqual(r, { first: null, all: { desktop: 'preset-2', chat: { id: 'up-1' } }, fresh: {} });
    const log = (await requests(backend)).filter((x) => x.path.startsWith('/api/app-state/'));
    assert.deepEqual(log.map((x) => `${x.method} ${x.path}`), [
      'GET /api/app-state/wallpaper',
      'PATCH /api/app-state/wallpaper',
      'PATCH /api/app-state/wallpaper',
      'GET /api/app-state/other',
    ]);
    // Another member does not see alice's state; a new instance after init loads it again.
    const s = await login(backend, 'carol', 'carol1234');
    const carol = await fetch(backend.url + '/api/app-state/wallpaper', { headers: { Authorization: `Bearer ${s.accessToken}` } });
    assert.deepEqual(await carol.json(), { data: {} });
    const again = await page.evaluate(async () => {
      AppState.init('t-alpha', 'u-alice');
      await AppState.for('wallpaper').business.clear();
      return AppState.for('wallpaper').business.getAll();
    });
    assert.deepEqual(again, {});
  });

  await t.test('an app id is one encoded path segment', async () => {
    await control(backend, 'reset');
    await statePage(page, backend, 'alice', 'alice1234');
    const r = await page.evaluate(async () => {
      AppState.init('t-alpha', 'u-alice');
      await AppState.for('plugin-a/../b?x=1#y').business.set('k', 1);
      return [await AppState.for('plugin-a').business.getAll(), await AppState.for('plugin-a/../b?x=1#y').business.getAll()];
    });
    assert.deepEqual(r, [{}, { k: 1 }]);
    const patch = (await requests(backend)).find((x) => x.method === 'PATCH');
    assert.equal(patch.path, '/api/app-state/plugin-a%2F..%2Fb%3Fx%3D1%23y');
    assert.deepEqual(patch.query, {});
  });

  await t.test('a refused write takes its value back, unless the key was written again meanwhile', async () => {
    await control(backend, 'reset');
    await statePage(page, backend, 'alice', 'alice1234');
    await page.evaluate(async () => {
      AppState.init('t-alpha', 'u-alice');
      await AppState.for('notes').business.set('k', 'stored');
    });
    const refuse = (delayMs) => control(backend, 'fault', { method: 'PATCH', path: '/api/app-state/notes', status: 500, body: { error: 'db down' }, delayMs });
    await refuse(0);
    const first = await page.evaluate(async () => {
      const b = AppState.for('notes').business;
      return [await b.set('k', 'lost').then(() => 'saved', (e) => e.message), await b.get('k')];
    });
    // A slow refused write overtaken by a later one that is stored: the later value stays.
    await refuse(300);
    const second = await page.evaluate(async () => {
      const b = AppState.for('notes').business;
      const slow = b.set('k', 'refused').then(() => 'saved', (e) => e.message);
      await b.set('k', 'later');
      return [await slow, await b.get('k')];
    });
    const r = [...first, ...second];
    assert.deepEqual(r, ['db down', 'stored', 'db down', 'later']);
  });

  await t.test('a failed answer rejects instead of passing for an empty state', async () => {
    await control(backend, 'fault', { path: '/api/app-state/wallpaper', status: 500, body: { error: 'db down' } });
    const r = await page.evaluate(async () => {
      AppState.init('t-alpha', 'u-alice');
      try {
        await AppState.for('wallpaper').business.get('desktop');
        return 'resolved';
      } catch (e) {
        return e.message;
      }
    });
    assert.equal(r, 'db down');
  });
});
