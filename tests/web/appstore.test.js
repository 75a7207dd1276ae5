// The app center on the real page, signed in as each of the three roles: what each tab
// offers, switches that change a card in place or put it back on failure, the plug-in detail's
// write-only secrets and merged saves, the MCP credential form, the skill tree, the install
// view, the bus events, and hostile names shown as text with every path encoded.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, until } from './lib/client-page.js';
import { openAs, openWindow, settle, handlerAttributes, recordTraffic } from './lib/admin-page.js';

const GRID = '#appstore-grid';

async function showTab(page, tab) {
  await page.click(`.appstore-tab[data-tab="${tab}"]`);
  await until(page, (t) => {
    const g = document.getElementById('appstore-grid');
    return g.dataset.tab === t && !g.querySelector('.appstore-loading') && document.querySelector('.appstore-tab.active').dataset.tab === t;
  }, tab, { what: `${tab} tab` });
  await settle(page, 50);
}

// What the grid of the active tab shows: per card its name, badge and buttons; the titles,
// texts and the header's action.
function gridState(page) {
  return page.evaluate(() => {
    const g = document.getElementById('appstore-grid');
    return {
      cards: [...g.querySelectorAll('.appstore-card')].map((c) => ({
        key: g.dataset.tab === 'plugins' && c.dataset.name !== c.dataset.key ? 'data-name missing' : c.dataset.key,
        name: c.querySelector('.appstore-card-name').textContent,
        badge: c.querySelector('.appstore-card-badge')?.textContent,
        buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
      })),
      titles: [...g.querySelectorAll('.appstore-section-title')].map((t) => t.textContent),
      text: g.querySelector('.appstore-empty, .appstore-error')?.textContent || null,
      actions: document.getElementById('appstore-header-actions').textContent.trim(),
    };
  });
}

const summary = (s) => s.cards.map((c) => `${c.key}:${c.badge}:${c.buttons.join('/')}`);

test('each role sees what it may do in every tab', async (t) => {
  const cases = [
    {
      who: 'alice',
      plugins: ['schedule:内置:', 'notes:内置:', 'todo:已启用:', 'translator:已启用:'],
      skills: ['weekly-report:已启用:', 'contract-review:未启用:', 'weekly-report:团队:', 'my-style:个人:'],
      mcp: ['web-search:已启用:', 'github:未启用:'],
      running: [true, false],
      actions: '',
    },
    {
      who: 'bob',
      plugins: ['schedule:内置:', 'notes:内置:', 'todo:已启用:禁用', 'translator:已启用:禁用'],
      skills: ['weekly-report:已启用:禁用', 'contract-review:未启用:启用', 'weekly-report:团队:'],
      mcp: ['web-search:已启用:禁用', 'github:未启用:启用'],
      running: [true, false],
      actions: '',
    },
    {
      who: 'root',
      plugins: ['schedule:内置:', 'notes:内置:', 'todo:已启用:禁用', 'translator:已启用:禁用', 'crm:未启用:安装'],
      skills: ['weekly-report:已启用:禁用', 'contract-review:未启用:启用', 'weekly-report:团队:'],
      mcp: ['web-search:已启用:禁用', 'github:未启用:启用'],
      // The super-administrator reads every server, the tenant's others only those it runs.
      running: [true, true],
      actions: '安装新插件',
    },
  ];
  for (const c of cases) {
    await t.test(c.who, async (t) => {
      const { backend, page } = await setup(t);
      await openAs(page, backend, c.who);
      await openWindow(page, 'win-appstore', '.appstore-card');
      await showTab(page, 'plugins');
      const plugins = await gridState(page);
      assert.deepEqual(summary(plugins), c.plugins);
      assert.equal(plugins.actions, c.actions);
      await showTab(page, 'skills');
      const skills = await gridState(page);
      assert.deepEqual(summary(skills), c.skills, 'the system skill is never listed');
      assert.deepEqual(skills.titles, ['应用商店技能', '已安装技能']);
      await showTab(page, 'mcp');
      const mcp = await gridState(page);
      assert.deepEqual(summary(mcp), c.mcp);
      // An item whose server is listed carries the dot.
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.appstore-card')].map((x) => !!x.querySelector('.appstore-mcp-running'))), c.running);
    });
  }
});

