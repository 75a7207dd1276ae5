import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, launchBrowser } from './lib/harness.js';
import { openSignedIn, requestSettled } from './lib/real-page.js';
import { api, control, requests, until } from './lib/client-page.js';

// Calls one export of the wallpaper module in the page.
function wallpaper(page, fn, ...args) {
  return page.evaluate(
    async ({ fn, args }) => {
      const m = await import('/js/wallpaper.js');
      return m[fn](...args);
    },
    { fn, args },
  );
}

function layers(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      ['desktop-panel', 'chat-panel'].map((id) => {
        const layer = document.querySelector(`#${id} > .wallpaper-layer`);
        return [id, layer ? layer.style.backgroundImage : null];
      }),
    ),
  );
}

async function businessState(backend, token) {
  return (await api(backend, '/api/app-state/wallpaper', { token })).body?.data || {};
}

// Grids as the settings window's appearance tab holds them.
// The grids of the settings window's appearance tab, on show; bare grids where the page has
// no settings window.
async function addGrids(page) {
  await page.evaluate(async () => {
    if (document.getElementById('win-setup')) {
      (await import('/js/desktop.js')).Desktop.openWindow('win-setup');
      document.querySelector('#setup-secondary-nav .ui-tabs__btn[data-tab="appearance"]')?.click();
      return;
    }
    for (const zone of ['desktop', 'chat']) {
      if (document.getElementById(`wallpaper-${zone}-grid`)) continue;
      const grid = document.createElement('div');
      grid.id = `wallpaper-${zone}-grid`;
      grid.className = 'wallpaper-grid';
      document.body.append(grid);
    }
  });
}

function gridState(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      ['desktop', 'chat'].map((zone) => {
        const items = [...document.querySelectorAll(`#wallpaper-${zone}-grid .wallpaper-item`)];
        return [zone, { items: items.map((i) => i.dataset.preset || i.dataset.path || 'default'), active: items.filter((i) => i.classList.contains('active')).map((i) => i.dataset.preset || i.dataset.path || 'default') }];
      }),
    ),
  );
}

// Image files made in the page: real encoded pictures from a canvas, and hand-made headers.
async function makeFile(page, kind) {
  return page.evaluate(async (k) => {
    const canvasBlob = (type) =>
      new Promise((resolve) => {
        const c = document.createElement('canvas');
        c.width = 64;
        c.height = 40;
        const g = c.getContext('2d');
        g.fillStyle = '#6fb893';
        g.fillRect(0, 0, 64, 40);
        c.toBlob(resolve, type, 0.9);
      });
    const pngHeader = (w, h, extra = 0) => {
      const b = new Uint8Array(33 + extra);
      b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
      new DataView(b.buffer).setUint32(16, w);
      new DataView(b.buffer).setUint32(20, h);
      return b;
    };
    let f;
    if (k === 'png') f = new File([await canvasBlob('image/png')], 'green.png', { type: 'image/png' });
    else if (k === 'jpeg') f = new File([await canvasBlob('image/jpeg')], 'photo.jpeg', { type: 'image/jpeg' });
    else if (k === 'webp') f = new File([await canvasBlob('image/webp')], 'pic.webp', { type: 'image/webp' });
    else if (k === 'svg') f = new File(['<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'], 'x.svg', { type: 'image/svg+xml' });
    else if (k === 'html-as-png') f = new File(['<html><script>alert(1)</script></html>'], 'x.png', { type: 'image/png' });
    else if (k === 'huge') f = new File([pngHeader(100, 100, 25 * 1024 * 1024)], 'big.png', { type: 'image/png' });
    else if (k === 'wide') f = new File([pngHeader(30000, 100)], 'wide.png', { type: 'image/png' });
    window.__files = window.__files || {};
    window.__files[k] = f;
    return f.size;
  }, kind);
}

function upload(page, zone, kind) {
  return page.evaluate(
    async ({ zone, kind }) => {
      const m = await import('/js/wallpaper.js');
      try {
        return { ok: true, name: await m.uploadWallpaper(zone, window.__files[kind]) };
      } catch (err) {
        return { ok: false, message: err.message };
      }
    },
    { zone, kind },
  );
}

