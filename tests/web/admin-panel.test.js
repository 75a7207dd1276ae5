// The administration window of the super-administrator on the real page: the tenant list and
// its actions (strict balance input, rename, delete), creating a tenant, and the tenant detail:
// its five sources (a failed one disables the save), the immediate market actions, the scope's
// custom rows, agents, tools and the three-request save that keeps what it does not edit.
// Also what the window opens for the other roles.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, controlFetch, until } from './lib/client-page.js';
import { openAs, openWindow, settle, handlerAttributes, recordTraffic, dialogs } from './lib/admin-page.js';


const tenants = (backend) => backend.ctx.state.tenancy.tenants;

async function openDetail(page, tenantId) {
  await page.click(`.admin-tenant-card[data-tenant="${tenantId}"] .admin-tenant-actions button:first-child`);
  await until(page, () => {
    const v = document.querySelector('#win-user-mgmt [data-view="tenant-detail"]');
    return v.classList.contains('active') && !v.querySelector('.admin-loading');
  }, null, { what: 'detail loaded' });
  await settle(page, 50);
}

async function save(page) {
  // The line may still show the last message: wait for this save's.
  await page.evaluate(() => {
    document.getElementById('admin-tenant-modal-status').textContent = '';
  });
  await page.click('#admin-tenant-save-btn');
  await until(page, () => document.getElementById('admin-tenant-modal-status').textContent, null, { what: 'saved' });
  return page.evaluate(() => [document.getElementById('admin-tenant-modal-status').textContent, document.getElementById('admin-tenant-modal-status').dataset.state]);
}

test('what the administration window opens for each role', async (t) => {
  for (const [who, expect] of [
    ['root', { view: 'sa-admin', shows: 'Alpha 工作室' }],
    ['bob', { view: 'members-list', shows: 'alice' }],
    ['alice', { view: 'members-list', shows: 'Failed to load members' }],
  ]) {
    await t.test(who, async (t) => {
      const { backend, page } = await setup(t);
      const traffic = recordTraffic(page, backend);
      await openAs(page, backend, who);
      // A member has no entry for the window; a restored layout may still open it.
      await page.evaluate(async () => (await import('/js/desktop.js')).Desktop.openWindow('win-user-mgmt'));
      await until(page, (text) => document.querySelector('#win-user-mgmt .win-view.active')?.textContent.includes(text), expect.shows, { what: expect.shows });
      assert.equal(await page.evaluate(() => document.querySelector('#win-user-mgmt .win-view.active').dataset.view), expect.view);
      if (who === 'alice') {
        await settle(page);
        const got = traffic.sent.filter((r) => r.path.startsWith('/admin/'));
        assert.ok(got.length > 0);
        assert.ok(await page.evaluate(() => document.getElementById('win-users-company-card').hidden), 'no company data');
        assert.equal(await page.locator('#win-user-mgmt .admin-member-row').count(), 0);
      }
    });
  }
});

