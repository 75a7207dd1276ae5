// Member management of a tenant administrator on the real page: the list and its selection,
// password resets, the member detail (saves that keep what they do not edit, no save after a
// failed load, late answers of a member no longer open), batch changes, credential pushes,
// member mail, contact cards and organisations.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until, login, eventually, frames } from './lib/client-page.js';
import { openAs, openWindow, settle, handlerAttributes, recordTraffic, dialogs } from './lib/admin-page.js';

const HOSTILE = '<img src=x onerror=window.__pwned=1>';


async function addMember(backend, username) {
  const bob = await login(backend, 'bob', 'bob1234');
  const r = await api(backend, '/admin/members', { method: 'POST', token: bob.accessToken, body: { username, password: 'pw' } });
  return r.body.id;
}

async function openMember(page, id) {
  await page.click(`.admin-member-row[data-id="${id}"] button:has-text("配置")`);
  await until(page, () => document.querySelector('#win-user-mgmt [data-view="member-detail"].active') && !document.querySelector('#win-users-market-body .admin-loading'), null, { what: 'detail' });
  await settle(page, 50);
}

async function backToList(page) {
  await page.click('#win-users-detail-back');
  await until(page, () => document.querySelector('#win-user-mgmt [data-view="members-list"].active'), null, { what: 'list' });
}

test('the members list, its selection and password resets', async (t) => {
  const { backend, page } = await setup(t);
  const hostile = await addMember(backend, HOSTILE);
  const d = dialogs(page);
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');

  await t.test('rows, the company card and the batch button', async () => {
    const rows = await page.evaluate(() => [...document.querySelectorAll('.admin-member-row')].map((r) => [r.querySelector('.admin-member-name').textContent, r.querySelector('.admin-member-role').textContent]));
    assert.deepEqual(rows, [['root', 'super-admin'], ['bob', 'admin'], ['alice', 'user'], [HOSTILE, 'user']]);
    assert.equal(await page.textContent('#win-users-company-card .admin-company-show'), '公司信息Alpha 创意工作室有限公司');
    const state = () => page.evaluate(() => ({
      batch: document.querySelector('#win-users-list').classList.contains('is-batch'),
      disabled: document.getElementById('win-users-batch-btn').disabled,
      all: [document.getElementById('win-users-select-all').checked, document.getElementById('win-users-select-all').indeterminate],
    }));
    assert.deepEqual(await state(), { batch: false, disabled: true, all: [false, false] });
    // The super-administrator's row and bob's own offer no action and take no part in a batch.
    const offered = await page.evaluate(() => [...document.querySelectorAll('.admin-member-row')].map((r) => [
      r.dataset.id,
      [...r.querySelectorAll('button')].map((b) => b.textContent).join(' '),
      r.querySelector('.admin-member-check').disabled,
    ]));
    assert.deepEqual(offered, [['u-root', '', true], ['u-bob', '', true], ['u-alice', '配置 重置密码 移除', false], [hostile, '配置 重置密码 移除', false]]);
    await page.click('#win-users-select-all');
    assert.deepEqual(await state(), { batch: true, disabled: false, all: [true, false] });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.admin-member-row.is-selected')].map((r) => r.dataset.id)), ['u-alice', hostile]);
    await page.click(`.admin-member-row[data-id="${hostile}"] .admin-member-check`);
    assert.deepEqual(await state(), { batch: true, disabled: true, all: [false, true] }, 'one selected: no batch');
    await page.click('.admin-member-row[data-id="u-alice"] .admin-member-check');
    assert.deepEqual(await state(), { batch: false, disabled: true, all: [false, false] }, 'the last one deselected leaves batch mode');
  });

  await t.test('a reset of a marked-up name shows it as text and the new password once', async () => {
    await page.click(`.admin-member-row[data-id="${hostile}"] button:has-text("重置密码")`);
    await until(page, () => document.querySelector('.ui-modal'), null, { what: 'modal' });
    assert.equal(await page.textContent('.ui-modal__body'), `重置 ${HOSTILE} 的密码？`);
    assert.equal(await page.textContent('.ui-modal__body b'), HOSTILE);
    await page.click('.ui-modal button:has-text("重置")');
    await until(null, async () => d.messages.length === 1, null, { what: 'alert' });
    assert.match(d.messages[0], /^新密码：[A-Za-z0-9_-]{12}\n请告知用户并提醒修改。$/);
    const password = d.messages[0].slice(4, 16);
    assert.ok((await login(backend, HOSTILE, password)).accessToken);
    assert.equal(await page.locator('.ui-modal').count(), 0);
    await control(backend, 'fault', { method: 'PUT', path: '/admin/users/u-alice/password', status: 500, body: { error: '稍后再试' } });
    await page.click('.admin-member-row[data-id="u-alice"] button:has-text("重置密码")');
    await page.click('.ui-modal button:has-text("重置")');
    await until(page, () => document.getElementById('win-users-status').textContent === '稍后再试', null, { what: 'status' });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await handlerAttributes(page, '#win-user-mgmt'), []);
  });

  await t.test("creating a member opens the new member's detail", async () => {
    await page.click('#win-users-add-btn');
    await page.click('#win-users-create-btn');
    assert.equal(await page.textContent('#win-users-create-status'), '用户名不能为空');
    await page.fill('#win-users-new-username', ' newbie ');
    await page.click('#win-users-create-btn');
    assert.equal(await page.textContent('#win-users-create-status'), '密码不能为空');
    await page.fill('#win-users-new-password', 'pw');
    await page.click('#win-users-create-btn');
    await until(page, () => document.querySelector('#win-user-mgmt [data-view="member-detail"].active') && document.getElementById('win-users-detail-title').textContent === 'newbie' && !document.getElementById('win-users-member-save-btn').disabled, null, { what: 'detail' });
    assert.equal(backend.ctx.auth.findUser((u) => u.username === 'newbie').tenantID, 't-alpha');
    await page.click('#win-users-detail-back');
    await until(page, () => document.querySelector('.admin-member-row:last-child .admin-member-name')?.textContent === 'newbie', null, { what: 'listed' });
  });

  await t.test('a removal the service refuses shows its text', async () => {
    await control(backend, 'fault', { method: 'DELETE', path: '/admin/users/u-alice', status: 409, body: { error: '不能移除最后一位管理员' } });
    await page.click('.admin-member-row[data-id="u-alice"] button:has-text("移除")');
    await until(page, () => document.getElementById('win-users-status').textContent === '不能移除最后一位管理员', null, { what: 'refused' });
    assert.equal(d.messages.at(-1), '移除成员"alice"？此操作将删除该用户账户。');
  });
});