test('switches, empty tabs and failures', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'bob');
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await openWindow(page, 'win-appstore', '.appstore-card');
  await showTab(page, 'plugins');

  await t.test('a toggle changes its card in place', async () => {
    // The stream stays silent meanwhile: the service's plugin.changed would re-read the tab.
    await control(backend, 'events/stall', { stalled: true, username: 'bob' });
    await page.evaluate(() => (window.__todoCard = document.querySelector('.appstore-card[data-key="todo"]')));
    await page.click('.appstore-card[data-key="todo"] .appstore-toggle-btn');
    await until(page, () => window.__todoCard.querySelector('.appstore-toggle-btn').textContent === '启用', null, { what: 'disabled' });
    const s = await page.evaluate(() => ({
      same: window.__todoCard.isConnected,
      badge: window.__todoCard.querySelector('.appstore-card-badge').className,
      btn: window.__todoCard.querySelector('.appstore-toggle-btn').className,
    }));
    assert.equal(s.same, true, 'the same card, not a new grid');
    assert.match(s.badge, /appstore-badge-available/);
    assert.match(s.btn, /appstore-toggle-enable/);
    assert.equal(backend.ctx.state.tenancy.tenants.get('t-alpha').enabled.has('plugin:todo'), false);
    await page.click('.appstore-card[data-key="todo"] .appstore-toggle-btn');
    await until(page, () => window.__todoCard.querySelector('.appstore-toggle-btn').textContent === '禁用', null, { what: 'enabled again' });
    assert.equal(await page.evaluate(() => window.__todoCard.isConnected && window.__todoCard.querySelector('.appstore-card-badge').textContent), '已启用');
    await control(backend, 'events/stall', { stalled: false, username: 'bob' });
  });

  await t.test('a refused switch shows the service text and restores its button', async () => {
    await showTab(page, 'plugins');
    await control(backend, 'fault', { method: 'POST', path: '/marketplace/plugin/translator/disable', status: 500, body: { error: '服务暂不可用' } });
    await page.click('.appstore-card[data-key="translator"] .appstore-toggle-btn');
    await until(page, () => {
      const b = document.querySelector('.appstore-card[data-key="translator"] .appstore-toggle-btn');
      return !b.disabled && b.textContent === '禁用';
    }, null, { what: 'restored' });
    assert.equal(dialogs.at(-1), '服务暂不可用');
    await control(backend, 'fault', { method: 'POST', path: '/marketplace/skill/contract-review/enable', status: 502 });
    await showTab(page, 'skills');
    await page.click('.appstore-card[data-key="contract-review"] .appstore-toggle-btn');
    await until(page, () => !document.querySelector('.appstore-card[data-key="contract-review"] .appstore-toggle-btn').disabled, null, { what: 'restored' });
    assert.equal(dialogs.at(-1), 'injected failure');
  });

  await t.test('a failing marketplace read fails the tab with its text', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/marketplace', status: 503 });
    await showTab(page, 'mcp');
    assert.equal((await gridState(page)).text, '加载失败：Marketplace fetch failed: 503');
  });

  await t.test('empty tabs', async () => {
    await control(backend, 'plugins', []);
    backend.ctx.state.tenancy.catalogue = [];
    backend.ctx.state.tenancy.skills = backend.ctx.state.tenancy.skills.filter((s) => s.scope === 'system');
    for (const [tab, text] of [['plugins', '暂无插件'], ['skills', '暂无技能']]) {
      await showTab(page, tab);
      assert.equal((await gridState(page)).text, text);
    }
    // Servers without marketplace items: nothing shown, and no empty text either.
    await showTab(page, 'mcp');
    assert.deepEqual(await gridState(page), { cards: [], titles: [], text: null, actions: '' });
    backend.ctx.state.tenancy.mcpServers = [];
    await showTab(page, 'mcp');
    assert.equal((await gridState(page)).text, '暂无 MCP 服务器');
  });
});