test('the tenant list and its actions', async (t) => {
  const { backend, page } = await setup(t);
  const d = dialogs(page);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-user-mgmt', '.admin-tenant-card');
  const status = () => page.evaluate(() => [document.getElementById('admin-tenant-status').textContent, document.getElementById('admin-tenant-status').dataset.state]);

  await t.test('rows: balance, members and usage', async () => {
    const rows = await page.evaluate(() => [...document.querySelectorAll('.admin-tenant-card')].map((c) => [c.querySelector('.admin-tenant-name').textContent, c.querySelector('.admin-tenant-id').textContent, c.querySelector('.admin-tenant-meta').textContent]));
    assert.deepEqual(rows, [
      ['Alpha 工作室', 't-alpha', '¥1280.503 成员输入 1.53m · 输出 0.05m'],
      ['Beta 实验室', 't-beta', '¥64.002 成员输入 2.00m · 输出 0.01m'],
    ]);
  });

  await t.test('balance input: only a plain signed number is sent', async () => {
    for (const [answer, sent, text] of [
      ['0', null, '金额无效'],
      ['', null, '金额无效'],
      ['abc', null, '金额无效'],
      ['1,000', null, '金额无效'],
      ['5O', null, '金额无效'],
      ['Infinity', null, '金额无效'],
      [null, null, null],
      ['-50', -50, '余额已更新'],
    ]) {
      traffic.clear();
      await page.evaluate(() => {
        const s = document.getElementById('admin-tenant-status');
        s.textContent = '';
      });
      d.answers.push(answer);
      await page.click('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-actions button:nth-child(2)');
      if (text) await until(page, () => document.getElementById('admin-tenant-status').textContent, null, { what: `status for ${answer}` });
      else await settle(page, 100);
      assert.deepEqual(traffic.of('PUT', '/admin/tenants/t-beta/balance').map((r) => r.body.amount), sent === null ? [] : [sent], `input ${JSON.stringify(answer)}`);
      assert.equal((await status())[0], text || '');
    }
    assert.equal(d.messages.at(-1), '为租户"Beta 实验室"设置余额（当前：¥64.00）。\n输入增加（正数）或减少（负数）的金额：');
    assert.equal(tenants(backend).get('t-beta').balance, 14);
    await until(page, () => document.querySelector('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-balance')?.textContent === '¥14.00', null, { what: 'reloaded' });
  });

  await t.test('rename and delete report in the status line', async () => {
    d.answers.push('  Beta 二号 ');
    await page.click('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-actions button:nth-child(3)');
    await until(page, () => document.querySelector('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-name')?.textContent === 'Beta 二号', null, { what: 'renamed' });
    assert.deepEqual(await status(), ['已重命名', 'success']);
    await page.click('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-actions button:nth-child(4)');
    await until(page, () => document.getElementById('admin-tenant-status').dataset.state === 'error', null, { what: 'refused' });
    assert.deepEqual(await status(), ['该租户下仍有成员', 'error']);
    assert.equal(d.messages.at(-1), '删除租户"Beta 二号"？\n\n此操作要求先移除该租户下的所有成员。');
  });

  await t.test('a failing list shows its text', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/admin/tenants', status: 500 });
    await page.evaluate(async () => (await import('/js/admin.js')).loadAdminPanel());
    assert.equal(await page.textContent('#admin-tenant-list'), '加载租户失败');
  });
});

test('creating a tenant opens its detail; a new tenant shows every item visible', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-user-mgmt', '.admin-tenant-card');
  await page.click('#admin-tenant-add-btn');
  await page.click('#admin-tenant-create-btn');
  assert.equal(await page.textContent('#admin-tenant-create-status'), '用户名不能为空');
  await page.fill('#admin-create-username', '  <img src=x onerror=window.__pwned=1>  ');
  await page.click('#admin-tenant-create-btn');
  assert.equal(await page.textContent('#admin-tenant-create-status'), '密码不能为空');
  await page.fill('#admin-create-password', 'pw');
  await page.click('#admin-tenant-create-btn');
  await until(page, () => document.querySelector('#win-user-mgmt [data-view="tenant-detail"].active') && !document.querySelector('#admin-market-body .admin-loading'), null, { what: 'detail' });
  const created = traffic.of('POST', '/admin/tenants')[0].body;
  assert.deepEqual(created, { adminUsername: '<img src=x onerror=window.__pwned=1>', adminPassword: 'pw', tenantName: '<img src=x onerror=window.__pwned=1>' });
  const id = [...tenants(backend).keys()].find((k) => k.startsWith('u-'));
  assert.equal(await page.textContent('#admin-tenant-detail-name'), '<img src=x onerror=window.__pwned=1>');
  assert.ok(traffic.of('GET', `/admin/tenants/${id}/scope`).length === 1, 'opened under the answer tenantID');
  // Its grant list is empty: every visibility box is checked, and saving grants them all.
  const boxes = await page.evaluate(() => [...document.querySelectorAll('#admin-market-body .admin-plugin-visibility-check')].map((b) => b.checked));
  assert.ok(boxes.length === 7 && boxes.every(Boolean));
  traffic.clear();
  assert.deepEqual(await save(page), ['已保存', 'success']);
  assert.deepEqual(traffic.of('PUT', `/admin/tenants/${id}/marketplace`)[0].body.grants.map((g) => `${g.type}:${g.name}`), [
    'plugin:todo', 'plugin:translator', 'plugin:crm', 'mcp:web-search', 'mcp:github', 'skill:weekly-report', 'skill:contract-review',
  ]);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await handlerAttributes(page, '#win-user-mgmt'), []);
});