test('a long members list: a select-all while the rows are still being added reaches every row; a reload shows each member once', async (t) => {
  const { backend, page } = await setup(t);
  const COUNT = 500;
  const users = backend.ctx.auth.users();
  const template = users.find((u) => u.username === 'alice');
  for (let i = 0; i < COUNT; i++) users.push({ ...template, id: `u-many-${i}`, username: `many-${String(i).padStart(3, '0')}`, usage: { inputTokens: 0, outputTokens: 0 } });
  const total = COUNT + 3;
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  await until(page, (n) => document.querySelectorAll('#win-users-list .admin-member-row').length === n, total, { timeout: 30000, what: 'every row' });

  // `act` runs in the page as soon as a load has put its first rows in, while later rows may
  // still be on their way; resolves with the rows there were at that moment.
  const duringBuild = (act) => page.evaluate(async ([actSrc, n]) => {
    const list = document.getElementById('win-users-list');
    const act2 = new Function(`return (${actSrc})()`);
    let seen = null;
    await new Promise((resolve) => {
      const mo = new MutationObserver(() => {
        const rows = list.querySelectorAll('.admin-member-row').length;
        if (seen === null && rows > 0) {
          seen = rows;
          window.__acted = Promise.resolve(act2());
        }
        if (seen !== null && rows >= n) {
          mo.disconnect();
          resolve();
        }
      });
      mo.observe(list, { childList: true });
      import('/js/users.js').then((m) => m.loadUsersApp());
    });
    return seen;
  }, [act.toString(), total]);

  await t.test('select-all', async () => {
    const seen = await duringBuild(() => document.getElementById('win-users-select-all').click());
    if (seen >= total) t.diagnostic('every row came in one slice: the select-all did not meet a list being built');
    await eventually(async () => {
      const state = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#win-users-list .admin-member-row')];
        return {
          rows: rows.length,
          unchecked: rows.filter((r) => !r.querySelector('.admin-member-check').checked || !r.classList.contains('is-selected')).map((r) => r.dataset.id),
          all: document.getElementById('win-users-select-all').checked,
          batch: document.getElementById('win-users-batch-btn').disabled,
        };
      });
      assert.deepEqual(state, { rows: total, unchecked: ['u-root', 'u-bob'], all: true, batch: false }, 'every row bob may manage');
    });
  });

  await t.test('a reload while the rows are being added', async () => {
    await duringBuild(() => import('/js/users.js').then((m) => m.loadUsersApp()));
    // The list looked for is the reload's, not the first load's finished before it.
    await page.evaluate(() => window.__acted);
    await until(page, (n) => document.querySelectorAll('#win-users-list .admin-member-row').length >= n && !document.querySelector('#win-users-list .admin-loading'), total, { timeout: 30000, what: 'the reloaded list' });
    // The rows go in a slice a frame: the first load's, were it still adding, would show.
    await frames(page, 10);
    const ids = await page.evaluate(() => [...document.querySelectorAll('#win-users-list .admin-member-row')].map((r) => r.dataset.id));
    assert.equal(ids.length, total);
    assert.equal(new Set(ids).size, total, 'each member once');
    assert.deepEqual(ids.slice(-2), [`u-many-${COUNT - 2}`, `u-many-${COUNT - 1}`]);
  });
});