test('a super-administrator with nothing installed and no catalogue sees no install entry', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'plugins', []);
  backend.ctx.state.tenancy.catalogue = [];
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-appstore', '.appstore-empty');
  assert.deepEqual(await gridState(page), { cards: [], titles: [], text: '暂无插件', actions: '' });
});

test('a refusal is said in Chinese: a plain member\'s uninstall', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'alice');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await page.click('.appstore-card[data-key="translator"] .appstore-card-name');
  await until(page, () => document.querySelector('[data-view="detail"].active .plugin-uninstall-btn'), null, { what: 'detail' });
  page.on('dialog', (d) => d.accept());
  await page.click('[data-view="detail"].active .plugin-uninstall-btn');
  const said = await until(page, () => document.querySelector('[data-view="detail"].active .plugin-config-status')?.textContent, null, { what: 'the refusal' });
  assert.equal(said, '没有权限执行此操作');
});

test('plug-in configuration: write-only secrets, merged saves, numbers, uninstall', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-appstore', '.appstore-card');
  const SECRET = 'sk-live-9f8e7d6c';
  const openDetail = async (key) => {
    await page.click(`.appstore-card[data-key="${key}"] .appstore-card-name`);
    await until(page, () => document.querySelector('[data-view="detail"].active .plugin-config-form'), null, { what: 'detail' });
  };
  const back = async () => {
    await page.click('#appstore-back-btn');
    await until(page, () => document.querySelector('[data-view="list"].active'), null, { what: 'list' });
  };
  const fields = () => page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.plugin-config-input')].map((i) => [i.dataset.key, [i.type, i.value, i.placeholder]])),
  );
  const save = async () => {
    traffic.clear();
    // The line still shows the last save's message for a while: wait for this one's.
    await page.evaluate(() => {
      document.querySelector('.plugin-config-status').textContent = '';
    });
    await page.click('.plugin-save-btn');
    await until(page, () => document.querySelector('.plugin-config-status').textContent, null, { what: 'saved' });
    return [traffic.of('PUT', '/plugin/translator/config').map((r) => r.body), await page.textContent('.plugin-config-status')];
  };
  const stored = () => backend.ctx.state.tenancy.userConfig.get('u-root\ntranslator');

  await t.test('the form from the schema', async () => {
    await openDetail('translator');
    assert.equal(await page.textContent('#appstore-detail-title'), '翻译助手');
    assert.deepEqual(await fields(), {
      endpoint: ['text', '', 'https://api.example.com/translate'],
      apiKey: ['password', '', ''],
      maxChars: ['number', '', '4000'],
    });
    assert.equal(await page.getAttribute('.plugin-detail-mcp', 'title'), 'MCP: connected');
  });

  await t.test('a typed secret and numbers are sent; an empty number field as null', async () => {
    await page.fill('[data-key="endpoint"]', 'https://t.example');
    await page.fill('[data-key="apiKey"]', SECRET);
    await page.fill('[data-key="maxChars"]', '12');
    assert.deepEqual(await save(), [[{ endpoint: 'https://t.example', apiKey: SECRET, maxChars: 12 }], '已保存']);
    assert.deepEqual(stored(), { endpoint: 'https://t.example', apiKey: SECRET, maxChars: 12 });
    assert.equal(await page.inputValue('[data-key="apiKey"]'), '', 'the typed secret leaves the form');
    await page.fill('[data-key="maxChars"]', '');
    assert.deepEqual((await save())[0], [{ endpoint: 'https://t.example', maxChars: null }]);
    assert.deepEqual(stored(), { endpoint: 'https://t.example', apiKey: SECRET }, 'null gives the default back; the secret stays');
  });

  await t.test('reopened, the saved secret is nowhere: not in the form, the DOM or any answer', async () => {
    await back();
    await openDetail('translator');
    const f = await fields();
    assert.deepEqual(f.apiKey, ['password', '', '已配置（留空不修改）']);
    assert.deepEqual(f.endpoint, ['text', 'https://t.example', 'https://api.example.com/translate']);
    const saveAgain = await save();
    assert.ok(!('apiKey' in saveAgain[0][0]), 'an untyped secret is not sent');
    assert.equal(stored().apiKey, SECRET);
    const dom = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('\n'));
    assert.ok(!dom.includes(SECRET));
    assert.ok(traffic.answers.length > 0 && !traffic.answers.some((a) => a.includes(SECRET)));
  });

  await t.test('a refused save shows the service text', async () => {
    await control(backend, 'fault', { method: 'PUT', path: '/plugin/translator/config', status: 400, body: { error: '配置无效' } });
    assert.deepEqual((await save())[1], '配置无效');
    await control(backend, 'fault', { method: 'PUT', path: '/plugin/translator/config', status: 500, body: {} });
    assert.deepEqual((await save())[1], 'HTTP 500');
  });

  await t.test('uninstall asks, removes the plug-in and goes back to the list', async () => {
    const asked = [];
    page.on('dialog', (d) => {
      asked.push(d.message());
      d.accept();
    });
    await page.click('.plugin-uninstall-btn');
    // Gone from the installed list, it is a catalogue item again, which the super-administrator may install.
    await until(page, () => document.querySelector('#win-appstore [data-view="list"].active') && document.querySelector('.appstore-card[data-key="translator"] .appstore-install-btn'), null, { what: 'uninstalled' });
    assert.deepEqual(asked, ['确认卸载"翻译助手"？\n这将同时删除关联的 Agent 和联系人。']);
    assert.equal(backend.ctx.state.plugins.some((p) => p.name === 'translator'), false);
  });

  await t.test('a built-in plug-in has no save or uninstall', async () => {
    await page.click('.appstore-card[data-key="notes"] .appstore-card-name');
    await until(page, () => document.querySelector('[data-view="detail"].active .plugin-detail-name'), null, { what: 'detail' });
    assert.equal(await page.locator('.plugin-save-btn, .plugin-uninstall-btn').count(), 0);
    await back();
  });

  await t.test('the catalogue detail', async () => {
    await page.click('.appstore-card[data-key="crm"] .appstore-card-name');
    await until(page, () => document.querySelector('[data-view="detail"].active .appstore-detail-meta'), null, { what: 'catalogue detail' });
    assert.equal(await page.textContent('#appstore-detail-title'), '客户管理');
    assert.equal(await page.textContent('.appstore-detail-meta'), '版本：2.1.0\u3000作者：北辰软件');
    await back();
  });
});

