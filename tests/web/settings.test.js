// The settings window on the real page against the stand-in: the tabs each role sees and the
// saved tab, no save after a failed load, the general and provider saves, write-only secrets
// (from what the page sent and received), the mail accounts, the channel, the agents' save
// rules and the workspace panel.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, until, seedSignIn } from './lib/client-page.js';
import { openAs, settle, recordTraffic, dialogs, BOOT } from './lib/admin-page.js';

async function openSettingsWindow(page) {
  await page.click('.navibar-item[data-win="win-setup"]');
  await until(page, () => !document.getElementById('win-setup').classList.contains('hidden'), null, { ...BOOT, what: 'the settings window' });
}

async function openSettings(page, tab) {
  await openSettingsWindow(page);
  await settle(page);
  if (tab) await showTab(page, tab);
}

async function showTab(page, tab) {
  await page.click(`#setup-secondary-nav [data-tab="${tab}"]`);
  await settle(page);
}

const statusOf = (page, id) => page.evaluate((i) => [document.getElementById(i).textContent, document.getElementById(i).dataset.state || ''], id);
const activeTab = (page) => page.evaluate(() => document.querySelector('#setup-secondary-nav .ui-tabs__btn.is-active')?.dataset.tab);
const activePanel = (page) => page.evaluate(() => document.querySelector('#setup-tab-contents > .ui-tabs__panel.is-active')?.dataset.tab);

async function clickSave(page, button, status) {
  await page.evaluate((id) => {
    document.getElementById(id).textContent = '';
  }, status);
  await page.click(`#${button}`);
  await until(page, (id) => document.getElementById(id).textContent, status, { what: `${status} message` });
  await settle(page, 50);
  return statusOf(page, status);
}

test('the rail buttons each role sees, the saved tab and its fallback', async (t) => {
  const shown = (page) => page.evaluate(() => [...document.querySelectorAll('#setup-secondary-nav .ui-tabs__btn')].filter((b) => b.style.display !== 'none').map((b) => b.dataset.tab));
  for (const [who, tabs] of [
    ['alice', ['general', 'mail', 'workspace', 'appearance']],
    ['bob', ['general', 'agents', 'mail', 'wecom', 'workspace', 'appearance']],
    ['root', ['provider', 'general', 'agents', 'mail', 'wecom', 'workspace', 'appearance']],
  ]) {
    await t.test(who, async (t) => {
      const { backend, page } = await setup(t);
      await openAs(page, backend, who);
      await openSettings(page);
      assert.deepEqual(await shown(page), tabs);
      assert.equal(await activeTab(page), 'general');
    });
  }

  await t.test('the tab shown last comes back after a reload, before the window opens', async (t) => {
    const { backend, page } = await setup(t);
    await openAs(page, backend, 'bob');
    await openSettings(page, 'wecom');
    await page.reload();
    await until(page, () => document.getElementById('app').classList.contains('fp-mode'), null, { ...BOOT, what: 'shell up' });
    await until(page, () => document.querySelector('#setup-secondary-nav .ui-tabs__btn.is-active')?.dataset.tab === 'wecom', null, { what: 'restored' });
    assert.equal(await activePanel(page), 'wecom');
  });

  await t.test('a saved tab the role may not see falls back to general', async (t) => {
    const { backend, page } = await setup(t);
    await seedSignIn(page, backend, 'alice', undefined, { 'orvel:appstate:t-alpha:u-alice:win-setup:ui': JSON.stringify({ activeTab: 'provider' }) });
    await page.goto(backend.url + '/');
    await until(page, () => document.querySelector('.navibar-item[data-win="win-setup"]'), null, { ...BOOT, what: 'shell up' });
    await openSettings(page);
    assert.equal(await activeTab(page), 'general');
    assert.equal(await activePanel(page), 'general');
  });
});

