// The session information panel of agent conversations, in Chromium on the chat view's
// fixture page of a signed-in member: what each section says, names as text, the Word
// pairing and its countdown, the Word and MCP events, and installing the add-in on the web
// (the installer scripts) and inside the host (a recording stand-in for the host).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openChatPage } from './lib/chat-page.js';
import { control, login, until } from './lib/client-page.js';
import { requestSettled } from './lib/real-page.js';

const CONV = 'ses_demo_quick_start';
const OTHER = 'ses_demo_weekly_report';

// A recording stand-in for what the panel asks of the host.
function recordingHost({ word }) {
  window.__host = { messages: [], writes: [], dirs: [] };
  window.__HOST_INTERNALS__ = {
    invoke: async (cmd) => {
      if (cmd === 'check_word_installed') return word;
      throw new Error(`Command ${cmd} not found`);
    },
  };
  window.__HOST__ = {
    dialog: { message: async (text, options) => void window.__host.messages.push({ text, ...options }) },
    path: { homeDir: async () => '/home/member/' },
    fs: {
      mkdir: async (p) => void window.__host.dirs.push(p),
      writeFile: async (p, bytes) => void window.__host.writes.push({ path: p, text: new TextDecoder().decode(bytes) }),
    },
  };
}

async function panelPage(t, { host = null, userAgent } = {}) {
  const { backend, page } = await setup(t, userAgent ? { browser: { contextOptions: { userAgent } } } : {});
  if (host) await page.addInitScript(recordingHost, host);
  const alice = await login(backend, 'alice', 'alice1234');
  await openChatPage(page, backend, { token: alice.accessToken, me: 'u-alice' });
  await page.evaluate(async () => {
    window.view = cv.makeView();
    window.info = await import('/js/conversation-info.js');
    info.initSessionInfo();
  });
  const open = async (id = CONV) => {
    // What an earlier opening drew goes first, so that only this load's drawing counts.
    await page.evaluate(async (id) => {
      await view.open(await cv.conversation(id));
      document.getElementById('im-si-panel-body').replaceChildren();
    }, id);
    await page.click('#im-si-toggle-btn');
    await until(page, () => document.querySelectorAll('#im-si-panel-body .si-category').length > 0, null, { what: 'the details drawn' });
  };
  const briefs = () =>
    page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#im-si-panel-body .si-category')].map((c) => [c.querySelector('.si-cat-label').textContent, c.querySelector('.si-cat-brief').textContent])));
  const close = () => page.evaluate(() => info.collapsePanel());
  return { backend, page, alice, open, briefs, close };
}

test('the panel\'s sections', async (t) => {
  const { backend, page, open, briefs, close } = await panelPage(t);
  const cases = [
    ['the demo conversation', {}, { 资源: '文件, 邮件', MCP: '0 正常, 1 异常', 工具: '3 个可用', 技能: '2 个可用', Agent: '无限制' }],
    ['no limits at all', { scope: {}, permission: [], effectiveTools: [], skills: null, agents: null, mcp: [] }, { 资源: '无限制', MCP: '无', 工具: '无限制', 技能: '无限制', Agent: '无限制' }],
    ['everything switched off', { permission: [{ tool: 'bash', action: 'deny' }], effectiveTools: [], skills: [], agents: [] }, { 工具: '全部禁用', 技能: '全部禁用', Agent: '全部禁用' }],
    ['only a local server, on the web', { scope: { 'mcp.everything': 'on' }, mcp: [{ name: 'everything', status: 'disconnected', transport: 'stdio' }] }, { 资源: '无限制', MCP: '无' }],
    [
      'servers of every state',
      { scope: {}, mcp: [{ name: 'a', status: 'connected' }, { name: 'b', status: 'unconfigured' }, { name: 'c', status: 'reconnecting' }, { name: 'd', status: 'failed' }] },
      { MCP: '1 正常, 1 未配置, 2 异常' },
    ],
  ];
  for (const [what, fields, expected] of cases) {
    // Fields of one case stay for the next: each names what it tells apart.
    if (Object.keys(fields).length) await control(backend, 'conversation-info', { conversationID: CONV, ...fields });
    await open();
    const got = await briefs();
    for (const [label, brief] of Object.entries(expected)) assert.equal(got[label], brief, `${what}: ${label}`);
    await close();
  }

  await t.test('names, values and icons from the backend are text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await control(backend, 'conversation-info', {
      conversationID: CONV,
      participants: [{ userID: 'u-x', displayName: hostile, role: 'owner' }],
      scope: { 'fs.root': hostile },
      mcp: [{ name: 'm', displayName: hostile, status: 'failed' }],
      effectiveTools: [{ displayName: hostile, icon: '<b>i</b>' }],
      skills: [hostile],
    });
    await open();
    const r = await page.evaluate(() => ({
      markup: document.querySelectorAll('#im-si-panel-body img, #im-si-panel-body b').length,
      text: document.getElementById('im-si-panel-body').textContent,
      pwned: window.__pwned,
      roles: [...document.querySelectorAll('.si-participant-role')].map((e) => e.textContent),
    }));
    assert.equal(r.markup, 0);
    assert.ok(r.text.includes(hostile) && r.text.includes('<b>i</b>'));
    assert.equal(r.pwned, undefined);
    assert.deepEqual(r.roles, ['群主']);
    await close();
  });

  await t.test('a click outside closes the panel', async () => {
    await open();
    await page.mouse.click(5, 700);
    assert.equal(await page.evaluate(() => document.getElementById('im-session-info-panel').classList.contains('expanded')), false);
  });
});