test('MCP credentials are typed, never shown, merged and followed by a reconnect', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'alice');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await showTab(page, 'mcp');
  const KEY = 'ws-key-0123456789';
  // The reconnect's mcp.status switches the list to the plug-ins tab, as any mcp.status does.
  const open = async () => {
    if (await page.evaluate(() => document.querySelector('.appstore-tab.active').dataset.tab !== 'mcp')) await showTab(page, 'mcp');
    await page.click('.appstore-card[data-key="web-search"] .appstore-card-name');
    await until(page, () => document.querySelector('[data-view="detail"].active .mcp-save-btn'), null, { what: 'form' });
  };
  const inputs = () => page.evaluate(() => [...document.querySelectorAll('.mcp-cred-input')].map((i) => [i.dataset.key, i.type, i.value, i.placeholder]));
  const saved = () => backend.ctx.appState.read({ id: 'u-alice', tenantID: 't-alpha' }, 'mcp-web-search');
  const saveNow = async (label) => {
    traffic.clear();
    await page.click('.mcp-save-btn');
    await until(page, (l) => document.querySelector('.mcp-save-btn').textContent === l, label, { what: label });
  };

  await open();
  assert.deepEqual(await inputs(), [['API_KEY', 'password', '', '输入 API Key'], ['REGION', 'password', '', '输入 区域']]);
  await page.fill('[data-key="API_KEY"]', KEY);
  await saveNow('已保存');
  assert.deepEqual(traffic.sent.filter((r) => r.method !== 'GET').map((r) => [r.method, r.path, r.body]), [
    ['PUT', '/api/app-state/mcp-web-search', { API_KEY: KEY }],
    ['POST', '/setup/mcp/web-search/reconnect', undefined],
  ]);
  await page.click('#appstore-back-btn');
  await open();
  assert.deepEqual(await inputs(), [['API_KEY', 'password', '', '已配置（留空不修改）'], ['REGION', 'password', '', '输入 区域']]);
  await page.fill('[data-key="REGION"]', 'cn-north');
  await saveNow('已保存');
  assert.deepEqual(saved(), { API_KEY: KEY, REGION: 'cn-north' }, 'saving one field keeps the other');
  assert.ok(!traffic.answers.some((a) => a.includes(KEY)) && !(await page.content()).includes(KEY));

  await t.test('a failed reconnect offers a retry', async () => {
    await control(backend, 'fault', { method: 'POST', path: '/setup/mcp/web-search/reconnect', status: 500 });
    await saveNow('保存失败，重试');
    assert.equal(await page.isDisabled('.mcp-save-btn'), false);
    await saveNow('已保存');
  });

  await t.test('servers without fields, unknown ones and failures', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/setup/mcp/web-search/config', status: 404 });
    await page.click('#appstore-back-btn');
    await showTab(page, 'mcp');
    await page.click('.appstore-card[data-key="web-search"] .appstore-card-name');
    await until(page, () => document.querySelector('[data-view="detail"].active .appstore-error'), null, { what: 'error' });
    assert.equal(await page.textContent('#appstore-detail-body'), '无法加载 MCP 配置：404');
    backend.ctx.state.tenancy.mcpServers[0].fields = [];
    await page.click('#appstore-back-btn');
    await open().catch(() => {});
    await until(page, () => document.querySelector('.appstore-detail-note'), null, { what: 'note' });
    assert.equal(await page.textContent('#appstore-detail-body'), '搜索公开网页并摘录要点此 MCP 无需配置凭证。');
  });
});