test('the member detail: bounded saves that keep what they do not edit', async (t) => {
  const { backend, page } = await setup(t);
  // A member with bob's profile, for a second detail (bob does not manage himself).
  const frank = await addMember(backend, 'frank');
  backend.ctx.state.tenancy.profiles.set(frank, structuredClone(backend.ctx.state.tenancy.profiles.get('u-bob')));
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  const saveNow = async () => {
    traffic.clear();
    await page.evaluate(() => {
      document.getElementById('win-users-member-detail-status').textContent = '';
    });
    await page.click('#win-users-member-save-btn');
    await until(page, () => document.getElementById('win-users-member-detail-status').textContent, null, { what: 'saved' });
    return [await page.textContent('#win-users-member-detail-status'), traffic.of('PUT', '/admin/users/u-alice/profile')[0]?.body];
  };

  await t.test('an unchanged save sends lists and objects back as they were, the deny rule, and no plug-in keys', async () => {
    await openMember(page, 'u-alice');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#win-users-scope-custom .admin-scope-row')].map((r) => [...r.querySelectorAll('input')].map((i) => i.value))), [
      ['notify', '{"email":true,"digest":"daily"}'],
      ['team', '设计组'],
    ]);
    const [text, body] = await saveNow();
    assert.equal(text, '已保存');
    assert.deepEqual(body.scope, {
      'fs.root': '/data/tenants/t-alpha/alice',
      'outbound.allowedTargets': ['alice@alpha.example'],
      notify: { email: true, digest: 'daily' },
      team: '设计组',
    });
    assert.deepEqual(body.permission, [{ tool: 'bash', action: 'allow' }, { tool: 'read', action: 'allow' }, { tool: 'send_mail', action: 'deny' }]);
    assert.deepEqual(body.marketplace, { plugins: ['todo'], mcps: ['web-search'], skills: ['weekly-report'] });
    assert.deepEqual(body.agents, ['researcher']);
    // The hidden plug-in key is gone from the member's stored scope after the save.
    const stored = (await api(backend, '/admin/users/u-alice/profile', { token: (await login(backend, 'bob', 'bob1234')).accessToken })).body.profile.scope;
    assert.ok(!('plugin.todo' in stored), JSON.stringify(stored));
  });

  await t.test('an edited value goes as text; the service refuses a scope past the tenant', async () => {
    await page.fill('#win-users-scope-fs-root', '/data/tenants/t-beta');
    const [text] = await saveNow();
    assert.equal(text, 'fs.root 超出租户范围');
    await page.fill('#win-users-scope-fs-root', '/data/tenants/t-alpha/alice2');
    await page.fill('#win-users-scope-custom .admin-scope-row:first-child .admin-scope-value', 'plain');
    const [, body] = await saveNow();
    assert.deepEqual([body.scope['fs.root'], body.scope.notify], ['/data/tenants/t-alpha/alice2', 'plain']);
    await backToList(page);
  });

  await t.test('after a failed profile load the save stays off', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/admin/users/u-alice/profile', status: 500, body: { error: '档案不可读' } });
    await openMember(page, 'u-alice');
    assert.equal(await page.isDisabled('#win-users-member-save-btn'), true);
    assert.equal(await page.textContent('#win-users-member-detail-status'), '加载配置失败，无法保存：档案不可读');
    await backToList(page);
  });

  await t.test("a member opened while another's answers are late holds only its own data", async () => {
    for (const path of ['/admin/users/u-alice/profile', '/plugin/email/api/member/u-alice/email', '/admin/users/u-alice/contact']) {
      await control(backend, 'fault', { method: 'GET', path, delayMs: 700 });
    }
    await page.click('.admin-member-row[data-id="u-alice"] button:has-text("配置")');
    await page.click('#win-users-detail-back');
    await openMember(page, frank);
    await new Promise((r) => setTimeout(r, 900));
    assert.equal(await page.textContent('#win-users-detail-title'), 'frank');
    assert.equal(await page.inputValue('#win-users-scope-fs-root'), '');
    assert.equal(await page.textContent('#win-users-mail-section .admin-mail-show'), '未配置');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.admin-contact-value')].map((v) => v.textContent)), ['-', '-', '-', '-', '-']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.admin-member-agent-check')].filter((b) => b.checked).map((b) => b.dataset.agent)), ['researcher', 'writer']);
  });
});