test('pairing a Word document', async (t) => {
  const { backend, page, open } = await panelPage(t);
  await page.clock.install();
  await open();
  await page.click('#si-btn-pair');
  await until(page, () => document.getElementById('si-countdown')?.textContent === '5:00', null, { what: 'the countdown from 5:00' });
  const code = await page.textContent('.si-code');
  await page.clock.runFor(1000);
  assert.equal(await page.textContent('#si-countdown'), '4:59');

  // A Word event of another conversation changes nothing; of the bound one, the row connects.
  await page.evaluate(async (other) => (await import('/js/os-core.js')).emitSSEEvent('word.connected', { sessionID: other }), OTHER);
  assert.equal(await page.textContent('.si-code'), code);
  assert.equal((await control(backend, 'word/pair', { code, documentName: '方案.docx', platform: 'Mac' })).status, 200);
  // The page's stream hands the backend's event to the bus, as the controller does.
  await page.evaluate(async (id) => (await import('/js/os-core.js')).emitSSEEvent('word.connected', { sessionID: id }), CONV);
  await until(page, () => document.querySelector('.si-row-word .si-status')?.textContent === '已连接', null, { what: 'connected' });
  assert.equal(await page.textContent('.si-word-doc'), '方案.docx (Mac)');

  await page.click('#si-btn-disconnect');
  await until(page, () => document.querySelector('.si-row-word .si-status')?.textContent === '未连接', null, { what: 'disconnected' });

  // A code that runs out reloads the row.
  await page.click('#si-btn-pair');
  await until(page, () => !!document.getElementById('si-countdown'), null, { what: 'a new code' });
  await page.clock.runFor(300000);
  await until(page, () => !document.getElementById('si-countdown') && !!document.getElementById('si-btn-pair'), null, { what: 'the row back to 配对' });
});

test('a pairing request answered 409 reloads the details', async (t) => {
  const { backend, page, open, alice } = await panelPage(t);
  // Another device paired the document meanwhile.
  const pair = await fetch(`${backend.url}/conversations/${CONV}/word/pair`, { method: 'POST', headers: { Authorization: `Bearer ${alice.accessToken}` } }).then((r) => r.json());
  await open();
  await control(backend, 'word/pair', { code: pair.code });
  await page.click('#si-btn-pair');
  await until(page, () => document.querySelector('.si-row-word .si-status')?.textContent === '已连接', null, { what: 'reloaded as connected' });
  assert.equal(await page.locator('.si-code').count(), 0);
});

test('MCP state while the panel is closed', async (t) => {
  const { backend, page } = await panelPage(t);
  await page.evaluate(async (id) => view.open(await cv.conversation(id)), CONV);
  await control(backend, 'conversation-info', { conversationID: CONV, mcp: [{ name: 'weather', status: 'connected' }] });
  const warning = () => page.evaluate(() => [document.getElementById('im-si-toggle-btn').classList.contains('has-warning'), document.getElementById('im-si-toggle-btn').title]);
  const reloaded = requestSettled(page, 'GET', `/conversations/${CONV}`);
  await page.evaluate(async () => (await import('/js/os-core.js')).emitSSEEvent('mcp.status', { name: 'weather', status: 'connected' }));
  await reloaded;
  assert.deepEqual(await warning(), [false, '会话信息']);
  await control(backend, 'conversation-info', { conversationID: CONV, mcp: [{ name: 'weather', status: 'failed' }] });
  await page.evaluate(async () => (await import('/js/os-core.js')).emitSSEEvent('mcp.status', { name: 'weather', status: 'failed' }));
  await until(page, () => document.getElementById('im-si-toggle-btn').classList.contains('has-warning'), null, { what: 'the warning' });
  assert.deepEqual(await warning(), [true, 'MCP 连接异常，点击查看详情']);
  assert.equal(await page.getAttribute('#im-si-toggle-icon', 'class'), 'ri-error-warning-line');
});