test('the skill detail shows its file tree with icons and colours', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'alice');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await showTab(page, 'skills');
  await page.click('.appstore-skill-card[data-key="weekly-report"] .appstore-card-name');
  await until(page, () => document.querySelector('.skill-file-tree'), null, { what: 'tree' });
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll('.skill-file-row')].map((r) => [r.textContent, r.querySelector('i').className, parseInt(r.style.paddingLeft, 10)]),
  );
  assert.deepEqual(rows, [
    ['SKILL.md', 'ri-markdown-line skill-file-icon file-icon-md', 0],
    ['templates', 'ri-folder-3-line skill-file-icon file-icon-dir', 0],
    ['report.html', 'ri-html5-line skill-file-icon file-icon-html', 16],
    ['style.css', 'ri-css3-line skill-file-icon file-icon-file', 16],
    ['logo.png', 'ri-image-line skill-file-icon file-icon-img', 16],
    ['scripts', 'ri-folder-3-line skill-file-icon file-icon-dir', 0],
    ['collect.py', 'ri-code-s-slash-line skill-file-icon file-icon-py', 16],
    ['format.ts', 'ri-javascript-line skill-file-icon file-icon-ts', 16],
    ['fields.json', 'ri-braces-line skill-file-icon file-icon-file', 16],
    ['NOTES.txt', 'ri-file-text-line skill-file-icon file-icon-file', 0],
  ]);
  assert.equal(await page.textContent('#appstore-detail-title'), 'weekly-report');
  await control(backend, 'fault', { method: 'GET', path: '/skill/my-style/files', status: 500 });
  await page.click('#appstore-back-btn');
  await page.click('.appstore-skill-card[data-key="my-style"] .appstore-card-name');
  await until(page, () => document.querySelector('[data-view="detail"].active .appstore-error'), null, { what: 'error' });
  assert.equal(await page.textContent('#appstore-detail-body'), '加载技能详情失败');
});