test('a tab whose load failed sends nothing when saved', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'bob');
  // [tab, failing load, save button, status line, what the save would write]
  const table = [
    ['general', '/setup', 'setup-save', 'setup-status', ['PATCH', '/setup']],
    ['wecom', '/channel/wecom/config', 'wecom-save', 'wecom-status', ['PUT', '/channel/wecom/config']],
    ['agents', '/setup/agents', 'agents-save', 'agents-status', ['PUT', '/setup/agents']],
  ];
  for (const [tab, path, button, status, write] of table) {
    await t.test(tab, async () => {
      await control(backend, 'fault', { method: 'GET', path, status: 500, body: { error: '服务暂不可用' }, times: 1 });
      if (tab === 'general') await openSettings(page);
      else await showTab(page, tab);
      assert.equal(await page.isDisabled(`#${button}`), true, 'save disabled');
      const [text, state] = await statusOf(page, status);
      assert.match(text, /加载失败.*服务暂不可用/);
      assert.equal(state, 'error');
      traffic.clear();
      await page.click(`#${button}`, { force: true });
      await settle(page);
      assert.deepEqual(traffic.of(...write), []);
      // The next showing loads, and the save works again.
      if (tab === 'general') {
        await page.evaluate(async () => (await import('/js/setup.js')).loadSetup());
        await settle(page);
      } else {
        await showTab(page, 'general');
        await showTab(page, tab);
      }
      assert.equal(await page.isDisabled(`#${button}`), false);
    });
  }
});

test('general and provider saves', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'root');
  await openSettings(page);

  await t.test('instructions: trimmed, split at line breaks, blank lines dropped', async () => {
    for (const [text, want] of [
      ['a\n\n  \nb', ['a', 'b']],
      ['  first\r\n   keeps its spaces  \nlast  ', ['first', '   keeps its spaces  ', 'last']],
      ['', []],
    ]) {
      await page.fill('#setup-instructions', text);
      await page.evaluate(() => {
        const s = document.getElementById('setup-max-iterations');
        s.value = '250';
        s.dispatchEvent(new Event('input'));
      });
      assert.equal(await page.textContent('#setup-max-iterations-value'), '250');
      traffic.clear();
      assert.deepEqual(await clickSave(page, 'setup-save', 'setup-status'), ['已保存', 'success']);
      assert.deepEqual(traffic.of('PATCH', '/setup')[0].body, { maxIterations: 250, instructions: want });
    }
    // The status clears itself after the save.
    await until(page, () => document.getElementById('setup-status').textContent === '', null, { timeout: 4000, what: 'cleared' });
  });

  await t.test('the stand-in refuses what is out of range', async () => {
    const { accessToken } = await login(backend, 'alice', 'alice1234');
    for (const body of [{ maxIterations: 0 }, { maxIterations: 501 }, { maxIterations: 2.5 }, { instructions: 'a' }, { instructions: [1] }]) {
      assert.equal((await api(backend, '/setup', { method: 'PATCH', body, token: accessToken })).status, 400, JSON.stringify(body));
    }
    assert.equal((await api(backend, '/setup', { method: 'PATCH', body: { maxIterations: 1 }, token: accessToken })).status, 200);
  });

  await t.test('provider: the key only when typed, a new base address needs the key again', async () => {
    await showTab(page, 'provider');
    assert.equal(await page.getAttribute('#provider-api-key', 'placeholder'), 'sk-...');
    traffic.clear();
    assert.deepEqual(await clickSave(page, 'provider-save', 'provider-status'), ['已保存', 'success']);
    assert.deepEqual(traffic.of('PUT', '/setup/provider')[0].body, { providerId: 'deepseek', defaultModel: 'deepseek-chat' });
    await page.fill('#provider-api-key', 'sk-typed-secret-1');
    traffic.clear();
    assert.deepEqual(await clickSave(page, 'provider-save', 'provider-status'), ['已保存', 'success']);
    assert.equal(traffic.of('PUT', '/setup/provider')[0].body.apiKey, 'sk-typed-secret-1');
    assert.equal(await page.inputValue('#provider-api-key'), '');
    assert.equal(await page.getAttribute('#provider-api-key', 'placeholder'), 'Configured (sk-...)');
    await page.fill('#provider-base-url', 'https://proxy.example.com/v1');
    assert.deepEqual(await clickSave(page, 'provider-save', 'provider-status'), ['更改 Base URL 后需重新输入 API Key', 'error']);
    await showTab(page, 'general');
    await showTab(page, 'provider');
    assert.equal(await page.inputValue('#provider-base-url'), '');
    assert.equal(await page.getAttribute('#provider-api-key', 'placeholder'), 'Configured (sk-...)');
    assert.ok(!traffic.answers.some((a) => a.includes('sk-typed-secret-1')), 'the key is never answered');
  });

  await t.test('the provider is the super-administrator\'s only', async () => {
    const { accessToken } = await login(backend, 'bob', 'bob1234');
    assert.equal((await api(backend, '/setup/provider', { token: accessToken })).status, 403);
    assert.equal((await api(backend, '/setup/provider', { method: 'PUT', body: { providerId: 'deepseek' }, token: accessToken })).status, 403);
  });
});