test('wallpapers', async (t) => {
  const { backend, browser } = await setup(t);
  let page = null;
  t.beforeEach(async () => {
    await control(backend, 'reset');
    await page?.close();
    page = await browser.newPage();
  });

  await t.test('a member with no setting has no layer and the default item active in both grids', async () => {
    const loaded = requestSettled(page, 'GET', '/api/app-state/wallpaper');
    await openSignedIn(page, backend, 'alice');
    await loaded;
    assert.deepEqual(await layers(page), { 'desktop-panel': null, 'chat-panel': null });
    await addGrids(page);
    await wallpaper(page, 'refreshWallpaperGrids');
    const g = await gridState(page);
    assert.deepEqual(g.desktop.items, ['default', 'preset-1', 'preset-2', 'preset-3']);
    assert.deepEqual(g.chat.items, ['default', 'chat-preset-1', 'chat-preset-2', 'chat-preset-3']);
    assert.deepEqual([g.desktop.active, g.chat.active], [['default'], ['default']]);
  });

  await t.test('chat-preset-2 shows at once, from the cache with the backend 2 s late, and on another device', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    await addGrids(page);
    await wallpaper(page, 'refreshWallpaperGrids');
    await page.click('#wallpaper-chat-grid .wallpaper-item[data-preset="chat-preset-2"]');
    await until(page, () => document.querySelector('#chat-panel > .wallpaper-layer'));
    assert.match((await layers(page))['chat-panel'], /\/assets\/wallpapers\/chat-preset-2\.svg/);
    assert.equal((await layers(page))['desktop-panel'], null);
    await until(page, () => document.querySelector('#wallpaper-chat-grid .wallpaper-item.active')?.dataset.preset === 'chat-preset-2');
    assert.deepEqual((await businessState(backend, accessToken)).chat, { type: 'preset', value: 'chat-preset-2' });

    // A reload with the business layer 2 s late still shows the picture from the cache.
    await control(backend, 'fault', { method: 'GET', path: '/api/app-state/wallpaper', delayMs: 2000 });
    await page.reload();
    await until(page, () => document.querySelector('#chat-panel > .wallpaper-layer'), null, { timeout: 1500, what: 'cached wallpaper' });
    assert.equal((await requests(backend, '/api/app-state/wallpaper')).length > 0, true);

    // Another device: a fresh browser profile that signs in.
    const other = await launchBrowser();
    try {
      const p2 = await other.newPage();
      await openSignedIn(p2, backend, 'alice');
      await until(p2, () => document.querySelector('#chat-panel > .wallpaper-layer'), null, { what: 'wallpaper on the other device' });
    } finally {
      await other.close();
    }
  });

  await t.test('an upload table: only the accepted images reach the server', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    const CASES = [
      ['png', true],
      ['jpeg', true],
      ['webp', true],
      ['svg', false],
      ['html-as-png', false],
      ['huge', false],
      ['wide', false],
    ];
    let accepted = 0;
    for (const [kind, ok] of CASES) {
      await makeFile(page, kind);
      const r = await upload(page, 'desktop', kind);
      assert.equal(r.ok, ok, `${kind}: ${JSON.stringify(r)}`);
      if (ok) accepted += 1;
      assert.equal((await requests(backend, '/workspace/upload')).length, accepted, kind);
    }
    const state = await businessState(backend, accessToken);
    assert.equal(state.desktop.type, 'custom');
    assert.match(state.desktop.value, /^\.wallpaper\/pic\.webp$/);
    // The custom image shows, through a serve URL made with the current token.
    const bg = (await layers(page))['desktop-panel'];
    assert.match(bg, /\/workspace\/serve\?path=\.wallpaper%2Fpic\.webp&token=/);
    // No token in the settings or anywhere the page keeps them.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    const cache = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith('orvel:wallpaper:')).map(([, v]) => v).join(''));
    assert.equal(cache.includes(accessToken), false);
    assert.equal(JSON.stringify(state).includes('token'), false);
    assert.ok(stored.length > 0);
    // The same image uploaded again is stored under a free name, and the setting follows it.
    await makeFile(page, 'png');
    const again = await upload(page, 'chat', 'png');
    assert.deepEqual(again, { ok: true, name: 'green (1).png' });
    assert.equal((await businessState(backend, accessToken)).chat.value, '.wallpaper/green (1).png');
    // The served image is marked as content: no sniffing, no scripts.
    const res = await fetch(`${backend.url}/workspace/serve?path=${encodeURIComponent('.wallpaper/green.png')}&token=${accessToken}`);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(res.headers.get('content-security-policy'), 'sandbox');
  });

  await t.test('deleting the image both zones use resets both to the default', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    await makeFile(page, 'png');
    const r = await upload(page, 'desktop', 'png');
    await wallpaper(page, 'setWallpaper', 'chat', 'custom', `.wallpaper/${r.name}`);
    assert.ok((await layers(page))['chat-panel']);
    await addGrids(page);
    await wallpaper(page, 'refreshWallpaperGrids');
    let g = await gridState(page);
    assert.deepEqual(g.desktop.active, [`.wallpaper/${r.name}`]);
    await page.hover(`#wallpaper-desktop-grid .wallpaper-item[data-path=".wallpaper/${r.name}"]`);
    await page.click(`#wallpaper-desktop-grid .wallpaper-item[data-path=".wallpaper/${r.name}"] .wallpaper-delete`);
    await until(page, () => !document.querySelector('.wallpaper-layer'));
    const state = await businessState(backend, accessToken);
    assert.deepEqual(state, { desktop: { type: 'default', value: null }, chat: { type: 'default', value: null } });
    await until(page, () => document.querySelectorAll('#wallpaper-desktop-grid .wallpaper-item').length === 4);
    g = await gridState(page);
    assert.deepEqual([g.desktop.active, g.chat.active], [['default'], ['default']]);

    // A refused deletion throws its status and changes nothing.
    await makeFile(page, 'png');
    const kept = await upload(page, 'desktop', 'png');
    await control(backend, 'fault', { method: 'DELETE', path: '/workspace/files', status: 503 });
    const refused = await page.evaluate(async (name) => {
      const m = await import('/js/wallpaper.js');
      return m.deleteWallpaper(name).then(() => 'deleted', (err) => err.message);
    }, kept.name);
    assert.equal(refused, '删除失败: 503');
    assert.equal((await businessState(backend, accessToken)).desktop.value, `.wallpaper/${kept.name}`);
  });

  await t.test('hostile names and settings name no file', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    for (const name of ['a\\b.png', 'ctl\u0001.png', 'dots..png', 'note.html', 'fine.png']) {
      const r = await control(backend, 'workspace/raw-name', { username: 'alice', folder: '.wallpaper', name, base64: 'iVBORw0KGgo=' });
      assert.equal(r.status, 200, name);
    }
    const listed = await wallpaper(page, 'listWallpapers');
    assert.deepEqual(listed.map((e) => e.filename), ['fine.png']);
    const refused = await page.evaluate(async () => {
      const m = await import('/js/wallpaper.js');
      return m.deleteWallpaper('../secret.png').then(() => 'deleted', (err) => err.message);
    });
    assert.equal(refused, '删除失败: 400');
    assert.equal((await requests(backend, '/workspace/files')).filter((r) => r.method === 'DELETE').length, 0);

    const HOSTILE = {
      desktop: { type: 'custom', value: '.wallpaper/../../etc/passwd.png' },
      chat: { type: 'preset', value: 'javascript:alert(1)' },
    };
    await api(backend, '/api/app-state/wallpaper', { method: 'PATCH', token: accessToken, body: HOSTILE });
    await page.evaluate(async () => {
      const { auth } = await import('/js/auth.js');
      localStorage.setItem(`orvel:wallpaper:${auth.getUser().id}`, JSON.stringify({ chat: { type: 'custom', value: 'x") ; background: red' } }));
    });
    const loaded = requestSettled(page, 'GET', '/api/app-state/wallpaper');
    await page.reload();
    await loaded;
    assert.deepEqual(await layers(page), { 'desktop-panel': null, 'chat-panel': null });
    await addGrids(page);
    await wallpaper(page, 'refreshWallpaperGrids');
    const g = await gridState(page);
    assert.deepEqual([g.desktop.active, g.chat.active], [['default'], ['default']]);
    assert.deepEqual(g.desktop.items, ['default', 'preset-1', 'preset-2', 'preset-3', '.wallpaper/fine.png']);
  });

  await t.test('two quick choices: the last one wins on the server and on the page', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    await control(backend, 'fault', { method: 'PATCH', path: '/api/app-state/wallpaper', delayMs: 400 });
    await page.evaluate(async () => {
      const m = await import('/js/wallpaper.js');
      await Promise.all([m.setWallpaper('desktop', 'preset', 'preset-1'), m.setWallpaper('desktop', 'preset', 'preset-3')]);
    });
    assert.deepEqual((await businessState(backend, accessToken)).desktop, { type: 'preset', value: 'preset-3' });
    assert.match((await layers(page))['desktop-panel'], /preset-3\.svg/);
  });

  await t.test('an answer for a member who signed out is dropped', async () => {
    const { accessToken } = await openSignedIn(page, backend, 'alice');
    await api(backend, '/api/app-state/wallpaper', { method: 'PATCH', token: accessToken, body: { desktop: { type: 'preset', value: 'preset-2' } } });
    await control(backend, 'fault', { method: 'GET', path: '/api/app-state/wallpaper', delayMs: 800 });
    const late = requestSettled(page, 'GET', '/api/app-state/wallpaper');
    await page.evaluate(async () => {
      const { AppState } = await import('/js/app-state.js');
      const { auth } = await import('/js/auth.js');
      const m = await import('/js/wallpaper.js');
      for (const el of document.querySelectorAll('.wallpaper-layer')) el.remove();
      localStorage.clear();
      // A sign-in's wallpaper load still on its way when the member signs out.
      const user = auth.getUser();
      AppState.init(user.tenantID || user.id, user.id);
      window.__late = m.initWallpaper();
      await auth.logout();
    });
    await late;
    assert.equal((await layers(page))['desktop-panel'], null);
  });
});