test('the install view of the super-administrator', async (t) => {
  const { backend, page } = await setup(t);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await page.click('.appstore-install-new');
  await until(page, () => document.querySelector('#win-appstore-plugin-install-view.active .plugin-available-card'), null, { what: 'list' });
  const list = () => page.evaluate(() => [...document.querySelectorAll('.plugin-available-card')].map((c) => [c.querySelector('.plugin-available-name').textContent, c.querySelector('button, .plugin-installed-label').textContent]));
  assert.deepEqual(await list(), [['客户管理', '安装'], ['翻译助手', '更新'], ['待办清单', '已安装']]);
  await page.click('.plugin-available-card:first-child button');
  await until(null, async () => JSON.stringify(await list()) === JSON.stringify([['客户管理', '已安装'], ['翻译助手', '更新'], ['待办清单', '已安装']]), null, { what: 'installed' });
  assert.ok(backend.ctx.state.plugins.some((p) => p.name === 'crm'));

  await page.fill('#plugin-custom-path', '  npm:nothing-here  ');
  await page.click('#plugin-install-custom-btn');
  await until(null, async () => dialogs.length === 1, null, { what: 'alert' });
  assert.deepEqual(dialogs, ['安装失败：未找到插件：npm:nothing-here']);
  await page.fill('#plugin-custom-path', 'add-on/translator');
  await page.click('#plugin-install-custom-btn');
  await until(page, () => document.querySelector('[data-view="list"].active .appstore-card[data-key="crm"]'), null, { what: 'back to the list' });
  assert.equal(backend.ctx.state.plugins.find((p) => p.name === 'translator').version, '1.5.0');
  // The crm card is an installed plug-in now: no install button on it any more.
  assert.deepEqual((await gridState(page)).cards.find((c) => c.key === 'crm').buttons, ['启用']);

  await t.test('an empty or failing list', async () => {
    backend.ctx.state.tenancy.available = [];
    await page.click('.appstore-install-new');
    await until(page, () => document.querySelector('#plugin-available-list .appstore-empty'), null, { what: 'empty' });
    assert.equal(await page.textContent('#plugin-available-list'), 'add-on/ 目录中未找到内置插件');
    await page.click('#plugin-install-back');
    await control(backend, 'fault', { method: 'GET', path: '/plugin/available', status: 500 });
    await page.click('.appstore-install-new');
    await until(page, () => document.querySelector('#plugin-available-list .appstore-error'), null, { what: 'error' });
    assert.equal(await page.textContent('#plugin-available-list'), '加载可用插件失败');
  });
});

test('plugin.changed and mcp.status re-read the plug-ins tab; the first also reloads the windows', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'alice');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await showTab(page, 'skills');
  await page.evaluate(() => {
    window.__changed = 0;
    addEventListener('plugin:panels-changed', () => (window.__changed += 1));
  });
  traffic.clear();
  await control(backend, 'events/emit', { event: 'plugin.changed', data: { name: 'todo' }, username: 'alice' });
  await until(page, () => window.__changed === 1 && document.getElementById('appstore-grid').dataset.tab === 'plugins', null, { what: 'refreshed' });
  await until(null, async () => traffic.of('GET', '/plugin').length >= 2, null, { what: 'the tab and the windows read the list' });
  await showTab(page, 'mcp');
  await control(backend, 'events/emit', { event: 'mcp.status', data: { name: 'web-search', status: 'error' }, username: 'alice' });
  await until(page, () => document.querySelector('.appstore-tab.active').dataset.tab === 'plugins', null, { what: 'plugins tab' });
  assert.equal(await page.evaluate(() => window.__changed), 1);
});