test('mail accounts', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  const d = dialogs(page);
  await openAs(page, backend, 'bob');
  await openSettings(page, 'mail');
  const items = (list) => page.evaluate((l) => [...document.querySelectorAll(`#${l} .mail-account-item`)].map((i) => [i.dataset.id, i.querySelector('.mail-account-name').textContent, i.querySelector('.mail-account-mark').textContent]), list);
  const fillNew = async (list, values) => {
    const item = page.locator(`#${list} .mail-account-item.is-new`).last();
    for (const [cls, v] of Object.entries(values)) await item.locator(`.${cls}`).fill(v);
    return item;
  };

  await t.test('tenant and personal cards; password fields stay empty', async () => {
    assert.deepEqual(await items('mail-tenant-list'), [['support', '客服邮箱', '●']]);
    assert.equal(await page.textContent('#mail-personal-list'), '暂无邮箱');
    assert.equal(await page.isVisible('#mail-personal-add'), true);
    await page.click('#mail-tenant-list .mail-account-header');
    const item = page.locator('#mail-tenant-list .mail-account-item').first();
    assert.equal(await item.locator('.mail-pass').inputValue(), '');
    assert.equal(await item.locator('.mail-pass').getAttribute('placeholder'), '已配置（留空不修改）');
    assert.equal(await item.locator('.mail-allow-members').inputValue(), 'all');
    const autocompletes = await page.evaluate(() => [...document.querySelectorAll('#win-setup input[type="password"]')].map((i) => i.getAttribute('autocomplete')));
    assert.ok(autocompletes.length >= 5 && autocompletes.every((a) => a === 'new-password'), autocompletes.join());
  });

  await t.test('an unchanged password is not sent; "admins only" leaves the key out', async () => {
    const item = page.locator('#mail-tenant-list .mail-account-item').first();
    await item.locator('.mail-allow-members').selectOption('');
    traffic.clear();
    await item.locator('.mail-account-save').click();
    await until(page, () => document.getElementById('mail-status').textContent === '已保存', null, { what: 'saved' });
    const body = traffic.of('PUT', '/channel/emails-config/support')[0].body;
    assert.ok(!('allowMembers' in body), JSON.stringify(body));
    assert.ok(!('pass' in body));
    assert.equal(backend.ctx.state.settings.tenantMail.get('t-alpha')[0].allowMembers, undefined, 'members lose access');
    await settle(page);
  });

  await t.test('a changed server needs the password again', async () => {
    await page.click('#mail-tenant-list .mail-account-header');
    const item = page.locator('#mail-tenant-list .mail-account-item').first();
    await item.locator('.mail-imap-host').fill('imap.elsewhere.example');
    traffic.clear();
    await item.locator('.mail-account-save').click();
    await until(page, () => document.getElementById('mail-status').textContent, null, { what: 'refused' });
    assert.deepEqual(await statusOf(page, 'mail-status'), ['账户或服务器已更改，请重新输入密码', 'error']);
    assert.equal(await item.locator('.mail-pass').getAttribute('placeholder'), '请重新输入密码');
    assert.deepEqual(traffic.of('PUT', '/channel/emails-config/support'), []);
    // The stand-in refuses it as well, whatever the client does.
    const { accessToken } = await login(backend, 'bob', 'bob1234');
    const r = await api(backend, '/channel/emails-config/support', {
      method: 'PUT',
      token: accessToken,
      body: { label: '客服邮箱', user: 'support@alpha.example', imap: { host: 'evil.example', port: 993 }, smtp: { host: 'smtp.alpha.example', port: 465 } },
    });
    assert.deepEqual([r.status, r.body.error], [400, '账户或服务器已更改，请重新输入密码']);
  });

  await t.test('new accounts: required fields, the id rule, the taken id, default ports', async () => {
    await page.click('#mail-tenant-add');
    let item = await fillNew('mail-tenant-list', { 'mail-label': 'Support', 'mail-user': 'help@alpha.example', 'mail-imap-host': 'imap.alpha.example', 'mail-smtp-host': 'smtp.alpha.example', 'mail-imap-port': '', 'mail-smtp-port': '0' });
    await item.locator('.mail-account-save').click();
    await until(page, () => document.getElementById('mail-status').textContent === '新邮箱密码为必填项', null, { what: 'password required' });
    await item.locator('.mail-pass').fill('pw-new-1');
    traffic.clear();
    await item.locator('.mail-account-save').click();
    await until(page, () => document.getElementById('mail-status').textContent === '已保存', null, { what: 'saved' });
    const posts = traffic.of('POST', '/channel/emails-config').map((r) => r.body);
    assert.equal(posts.length, 2, 'one retry after the taken id');
    assert.equal(posts[0].id, 'support');
    assert.match(posts[1].id, /^support-[0-9a-z]+$/);
    assert.deepEqual([posts[1].imap.port, posts[1].smtp.port], [993, 465]);
    await settle(page);
    assert.equal((await items('mail-tenant-list')).length, 2);

    for (const [label, want] of [['Support Mail!', /^support-mail$/], ['客服邮箱', /^mail-\d+$/]]) {
      await page.click('#mail-personal-add');
      item = await fillNew('mail-personal-list', { 'mail-label': label, 'mail-user': 'me@alpha.example', 'mail-pass': 'pw', 'mail-imap-host': 'imap.alpha.example', 'mail-smtp-host': 'smtp.alpha.example' });
      traffic.clear();
      await item.locator('.mail-account-save').click();
      await until(page, () => document.getElementById('mail-status').textContent, null, { what: 'answer' });
      await settle(page);
      const sent = traffic.of('POST', '/user/emails')[0].body;
      assert.match(sent.id, want);
      if (label === 'Support Mail!') {
        assert.equal(await page.isVisible('#mail-personal-add'), false, 'at most one personal mailbox');
        // Deleted again, so the second label can be tried.
        await page.click('#mail-personal-list .mail-account-delete');
        await until(page, () => document.getElementById('mail-status').textContent === '已删除', null, { what: 'deleted' });
        assert.ok(d.messages.includes('确定删除邮箱 "support-mail"？'));
        await settle(page);
      }
    }
    const { accessToken } = await login(backend, 'bob', 'bob1234');
    const second = await api(backend, '/user/emails', { method: 'POST', token: accessToken, body: { id: 'other', label: 'x', user: 'x@y', pass: 'p', imap: { host: 'h', port: 993 }, smtp: { host: 'h', port: 465 } } });
    assert.equal(second.status, 409);
  });

  await t.test('no saved password is ever answered', async () => {
    for (const secret of ['support-secret', 'pw-new-1', 'alice-mail-secret']) assert.ok(!traffic.answers.some((a) => a.includes(secret)), secret);
  });

  await t.test('a member sees the personal card only and cannot reach the tenant accounts', async (t) => {
    const { backend: b2, page: p2 } = await setup(t);
    await openAs(p2, b2, 'alice');
    await openSettings(p2, 'mail');
    assert.equal(await p2.isVisible('#mail-tenant-section'), false);
    assert.equal(await p2.isVisible('#mail-personal-add'), false);
    assert.equal(await p2.locator('#mail-personal-list .mail-account-item').count(), 1);
    const { accessToken } = await login(b2, 'alice', 'alice1234');
    assert.equal((await api(b2, '/channel/emails-config', { token: accessToken })).status, 403);
    assert.equal((await api(b2, '/channel/wecom/config', { token: accessToken })).status, 403);
  });
});