test('batch changes', async (t) => {
  const { backend, page } = await setup(t);
  const failing = await addMember(backend, 'eve');
  const profiles = backend.ctx.state.tenancy.profiles;
  profiles.get('u-alice').permission.push({ tool: 'write', action: 'deny' });
  // A member with bob's profile: bob does not manage himself.
  const frank = await addMember(backend, 'frank');
  profiles.set(frank, structuredClone(profiles.get('u-bob')));
  await control(backend, 'fault', { method: 'GET', path: `/admin/users/${failing}/profile`, status: 500, times: 5 });
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  // Every row bob manages: alice, eve and frank.
  await page.click('#win-users-select-all');
  await page.click('#win-users-batch-btn');
  await until(page, () => document.querySelector('#win-users-batch-permission .admin-batch-item'), null, { what: 'batch' });
  assert.equal(await page.textContent('#win-users-batch-count'), '已选 3 人');
  assert.equal(await page.textContent('#win-users-batch-apply'), '应用到 3 个成员');
  const states = (sel) => page.evaluate((s) => Object.fromEntries([...document.querySelectorAll(`${s} .admin-batch-item`)].map((b) => [b.children[1].textContent, b.dataset.state])), sel);
  // eve's profile did not load: the states come from alice and frank.
  assert.deepEqual(await states('#win-users-batch-permission'), { 终端: 'mixed', 读取文件: 'on', 写入文件: 'off', 网页抓取: 'off' });
  assert.deepEqual(await states('#win-users-batch-agent'), { researcher: 'on', writer: 'mixed', analyst: 'off' });
  const click = async (sel, label, times) => {
    for (let i = 0; i < times; i++) await page.locator(`${sel} .admin-batch-item`, { hasText: label }).click();
  };
  await page.click('#win-users-batch-tabs [data-tab="agent"]');
  assert.equal(await page.isVisible('#win-users-batch-hint'), true);
  await click('#win-users-batch-agent', 'writer', 1);
  await page.click('#win-users-batch-tabs [data-tab="permission"]');
  assert.equal(await page.isVisible('#win-users-batch-hint'), false);
  await click('#win-users-batch-permission', '终端', 1);
  await click('#win-users-batch-permission', '读取文件', 1);
  await click('#win-users-batch-permission', '写入文件', 2);
  assert.deepEqual(await states('#win-users-batch-permission'), { 终端: 'on', 读取文件: 'off', 写入文件: 'on', 网页抓取: 'off' });
  await page.click('#win-users-batch-apply');
  await until(page, () => /^已更新/.test(document.getElementById('win-users-batch-status').textContent), null, { what: 'applied' });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('win-users-batch-status').textContent, document.getElementById('win-users-batch-status').dataset.state]), ['已更新 2/3 位成员', 'error']);
  const sent = Object.fromEntries(traffic.of('PUT', /\/profile$/).map((r) => [r.path.split('/')[3], r.body]));
  assert.deepEqual(Object.keys(sent).sort(), [frank, 'u-alice'].sort(), 'the member whose profile failed is never written');
  assert.deepEqual(sent['u-alice'].permission, [
    { tool: 'bash', action: 'allow' },
    { tool: 'send_mail', action: 'deny' },
    { tool: 'write', action: 'deny' },
    { tool: 'write', action: 'allow' },
  ], 'one bash allow; read off; write on beside its deny');
  assert.deepEqual(sent[frank].permission, [{ tool: 'bash', action: 'allow' }, { tool: 'write', action: 'allow' }]);
  assert.deepEqual([sent['u-alice'].agents, sent[frank].agents], [['researcher', 'writer'], ['researcher', 'writer']]);
  assert.deepEqual(sent['u-alice'].scope, profiles.get('u-alice').scope);
  assert.ok(!('marketplace' in sent['u-alice']));
  await until(page, () => document.querySelector('#win-user-mgmt [data-view="members-list"].active'), null, { what: 'back to the list' });
});