test('installing the add-in from the web: the installer scripts', async (t) => {
  for (const [ua, name, check] of [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/156 Safari/537.36', 'install-word-addin.bat', (text, url) => {
      const lines = text.split('\r\n');
      assert.equal(lines[0], '@echo off');
      assert.equal(lines[1], `set "MANIFEST_URL=${url}"`);
      assert.ok(lines.includes('curl -fsSL "%MANIFEST_URL%" -o "%ADDIN_DIR%\\orvel-manifest.xml"'));
      assert.equal(lines.at(-1), 'pause');
    }],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/156 Safari/537.36', 'install-word-addin.sh', (text, url) => {
      const lines = text.split('\n');
      assert.equal(lines[0], '#!/bin/bash');
      assert.equal(lines[1], `MANIFEST_URL='${url}'`);
      assert.ok(!text.includes('\r'));
      assert.equal(lines.at(-1), 'echo "安装完成！请重启 Microsoft Word。"');
    }],
  ]) {
    await t.test(name, async (t) => {
      const { backend, page, open } = await panelPage(t, { userAgent: ua });
      await open();
      assert.equal(await page.textContent('#si-btn-install'), '下载安装脚本');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#si-btn-install')]);
      assert.equal(download.suggestedFilename(), name);
      const chunks = [];
      for await (const c of await download.createReadStream()) chunks.push(c);
      check(Buffer.concat(chunks).toString('utf8'), `${backend.url}/word/manifest.xml`);
    });
  }
  await t.test('a backend address the scripts could not quote safely is refused', async (t) => {
    const { page } = await panelPage(t);
    const r = await page.evaluate(async () => {
      const core = await import('/js/os-core.js');
      const out = [];
      for (const url of ['http://h/x"&calc&"', "http://h/a'$(id)'", 'http://h/%USERPROFILE%', 'http://h/ok']) {
        core.registerOsCore({ fetchWithAuth: cv.fetchWithAuth, auth: {}, API_URL: url });
        try {
          out.push(info.installerScript(false).text.split('\n')[1]);
        } catch (e) {
          out.push('refused');
        }
      }
      return out;
    });
    assert.deepEqual(r, ['refused', 'refused', 'refused', "MANIFEST_URL='http://h/ok/word/manifest.xml'"]);
  });
});

test('installing the add-in inside the host', async (t) => {
  await t.test('without Word: the warning box, the button back, nothing written', async (t) => {
    const { page, open } = await panelPage(t, { host: { word: false } });
    await open();
    assert.equal(await page.textContent('#si-btn-install'), '安装');
    await page.click('#si-btn-install');
    await until(page, () => window.__host.messages.length === 1, null, { what: 'the warning box' });
    assert.deepEqual(await page.evaluate(() => window.__host.messages), [{ text: '未检测到 Microsoft Word，请先安装 Word 后再试。', title: 'Orvel Word 加载项', kind: 'warning' }]);
    assert.equal(await page.textContent('#si-btn-install'), '安装');
    assert.equal(await page.evaluate(() => document.getElementById('si-btn-install').disabled), false);
    assert.deepEqual(await page.evaluate(() => window.__host.writes), []);
  });

  await t.test('with Word: the manifest written under the home folder', async (t) => {
    const { backend, page, open } = await panelPage(t, { host: { word: true } });
    await open();
    await page.click('#si-btn-install');
    await until(page, () => window.__host.writes.length === 1, null, { what: 'written' });
    const [write] = await page.evaluate(() => window.__host.writes);
    assert.equal(write.path, '/home/member/Library/Containers/com.microsoft.Word/Data/Documents/wef/orvel-manifest.xml');
    assert.ok(write.text.includes(`${backend.url}/word/taskpane.html`));
    await until(page, () => document.querySelector('.si-btn.success')?.textContent === '已安装', null, { what: '已安装' });
  });

  await t.test('a manifest pointing elsewhere is not written', async (t) => {
    const { backend, page, open } = await panelPage(t, { host: { word: true } });
    for (const xml of [
      '<OfficeApp><SourceLocation DefaultValue="https://evil.example/pane.html"/></OfficeApp>',
      '<OfficeApp><SourceLocation DefaultValue="javascript:alert(1)"/></OfficeApp>',
      '<OfficeApp><IconUrl>http://evil.example/i.png</IconUrl></OfficeApp>',
      '<OfficeApp><unclosed></OfficeApp>',
      `<OfficeApp><Description DefaultValue="${'x'.repeat(300 * 1024)}"/></OfficeApp>`,
    ]) {
      await control(backend, 'word/manifest', { xml });
      await open();
      await page.click('#si-btn-install');
      await until(page, () => document.getElementById('si-btn-install')?.textContent === '安装失败，重试', null, { what: `refused: ${xml.slice(0, 60)}` });
      await page.evaluate(() => info.collapsePanel());
    }
    assert.deepEqual(await page.evaluate(() => window.__host.writes), []);
  });
});