test('the messaging channel', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  await openAs(page, backend, 'bob');
  await openSettings(page, 'wecom');
  const locked = () => page.evaluate(() => ['wecom-corp-id', 'wecom-corp-secret', 'wecom-agent-id', 'wecom-token', 'wecom-aes-key', 'wecom-debounce'].map((id) => document.getElementById(id).disabled));

  await t.test('off locks the ids; the callback address carries the administrator\'s id', async () => {
    assert.deepEqual(await locked(), [true, true, true, true, true, false]);
    await page.click('#wecom-enabled', { force: true });
    assert.deepEqual(await locked(), [false, false, false, false, false, false]);
    assert.equal(await page.inputValue('#wecom-callback-url'), `${backend.url}/channel/webhook/u-bob/wecom`);
  });

  await t.test('secrets only when typed; empty numbers save 0', async () => {
    await page.fill('#wecom-corp-id', ' ww123 ');
    await page.fill('#wecom-agent-id', '');
    await page.fill('#wecom-debounce', '');
    traffic.clear();
    assert.deepEqual(await clickSave(page, 'wecom-save', 'wecom-status'), ['已保存', 'success']);
    assert.deepEqual(traffic.of('PUT', '/channel/wecom/config')[0].body, { enabled: true, corpId: 'ww123', agentId: 0, debounceSeconds: 0 });
    const key = 'A'.repeat(43);
    await page.fill('#wecom-corp-secret', 'corp-secret-typed');
    await page.fill('#wecom-token', ' tok-typed ');
    await page.fill('#wecom-aes-key', key);
    traffic.clear();
    assert.deepEqual(await clickSave(page, 'wecom-save', 'wecom-status'), ['已保存', 'success']);
    const body = traffic.of('PUT', '/channel/wecom/config')[0].body;
    assert.deepEqual([body.corpSecret, body.token, body.encodingAESKey], ['corp-secret-typed', 'tok-typed', key]);
    for (const id of ['wecom-corp-secret', 'wecom-token', 'wecom-aes-key']) {
      assert.equal(await page.inputValue(`#${id}`), '');
      assert.equal(await page.getAttribute(`#${id}`, 'placeholder'), '已配置');
    }
    await showTab(page, 'general');
    await showTab(page, 'wecom');
    for (const id of ['wecom-corp-secret', 'wecom-token', 'wecom-aes-key']) assert.equal(await page.getAttribute(`#${id}`, 'placeholder'), '已配置');
    assert.equal(await page.inputValue('#wecom-corp-id'), 'ww123');
    for (const secret of ['corp-secret-typed', 'tok-typed', key]) assert.ok(!traffic.answers.some((a) => a.includes(secret)), secret);
  });
});