test('hostile names are shown as text, run nothing and are encoded in every path', async (t) => {
  const NAMES = ['a&b', 'say "hi"', '<img src=x onerror=window.__pwned=1>', "x');alert(1)//", 'a/b?c#d'];
  const { backend, page } = await setup(t);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await control(backend, 'plugins', NAMES.map((name) => ({
    name,
    displayName: name,
    description: name,
    version: name,
    builtin: false,
    enabled: true,
    manifest: { name, displayName: name, icon: name },
    config: { [name]: { label: name, type: 'text', secret: true, placeholder: name, help: name } },
  })));
  const s = backend.ctx.state.tenancy;
  s.catalogue = NAMES.flatMap((name) => ['plugin', 'skill', 'mcp'].map((type) => ({ type, name, displayName: name, description: name, version: name, author: name })));
  s.tenants.get('t-alpha').grants = [];
  s.skills = NAMES.map((name) => ({ name, description: name, scope: 'tenant', tenantID: 't-alpha', files: [{ name, type: 'file' }] }));
  s.mcpServers = NAMES.map((name) => ({ name, displayName: name, description: name, source: 'tenant', fields: [{ key: name, label: name }] }));
  for (const name of NAMES) s.tenants.get('t-alpha').enabled.add(`mcp:${name}`);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-appstore', '.appstore-card');
  await settle(page);

  const names = () => page.evaluate(() => [...document.querySelectorAll('#appstore-grid .appstore-card-name')].map((n) => n.firstChild.textContent));
  assert.deepEqual(await names(), NAMES);
  for (const [i, name] of NAMES.entries()) {
    await page.locator('#appstore-grid .appstore-card-name').nth(i).click();
    await until(page, () => document.querySelector('[data-view="detail"].active .plugin-config-form'), null, { what: 'detail' });
    assert.equal(await page.textContent('#appstore-detail-title'), name);
    assert.equal(await page.textContent('.plugin-detail-icon'), name);
    assert.equal(await page.textContent('#appstore-detail-body .ui-field__label'), name);
    await page.fill('.plugin-config-input', 'v');
    await page.evaluate(() => {
      document.querySelector('.plugin-config-status').textContent = '';
    });
    await page.click('.plugin-save-btn');
    await until(page, () => document.querySelector('.plugin-config-status').textContent, null, { what: 'saved' });
    await page.click('#appstore-back-btn');
  }
  await showTab(page, 'skills');
  for (const [i, name] of NAMES.entries()) {
    await page.locator('#appstore-grid .appstore-skill-card .appstore-card-name').nth(i).click();
    await until(page, () => document.querySelector('.skill-file-row'), null, { what: 'tree' });
    assert.equal(await page.textContent('.skill-file-row'), name);
    await page.click('#appstore-back-btn');
  }
  await showTab(page, 'mcp');
  assert.deepEqual(await names(), NAMES);
  for (const [i, name] of NAMES.entries()) {
    // Each switch and reconnect sends mcp.status, which shows the plug-ins tab again.
    await showTab(page, 'mcp');
    await page.locator('#appstore-grid .appstore-card-name').nth(i).click();
    await until(page, () => document.querySelector('.mcp-save-btn'), null, { what: 'form' });
    assert.equal(await page.textContent('#appstore-detail-title'), name);
    await page.fill('.mcp-cred-input', 'v');
    await page.click('.mcp-save-btn');
    await until(page, () => document.querySelector('.mcp-save-btn').textContent === '已保存', null, { what: 'saved' });
    await page.click('#appstore-back-btn');
    await showTab(page, 'mcp');
    await page.locator('#appstore-grid .appstore-toggle-btn').nth(i).click();
    await until(null, async () => !backend.ctx.state.tenancy.tenants.get('t-alpha').enabled.has(`mcp:${name}`), null, { what: 'switched off' });
    await settle(page, 50);
  }
  assert.deepEqual(dialogs, []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await handlerAttributes(page, '#win-appstore'), []);
  const enc = (n) => encodeURIComponent(n);
  const paths = traffic.sent.map((r) => `${r.method} ${r.rawPath}`);
  for (const name of NAMES) {
    for (const p of [
      `PUT /plugin/${enc(name)}/config`,
      `GET /skill/${enc(name)}/files`,
      `GET /setup/mcp/${enc(name)}/config`,
      `PUT /api/app-state/${enc(`mcp-${name}`)}`,
      `POST /setup/mcp/${enc(name)}/reconnect`,
      `POST /marketplace/mcp/${enc(name)}/disable`,
    ]) assert.ok(paths.includes(p), `sent ${p}`);
  }
  assert.deepEqual(Object.keys(backend.ctx.state.tenancy.userConfig.get(`u-root\n${NAMES[4]}`)), [NAMES[4]]);
});