test('credential pushes, member mail and contact cards', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  backend.ctx.appState.mergeInto({ id: 'u-bob', tenantID: 't-alpha' }, 'mcp-web-search', { API_KEY: 'bobs-own-key', REGION: '' });
  backend.ctx.appState.mergeInto({ id: 'u-bob', tenantID: 't-alpha' }, 'plugin-translator', { apiKey: '', other: 0 });
  backend.ctx.appState.mergeInto({ id: 'u-bob', tenantID: 't-alpha' }, 'plugin-todo', { token: 'bobs-todo-token', region: '' });
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  await openMember(page, 'u-alice');

  await t.test("plug-in rows start from the administrator's own values and push them as they stand", async () => {
    await page.click('#win-users-detail-tabs [data-tab="market"]');
    const rows = await page.evaluate(() => [...document.querySelectorAll('#win-users-market-body .appstore-card .admin-cred-row')].filter((r) => r.closest('.appstore-card').dataset.key === 'todo').map((r) => [r.querySelector('.admin-cred-key').textContent, r.querySelector('input').value, r.querySelector('input').type]));
    assert.deepEqual(rows, [['token', 'bobs-todo-token', 'password'], ['region', '', 'password']]);
    traffic.clear();
    const push = '.appstore-card[data-key="todo"] .admin-cred-push';
    await page.locator(push).first().click();
    await until(page, (s) => document.querySelector(s).textContent === '已下发', push, { what: 'pushed' });
    assert.deepEqual(traffic.of('PUT', /credential/).map((r) => [r.path, r.body]), [['/admin/users/u-alice/credential/plugin-todo', { token: 'bobs-todo-token' }]]);
  });

  await t.test('MCP rows start empty (their values come back masked); an empty push sends nothing; a retry', async () => {
    await page.click('#win-users-detail-tabs [data-tab="market"]');
    await page.click('#win-users-market-body .admin-tab[data-sub="mcp"]');
    const rows = await page.evaluate(() => [...document.querySelectorAll('.admin-cred-row')].filter((r) => r.closest('.appstore-card').dataset.key !== 'todo').map((r) => [r.closest('.appstore-card').dataset.key, r.querySelector('.admin-cred-key').textContent, r.querySelector('input').value, r.querySelector('input').type]));
    assert.deepEqual(rows, [['web-search', 'API_KEY', '', 'password'], ['web-search', 'REGION', '', 'password']], 'an item whose values are all empty gets no rows');
    // Each input is wide enough to type a key into and read its placeholder.
    const widths = await page.evaluate(() => [...document.querySelectorAll('.appstore-card[data-key="web-search"] .admin-cred-row input')].map((i) => ({ w: Math.round(i.getBoundingClientRect().width) })));
    for (const { w } of widths) assert.ok(w >= 120, `an input ${w} px wide`);
    assert.ok(!(await page.content()).includes('bobs-own-key'));
    const push = '.appstore-card[data-key="web-search"] .admin-cred-row .admin-cred-push';
    traffic.clear();
    await page.click(push);
    await settle(page, 100);
    assert.equal(traffic.of('PUT', /credential/).length, 0);
    await control(backend, 'fault', { method: 'PUT', path: '/admin/users/u-alice/credential/mcp-web-search', status: 500 });
    await page.fill('.appstore-card[data-key="web-search"] .admin-cred-row input', ' alice-key ');
    await page.click(push);
    await until(page, (s) => document.querySelector(s).textContent === '重试', push, { what: 'retry' });
    await page.click(push);
    await until(page, (s) => document.querySelector(s).textContent === '已下发', push, { what: 'pushed' });
    assert.equal(await page.isDisabled(push), true);
    assert.deepEqual(traffic.of('PUT', /credential/).map((r) => r.body), [{ API_KEY: 'alice-key' }, { API_KEY: 'alice-key' }]);
    assert.deepEqual(backend.ctx.appState.read({ id: 'u-alice', tenantID: 't-alpha' }, 'mcp-web-search'), { API_KEY: 'alice-key' });
  });

  await t.test('mail: an empty password keeps the stored one; unreadable ports are the defaults', async () => {
    await page.click('#win-users-detail-tabs [data-tab="general"]');
    await page.click('#win-users-mail-section .admin-section-header button');
    const form = '#win-users-mail-section .admin-mail-form';
    assert.equal(await page.getAttribute(`${form} input[type="password"]`, 'placeholder'), '(已设置，不填则不修改)');
    assert.equal(await page.inputValue(`${form} input[type="password"]`), '');
    const ports = page.locator(`${form} .ui-field:nth-child(5) input, ${form} .ui-field:nth-child(7) input`);
    await ports.nth(0).fill('abc');
    await ports.nth(1).fill('0');
    traffic.clear();
    await page.click(`${form} button:has-text("保存")`);
    await until(page, () => document.getElementById('win-users-member-detail-status').textContent === '邮箱配置已保存', null, { what: 'saved' });
    const body = traffic.of('PUT', '/plugin/email/api/member/u-alice/email')[0].body;
    assert.deepEqual(body, { label: '工作邮箱', user: 'alice', imapHost: 'imap.alpha.example', imapPort: 993, smtpHost: 'smtp.alpha.example', smtpPort: 465, enabled: true });
    assert.equal(backend.ctx.state.tenancy.mail.get('u-alice').pass, 'mail-secret-alice');
    await control(backend, 'fault', { method: 'PUT', path: '/plugin/email/api/member/u-alice/email', status: 400, body: { error: '端口无效' } });
    await page.click('#win-users-mail-section .admin-section-header button');
    await page.click(`${form} button:has-text("保存")`);
    await until(page, () => document.getElementById('win-users-member-detail-status').textContent === '端口无效', null, { what: 'error' });
  });

  await t.test('contact: prefilled from the loaded fields; an emptied field is cleared; a failure is shown', async () => {
    const section = '#win-users-contact-section';
    await page.click(`${section} .admin-section-header button`);
    const inputs = page.locator(`${section} .admin-contact-form input`);
    assert.deepEqual(await inputs.evaluateAll((els) => els.map((e) => e.value)), ['Alice 王', '138-0000-0001', 'alice@alpha.example', 'Alpha 工作室', '设计师']);
    await inputs.nth(1).fill('   ');
    traffic.clear();
    await page.click(`${section} button:has-text("保存")`);
    await until(page, (s) => !document.querySelector(`${s} .admin-contact-rows`).hidden && document.querySelector(`${s} .admin-contact-row[data-key="phone"] .admin-contact-value`).textContent === '-', section, { what: 'reloaded' });
    assert.equal(traffic.of('PUT', '/admin/users/u-alice/contact')[0].body.phone, '');
    assert.ok(!('phone' in backend.ctx.state.tenancy.contacts.get('u-alice')));
    await control(backend, 'fault', { method: 'PUT', path: '/admin/users/u-alice/contact', status: 500, body: { error: '联系人服务不可用' } });
    await page.click(`${section} .admin-section-header button`);
    await page.click(`${section} button:has-text("保存")`);
    await until(page, () => document.getElementById('win-users-member-detail-status').textContent === '联系人服务不可用', null, { what: 'shown' });
    assert.equal(await page.isVisible(`${section} .admin-contact-form`), true, 'the form stays open');
  });
});