test('agents', async (t) => {
  const { backend, page } = await setup(t);
  const traffic = recordTraffic(page, backend);
  const tokens = await openAs(page, backend, 'bob');
  const put = (agents) => api(backend, '/setup/agents', { method: 'PUT', body: { agents }, token: tokens.accessToken });

  await t.test('tool candidates: "*", one wildcard per category with a shared prefix, every id', async () => {
    await openSettings(page);
    const table = [
      ['two ids of one category', [{ id: 'ab_x', category: 'c' }, { id: 'ab_y', category: 'c' }, { id: 'z' }], ['*', 'ab_*', 'ab_x', 'ab_y', 'z']],
      ['one tool in a category', [{ id: 'solo', category: 'c' }], ['*', 'solo']],
      ['no shared first character', [{ id: 'read', category: 'f' }, { id: 'write', category: 'f' }], ['*', 'read', 'write']],
      ['no category counts as etc', [{ id: 'mail_read' }, { id: 'mail_send' }, { id: 'web', category: 'n' }], ['*', 'mail_*', 'mail_read', 'mail_send', 'web']],
      ['categories in order of first appearance', [{ id: 'fs_a', category: 'f' }, { id: 'net_a', category: 'n' }, { id: 'net_b', category: 'n' }, { id: 'fs_b', category: 'f' }], ['*', 'fs_*', 'net_*', 'fs_a', 'net_a', 'net_b', 'fs_b']],
    ];
    for (const [name, tools, want] of table) {
      assert.deepEqual(await page.evaluate(async (list) => (await import('/js/setup-agents.js')).toolCandidates(list), tools), want, name);
    }
  });

  await t.test('native agents: compared with their defaults', async () => {
    assert.equal((await put([{ name: 'general', prompt: '只用中文回答。' }, { name: 'writer', description: '长文写作', mode: 'subagent' }])).status, 200);
    await showTab(page, 'agents');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#agents-list .agent-item')].map((i) => i.dataset.name)), ['general', 'researcher', 'writer']);
    await page.click('.agent-item[data-name="researcher"] .agent-header');
    assert.equal(await page.isDisabled('.agent-item[data-name="researcher"] .agent-name'), true);
    assert.equal(await page.isDisabled('.agent-item[data-name="researcher"] .agent-mode'), true);
    await page.click('.agent-item[data-name="writer"] .agent-header');
    await page.fill('.agent-item[data-name="writer"] .agent-description', '长文与报告');
    traffic.clear();
    assert.deepEqual(await clickSave(page, 'agents-save', 'agents-status'), ['已保存', 'success']);
    assert.deepEqual(traffic.of('PUT', '/setup/agents')[0].body.agents, [
      { name: 'general', prompt: '只用中文回答。' },
      { name: 'writer', description: '长文与报告', mode: 'subagent' },
    ], 'the earlier override survives; researcher with only its default skill and rule is not pinned');
    // Unbinding a default skill is an override of its own.
    await page.click('.agent-item[data-name="researcher"] .agent-header');
    await page.uncheck('.agent-item[data-name="researcher"] .agent-skill-check[value="writing-basics"]');
    traffic.clear();
    await clickSave(page, 'agents-save', 'agents-status');
    assert.deepEqual(traffic.of('PUT', '/setup/agents')[0].body.agents[1], { name: 'researcher', skills: [] });
  });

  await t.test('rules: rows offer unused names, "+" adds the first unused with deny', async () => {
    await control(backend, 'settings/tools', [{ id: 'mail_read', category: 'mail' }, { id: 'mail_send', category: 'mail' }, { id: 'web_fetch', category: 'net' }]);
    assert.equal((await put([{ name: 'writer', description: 'w', mode: 'subagent', permission: [{ tool: 'mail_read', action: 'allow' }] }])).status, 200);
    await showTab(page, 'general');
    await showTab(page, 'agents');
    await page.click('.agent-item[data-name="writer"] .agent-header');
    const rows = () => page.evaluate(() => [...document.querySelectorAll('.agent-item[data-name="writer"] .agent-rules[data-kind="tool"] .agent-rule-row')].map((r) => [r.querySelector('.agent-rule-name').value, r.querySelector('.agent-rule-action').value, [...r.querySelector('.agent-rule-name').options].map((o) => o.value).join(',')]));
    const add = '.agent-item[data-name="writer"] .agent-rules[data-kind="tool"] + .agent-rule-add';
    for (let i = 0; i < 5; i++) await page.click(add);
    assert.deepEqual(await rows(), [
      ['mail_read', 'allow', '*,mail_*,mail_read,mail_send,web_fetch'],
      ['*', 'deny', '*,mail_*,mail_send,web_fetch'],
      ['mail_*', 'deny', 'mail_*,mail_send,web_fetch'],
      ['mail_send', 'deny', 'mail_send,web_fetch'],
      ['web_fetch', 'deny', 'web_fetch'],
    ], 'a fifth press adds nothing');
  });

  await t.test('unknown rules and bindings: kept when a list failed or the skill is gone, else the unknown rule goes', async () => {
    const rules = [{ tool: 'mail_read', action: 'allow' }, { tool: 'retired_tool', action: 'deny' }];
    assert.equal((await put([{ name: 'writer', description: 'w', mode: 'subagent', skills: ['weekly-report', 'gone-skill'], permission: rules }])).status, 200);
    for (const [name, fault, wantRules] of [
      ['the skill list failed', '/skill', rules],
      ['the tool list failed', '/setup', rules],
      ['both lists loaded', null, [rules[0]]],
    ]) {
      await showTab(page, 'general');
      if (fault) await control(backend, 'fault', { method: 'GET', path: fault, status: 500, times: 1 });
      await showTab(page, 'agents');
      traffic.clear();
      await clickSave(page, 'agents-save', 'agents-status');
      const writer = traffic.of('PUT', '/setup/agents')[0].body.agents.find((a) => a.name === 'writer');
      assert.deepEqual(writer.permission, wantRules, name);
      assert.ok(writer.skills.includes('gone-skill'), `${name}: the binding of a skill that is gone stays`);
      assert.equal((await put([{ name: 'writer', description: 'w', mode: 'subagent', skills: ['weekly-report', 'gone-skill'], permission: rules }])).status, 200);
    }
  });

  await t.test('new, deleted and nameless agents', async () => {
    await showTab(page, 'general');
    await showTab(page, 'agents');
    await page.click('#agents-add-btn');
    const added = await page.evaluate(() => [...document.querySelectorAll('#agents-list .agent-item')].pop().dataset.name);
    assert.match(added, /^agent-[0-9a-z]+$/);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('#agents-list .agent-item')].pop().classList.contains('is-open')), true);
    await page.click('.agent-item[data-name="writer"] .agent-header');
    await page.fill('.agent-item[data-name="writer"] .agent-name', '  ');
    traffic.clear();
    await clickSave(page, 'agents-save', 'agents-status');
    assert.deepEqual(traffic.of('PUT', '/setup/agents')[0].body.agents.map((a) => a.name), [added], 'the nameless writer is dropped; untouched natives are not sent');
    await page.click(`.agent-item[data-name="${added}"] .agent-delete`);
    assert.equal(await page.locator(`.agent-item[data-name="${added}"]`).count(), 0);
  });

  await t.test('the stand-in checks names, modes and actions, and roles', async () => {
    for (const agents of [[{ name: 'a', mode: 'subagent' }, { name: 'a', mode: 'primary' }], [{ name: 'a', mode: 'all' }], [{ name: 'a', mode: 'subagent', permission: [{ tool: 'x', action: 'maybe' }] }], [{ name: 'general', mode: 'subagent' }]]) {
      assert.equal((await put(agents)).status, 400, JSON.stringify(agents));
    }
    const { accessToken } = await login(backend, 'alice', 'alice1234');
    assert.equal((await api(backend, '/setup/agents', { method: 'PUT', body: { agents: [] }, token: accessToken })).status, 403);
  });
});