test('the tenant detail: sources, immediate actions and the save', async (t) => {
  const { backend, page } = await setup(t);
  const d = dialogs(page);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openWindow(page, 'win-user-mgmt', '.admin-tenant-card');
  const alpha = () => tenants(backend).get('t-alpha');

  await t.test('each failed source disables the save and says so', async () => {
    for (const path of ['/admin/tenants', '/admin/tenants/t-alpha/scope', '/admin/tenants/t-alpha/permission', '/admin/tenants/t-alpha/marketplace', '/admin/tenants/t-alpha/agents']) {
      await control(backend, 'fault', { method: 'GET', path, status: 500, body: { error: `坏了 ${path}` } });
      await openDetail(page, 't-alpha');
      assert.equal(await page.isDisabled('#admin-tenant-save-btn'), true, path);
      const status = await page.textContent('#admin-tenant-modal-status');
      assert.equal(status, `加载失败，无法保存：坏了 ${path}`);
      await page.click('#admin-tenant-detail-back');
    }
  });

  await t.test('the loaded detail', async () => {
    await openDetail(page, 't-alpha');
    assert.equal(await page.isDisabled('#admin-tenant-save-btn'), false);
    assert.deepEqual(await page.evaluate(() => ['admin-tenant-fullname', 'admin-tenant-shortname', 'admin-tenant-stockcode', 'admin-scope-fs-root', 'admin-scope-outbound'].map((id) => document.getElementById(id).value)), [
      'Alpha 创意工作室有限公司', 'Alpha 工作室', '', '/data/tenants/t-alpha', '["*@alpha.example","*@partner.example"]',
    ]);
    const rows = await page.evaluate(() => [...document.querySelectorAll('#admin-scope-custom .admin-scope-row')].map((r) => [...r.querySelectorAll('input')].map((i) => i.value)));
    assert.deepEqual(rows, [['quota.daily', '200'], ['region', 'cn-east']], 'plug-in and MCP keys of the lists are not custom rows');
    assert.equal(await page.textContent('#admin-market-tabs'), '插件 (3)MCP (2)技能 (2)');
    assert.deepEqual(await page.evaluate(() => { const b = document.querySelector('.admin-select-all'); return [b.checked, b.indeterminate]; }), [false, true]);
    assert.equal(await page.textContent('#admin-permission-body .admin-transfer-panel[data-side="on"] .admin-transfer-title'), '已启用 (4)');
  });

  await t.test('one plug-in box sends one request; a refused one goes back', async () => {
    await page.click('#admin-tenant-tabs [data-tab="market"]');
    traffic.clear();
    await page.click('.appstore-card[data-plugin="crm"] .admin-plugin-check');
    await until(page, () => document.querySelector('.admin-select-all').checked, null, { what: 'all enabled' });
    assert.deepEqual(traffic.sent.filter((r) => r.method !== 'GET').map((r) => [r.method, r.path, r.body]), [['POST', '/admin/tenants/t-alpha/plugin', { name: 'crm' }]]);
    await control(backend, 'fault', { method: 'DELETE', path: '/admin/tenants/t-alpha/plugin/crm', status: 500, body: { error: '不行' } });
    await page.click('.appstore-card[data-plugin="crm"] .admin-plugin-check');
    await until(null, async () => d.messages.at(-1) === '不行', null, { what: 'alert' });
    await until(page, () => document.querySelector('.appstore-card[data-plugin="crm"] .admin-plugin-check').checked, null, { what: 'box back' });
  });

  await t.test('select-all goes one request at a time and reports failures together', async () => {
    await control(backend, 'fault', { method: 'DELETE', path: '/admin/tenants/t-alpha/plugin/translator', status: 500 });
    await control(backend, 'fault', { method: 'DELETE', path: '/admin/tenants/t-alpha/plugin/*', delayMs: 200, times: 2 });
    traffic.clear();
    const start = Date.now();
    await page.click('.admin-select-all');
    await until(null, async () => d.messages.at(-1) === '以下插件停用失败：translator', null, { timeout: 8000, what: 'report' });
    assert.ok(Date.now() - start >= 400, 'two delayed requests, one after the other');
    assert.deepEqual(traffic.of('DELETE', /\/plugin\//).map((r) => r.path), ['/admin/tenants/t-alpha/plugin/todo', '/admin/tenants/t-alpha/plugin/translator', '/admin/tenants/t-alpha/plugin/crm']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.appstore-card .admin-plugin-check')].map((b) => b.checked)), [false, true, false]);
    assert.deepEqual(await page.evaluate(() => { const b = document.querySelector('.admin-select-all'); return [b.checked, b.indeterminate]; }), [false, true]);
    // Back on for the rest of the test.
    await page.click('.admin-select-all');
    await until(page, () => document.querySelector('.admin-select-all').checked, null, { what: 'all on' });
  });

  await t.test('a refused visibility change puts its box back and says so', async () => {
    await control(backend, 'fault', { method: 'PUT', path: '/admin/tenants/t-alpha/marketplace', status: 500, body: { error: '市场忙' } });
    await page.click('.appstore-card[data-plugin="todo"] .admin-plugin-visibility-check');
    await until(page, () => document.getElementById('admin-tenant-modal-status').textContent === '市场忙', null, { what: 'error' });
    assert.equal(await page.isChecked('.appstore-card[data-plugin="todo"] .admin-plugin-visibility-check'), true);
    assert.equal(alpha().grants.length, 7);
  });

  await t.test('the MCP switch posts the marketplace route with the type mcp', async () => {
    await page.click('#admin-market-tabs [data-sub="mcp"]');
    const beta = [...tenants(backend).get('t-beta').enabled];
    traffic.clear();
    await page.click('#admin-market-body [data-sub="mcp"] .admin-market-card[data-plugin="github"] .admin-mcp-toggle');
    await until(page, () => document.querySelector('#admin-market-body [data-sub="mcp"] .admin-market-card[data-plugin="github"] .admin-mcp-toggle').textContent === '禁用', null, { what: 'switched' });
    assert.deepEqual(traffic.sent.filter((r) => r.method === 'POST').map((r) => r.path), ['/marketplace/mcp/github/enable']);
    assert.ok(alpha().enabled.has('mcp:github'));
    assert.deepEqual([...tenants(backend).get('t-beta').enabled], beta);
    assert.equal(await page.isVisible('#admin-market-body [data-sub="mcp"]'), true, 'the sub-tab stays selected');
  });

  await t.test('revoking a skill keeps it revoked through a save', async () => {
    await page.click('#admin-market-tabs [data-sub="skill"]');
    await page.click('.admin-market-card[data-plugin="contract-review"] .admin-skill-check');
    await until(null, async () => !alpha().grants.some((g) => g.name === 'contract-review'), null, { what: 'revoked' });
    await until(page, () => !document.querySelector('.admin-market-card[data-plugin="contract-review"] .admin-skill-check').checked, null, { what: 'shown' });
    assert.deepEqual(await save(page), ['已保存', 'success']);
    assert.ok(!alpha().grants.some((g) => g.name === 'contract-review'));
  });

  await t.test('the save keeps deny rules and rich values, types custom rows, sends agents', async () => {
    await page.click('#admin-tenant-tabs [data-tab="scope"]');
    await page.evaluate(() => {
      const rows = document.getElementById('admin-scope-custom');
      const add = (k, v) => {
        document.querySelector('#admin-tenant-pane-scope .admin-section-header button').click();
        const row = rows.lastElementChild;
        row.querySelector('.admin-scope-key').value = k;
        row.querySelector('.admin-scope-value').value = v;
      };
      add('list', '[1, 2]');
      add('word', 'abc');
      add('empty', '');
      add('  ', 'dropped');
      rows.firstElementChild.querySelector('button').click();
    });
    await page.click('#admin-tenant-tabs [data-tab="agents"]');
    await page.click('#admin-agents-any');
    await page.click('.admin-agent-check[data-agent="writer"]');
    await page.click('#admin-tenant-tabs [data-tab="permission"]');
    await page.click('#admin-permission-body .admin-transfer-item[data-id="write"]');
    traffic.clear();
    assert.deepEqual(await save(page), ['已保存', 'success']);
    const config = traffic.of('PATCH', '/admin/tenants/t-alpha/config')[0].body;
    assert.deepEqual(config.scope, {
      'plugin.todo': '*',
      'plugin.translator': { models: ['fast', 'exact'], quota: 100 },
      'plugin.crm': '*',
      'mcp.web-search': '*',
      'fs.root': '/data/tenants/t-alpha',
      'outbound.allowedTargets': ['*@alpha.example', '*@partner.example'],
      region: 'cn-east',
      list: [1, 2],
      word: 'abc',
      empty: '',
    });
    assert.deepEqual(config.permission, [
      { tool: 'bash', action: 'allow' },
      { tool: 'read', action: 'allow' },
      { tool: 'web_fetch', action: 'allow' },
      { tool: 'send_mail', action: 'deny' },
    ]);
    assert.deepEqual(config.agents, ['general', 'researcher', 'analyst'], 'unticking 不限制 leaves every box ticked');
    assert.deepEqual(traffic.of('PUT', '/admin/tenants/t-alpha')[0].body, { full_name: 'Alpha 创意工作室有限公司', short_name: 'Alpha 工作室', stock_code: null });
    assert.deepEqual(alpha().scope, config.scope);
  });

  await t.test('unrestricted agents save as null, none ticked as []', async () => {
    await page.click('#admin-tenant-tabs [data-tab="agents"]');
    await page.click('#admin-agents-any');
    traffic.clear();
    await save(page);
    assert.equal(traffic.of('PATCH', '/admin/tenants/t-alpha/config')[0].body.agents, null);
    await page.click('#admin-agents-any');
    for (const box of await page.$$('.admin-agent-check')) await box.uncheck();
    traffic.clear();
    await save(page);
    assert.deepEqual(traffic.of('PATCH', '/admin/tenants/t-alpha/config')[0].body.agents, []);
  });

  await t.test('the first failing save request is reported, in order', async () => {
    await control(backend, 'fault', { method: 'PATCH', path: '/admin/tenants/t-alpha/config', status: 500, body: {} });
    await control(backend, 'fault', { method: 'PUT', path: '/admin/tenants/t-alpha/marketplace', status: 500, body: { error: 'x' } });
    assert.deepEqual(await save(page), ['保存失败', 'error']);
    await control(backend, 'fault', { method: 'PUT', path: '/admin/tenants/t-alpha/marketplace', status: 500, body: {} });
    assert.deepEqual(await save(page), ['marketplace 保存失败', 'error']);
  });

  await t.test('a workspace fills fs.root and saves nothing yet', async () => {
    await page.click('#admin-tenant-tabs [data-tab="scope"]');
    await page.fill('#admin-scope-fs-root', '');
    await page.click('#admin-scope-workspace-btn');
    await until(page, () => document.getElementById('admin-scope-fs-root').value, null, { what: 'path' });
    assert.equal(await page.inputValue('#admin-scope-fs-root'), '/data/tenants/t-alpha');
    assert.equal(await page.textContent('#admin-tenant-modal-status'), '工作区已创建 — 点击保存以应用');
  });
});

test('a plug-in switch or select-all still running when another tenant opens stays with its tenant', async (t) => {
  const { backend, page } = await setup(t);
  const d = dialogs(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root', 'root1234');
  await openWindow(page, 'win-user-mgmt', '.admin-tenant-card');
  const held = async (prefix) => (await (await controlFetch(backend, `/__test/held`)).json()).some((h) => h.path.startsWith(prefix));
  const cases = [
    { name: 'one box', method: 'POST', control: '.appstore-card[data-plugin="crm"] .admin-plugin-check' },
    // Off for all three: three requests in turn, the first one held.
    { name: 'select-all', method: 'DELETE', control: '.admin-select-all', before: true },
  ];
  for (const c of cases) {
    await openDetail(page, 't-alpha');
    await page.click('#admin-tenant-tabs [data-tab="market"]');
    if (c.before && !(await page.evaluate((sel) => document.querySelector(sel).checked, c.control))) {
      await page.click(c.control);
      await until(page, (sel) => document.querySelector(sel).checked && !document.querySelector(sel).disabled, c.control, { what: 'all on' });
    }
    traffic.clear();
    await control(backend, 'fault', { method: c.method, path: '/admin/tenants/t-alpha/plugin*', hold: true });
    await page.evaluate((sel) => (window.__switch = document.querySelector(sel)), c.control);
    await page.click(c.control);
    await until(null, () => held('/admin/tenants/t-alpha/plugin'), null, { what: `${c.name} in flight` });
    // The other tenant is still loading when the answer comes.
    await control(backend, 'fault', { method: 'GET', path: '/admin/tenants/t-beta*', hold: true });
    await page.click('#admin-tenant-detail-back');
    await page.click('.admin-tenant-card[data-tenant="t-beta"] .admin-tenant-actions button:first-child');
    await until(null, () => held('/admin/tenants/t-beta'), null, { what: 'the other tenant loading' });
    await control(backend, 'fault/release', { path: [...(await (await controlFetch(backend, `/__test/held`)).json())].find((h) => h.path.startsWith('/admin/tenants/t-alpha/')).path });
    await until(page, () => !window.__switch.disabled, null, { what: `${c.name} done` });
    await control(backend, 'fault', { path: '/admin/tenants/t-beta*', off: true });
    await control(backend, 'fault/release', {});
    await until(page, () => !document.querySelector('#win-user-mgmt [data-view="tenant-detail"] .admin-loading'), null, { what: 'the other tenant loaded' });
    const writes = traffic.sent.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${r.path}`);
    assert.ok(writes.length >= 1 && writes.every((w) => w.includes('/admin/tenants/t-alpha/plugin')), `${c.name}: ${writes}`);
    assert.deepEqual([d.messages, errors], [[], []], c.name);
    await page.click('#admin-tenant-detail-back');
  }
});