test('organisations', async (t) => {
  const { backend, page } = await setup(t);
  const d = dialogs(page);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'bob');
  await openWindow(page, 'win-user-mgmt', '.admin-member-row');
  await page.click('#win-users-org-btn');
  await until(page, () => document.querySelector('.admin-org-card'), null, { what: 'list' });
  assert.equal(await page.getAttribute('#win-users-org-btn', 'title'), '成员管理');
  assert.equal(await page.isVisible('#win-users-list'), false);
  const cards = () => page.evaluate(() => [...document.querySelectorAll('.admin-org-card')].map((c) => [c.querySelector('.admin-org-avatar').textContent, c.querySelector('.admin-org-name').textContent]));
  assert.deepEqual(await cards(), [['设', '设计部 2人'], ['运', '运营部 0人']]);

  await t.test('create with a hostile name; an empty name does nothing', async () => {
    await page.click('.admin-org-list-pane .admin-section-header button');
    traffic.clear();
    await page.click('.admin-org-form button:has-text("保存")');
    assert.equal(traffic.of('POST', /organizations/).length, 0);
    await page.locator('.admin-org-form input').nth(0).fill(HOSTILE);
    await page.click('.admin-org-form button:has-text("保存")');
    await until(page, () => document.querySelectorAll('.admin-org-card').length === 3, null, { what: 'created' });
    assert.deepEqual(traffic.of('POST', '/plugin/contact/api/organizations')[0].body, { name: HOSTILE, description: null, scope: 'tenant' });
    assert.deepEqual((await cards())[2], ['<', `${HOSTILE} 0人`]);
  });

  await t.test('the detail: a contact entry removed by its contact id; the picker stays in the window', async () => {
    await page.click('.admin-org-card[data-id="org-design"] .admin-org-info');
    await until(page, () => document.querySelector('.admin-org-member'), null, { what: 'detail' });
    assert.equal(await page.textContent('.admin-org-detail-count'), '成员 · 2 人');
    traffic.clear();
    await page.click('.admin-org-member:nth-child(2) button');
    await until(page, () => document.querySelectorAll('.admin-org-member').length === 1, null, { what: 'removed' });
    assert.deepEqual(traffic.of('DELETE', '/plugin/contact/api/organizations/org-design/members')[0].body, { member_id: 'c-ext-1' });
    await page.click('.admin-org-detail .admin-section-header button:has-text("添加成员")');
    await until(page, () => document.querySelector('.admin-org-candidate'), null, { what: 'picker' });
    const inWindow = await page.evaluate(() => {
      const w = document.getElementById('win-user-mgmt');
      return [...document.querySelectorAll('.ui-modal, .ui-modal-backdrop')].every((el) => w.contains(el));
    });
    assert.ok(inWindow);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.admin-org-candidate')].map((c) => c.textContent)), ['rroot', 'bbob'], 'alice is in it already');
    await page.click('.admin-org-candidate[data-id="u-bob"]');
    await until(page, () => document.querySelectorAll('.admin-org-member').length === 2, null, { what: 'added' });
    await page.click('.admin-org-back');
  });

  await t.test('delete asks about the cascade', async () => {
    await until(page, () => document.querySelector('.admin-org-card[data-id="org-ops"]'), null, { what: 'list' });
    await page.click('.admin-org-card[data-id="org-ops"] button:has-text("删除")');
    await until(page, () => !document.querySelector('.admin-org-card[data-id="org-ops"]'), null, { what: 'deleted' });
    assert.equal(d.messages.at(-1), '确定删除「运营部」？成员关联将被级联删除。');
    await control(backend, 'fault', { method: 'DELETE', path: '/plugin/contact/api/organizations/org-design', status: 500, body: {} });
    await page.click('.admin-org-card[data-id="org-design"] button:has-text("删除")');
    await until(null, async () => d.messages.at(-1) === '删除失败: 未知错误', null, { what: 'alert' });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await handlerAttributes(page, '#win-user-mgmt'), []);
  });

  await t.test('the mode survives reopening the window', async () => {
    await page.evaluate(async () => {
      const { Desktop } = await import('/js/desktop.js');
      Desktop.closeWindow('win-user-mgmt');
      Desktop.openWindow('win-user-mgmt');
    });
    await until(page, () => document.querySelector('.admin-org-card') && !document.getElementById('win-users-org-area').hidden, null, { what: 'org mode' });
    await page.click('#win-users-org-btn');
    assert.equal(await page.isVisible('#win-users-list'), true);
  });
});