test('the workspace panel', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'alice');
  await control(backend, 'settings/sync-status', { usage: 1536, quota: 1024, usagePercent: 130 });
  await openSettings(page, 'workspace');
  const text = await page.textContent('#workspace-info');
  for (const part of ['租户t-alpha', '角色普通用户', '已用1.5 KB / 1.0 KB (130%)', '本地同步文件夹仅在 Desktop 版本中可配置']) assert.ok(text.includes(part), part);
  assert.equal(await page.evaluate(() => document.querySelector('.ws-quota-fill').style.width), '100%');
  assert.equal(await page.isVisible('#ws-change-folder-btn'), false, 'no folder button on the web');
  await control(backend, 'fault', { method: 'GET', path: '/sync/status', status: 500, times: 1 });
  await showTab(page, 'general');
  await showTab(page, 'workspace');
  assert.ok((await page.textContent('#workspace-info')).includes('无法获取配额信息'));
});

test('the sync space on show counts a file synced meanwhile', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'alice');
  await openSettings(page, 'workspace');
  const used = () => page.evaluate(() => [...document.querySelectorAll('#workspace-info .setup-row')].find((r) => r.textContent.startsWith('已用'))?.textContent);
  assert.match(await used(), /^已用0 B \//);
  // The refresh keeps the tab drawn: no loading placeholder in between, the button stays.
  await page.evaluate(() => {
    window.__blanked = false;
    new MutationObserver(() => {
      if (!document.getElementById('ws-change-folder-btn')) window.__blanked = true;
    }).observe(document.getElementById('workspace-info'), { childList: true, subtree: true });
  });
  await control(backend, 'sync/put', { username: 'alice', path: 'notes/sixty-eight.txt', text: 'x'.repeat(68), notify: true });
  await until(page, () => [...document.querySelectorAll('#workspace-info .setup-row')].some((r) => /^已用68 B \//.test(r.textContent)), null, { what: 'the new usage' });
  assert.equal(await page.evaluate(() => window.__blanked), false, 'the tab was blanked by the refresh');
});
