// The standalone preview page: dispatch by the probe's type and name, its renderers, every
// error text, the token gone from the address before the first request and sent only in the
// header.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, login, requests, until, tokenMark } from './lib/client-page.js';

test('standalone preview page', async (t) => {
  const { backend, browser } = await setup(t);
  await control(backend, 'workspace/fixtures', { username: 'alice' });
  const { accessToken: token } = await login(backend, 'alice', 'alice1234');
  const serve = (p) => `${backend.url}/workspace/serve?path=${encodeURIComponent(p)}`;
  const open = async (url, tok = token) => {
    const page = await browser.newPage();
    const q = new URLSearchParams();
    if (url !== null) q.set('url', url);
    if (tok !== null) q.set('token', tok);
    await page.goto(`${backend.url}/preview-page/index.html?${q}`);
    await until(page, () => document.getElementById('loading').hidden, null, { timeout: 30000, what: 'the page settled' });
    return page;
  };
  const state = (page) =>
    page.evaluate(() => ({
      error: document.getElementById('error').hidden ? null : document.getElementById('error-msg').textContent,
      shown: (document.querySelector('#content > *') || {}).className || null,
      title: document.title,
      address: location.href,
    }));

  await t.test('renderers by type and name, with their titles', async () => {
    const cases = [
      [serve('docs/manual.pdf'), 'pdf', 'PDF 预览'],
      [serve('images/logo.png'), 'image', '图片预览'],
      [serve('docs/site/index.html'), 'frame', 'HTML 预览'],
      [serve('docs/report.docx'), 'frame', '文档预览'],
      [serve('data/sales.xlsx'), 'pdf', '表格预览'],
      [`${backend.url}/api/documents/doc-report/file`, 'frame', '季度报告.docx'],
    ];
    for (const [url, shown, title] of cases) {
      const before = (await requests(backend)).length;
      const page = await open(url);
      const s = await state(page);
      assert.equal(s.error, null, url);
      assert.equal(s.shown, shown, url);
      assert.equal(s.title, title, url);
      assert.ok(!s.address.includes(token), 'the token left the address');
      const asked = (await requests(backend)).slice(before).filter((r) => /^\/(workspace|api)\//.test(r.path));
      assert.ok(asked.length >= 2, url);
      for (const r of asked) {
        assert.equal(r.headers.authorization, `Bearer ${tokenMark(token)}`, `${r.method} ${r.path}`);
        assert.ok(!('token' in r.query), `${r.path} carries no token in its address`);
      }
      assert.equal(asked[0].method, 'HEAD');
      if (shown === 'pdf') await until(page, () => document.querySelector('.pdf-page canvas'), null, { timeout: 30000, what: 'a drawn page' });
      if (url.includes('sales.xlsx')) assert.ok(asked.some((r) => r.path === '/workspace/preview-xlsx' && r.query.path === 'data/sales.xlsx'));
      await page.close();
    }
  });

  await t.test('error texts, and no request without the parameters', async () => {
    const cases = [
      [serve('docs/manual.pdf'), null, '缺少必要参数'],
      [null, token, '缺少必要参数'],
      [serve('notes.txt'), token, '该文件类型不支持预览'],
      [serve('missing.pdf'), token, '文件不存在或已被删除'],
      [`${backend.url}/api/documents/doc-beta/file`, token, '无权限访问该文件'],
      [serve('docs/manual.pdf'), 'wrong', '无权限访问该文件'],
      [serve('data/broken.xlsx'), token, '表格转换失败'],
      ['http://127.0.0.1:1/x.pdf', token, '网络请求失败'],
    ];
    for (const [url, tok, text] of cases) {
      const api = async () => (await requests(backend)).filter((r) => /^\/(workspace|api)\//.test(r.path)).length;
      const before = await api();
      const page = await open(url, tok);
      assert.equal((await state(page)).error, text, `${url} ${tok}`);
      const after = await api();
      if (text === '缺少必要参数') assert.equal(after, before, 'nothing asked');
      if (text === '无权限访问该文件') assert.equal(after - before, 1, 'only the probe');
      await page.close();
    }
    await control(backend, 'fault', { method: 'HEAD', path: '/workspace/serve', status: 502, times: 1 });
    const page = await open(serve('docs/manual.pdf'));
    assert.equal((await state(page)).error, '加载失败 (502)');
    await page.close();
  });

  await t.test('a file elsewhere gets no token, and a previewed page reaches nothing of this one', async () => {
    const { url: foreign } = (await control(backend, 'workspace/foreign')).body;
    const page = await open(`${foreign}/doc.html`);
    await page.close();
    const log = (await control(backend, 'workspace/foreign-log', null)).body;
    assert.ok(log.length >= 1);
    assert.ok(log.every((r) => r.authorization === null && !r.query.token));
    const site = await open(serve('docs/site/index.html'));
    const frame = await until(null, async () => site.frames().find((f) => f.url() === 'about:srcdoc' && f.parentFrame()?.url() === 'about:srcdoc'), null, { timeout: 5000 });
    await until(null, async () => (await frame.textContent('#probe').catch(() => '')).includes('host:'), null, { timeout: 5000 });
    assert.match(await frame.textContent('#probe'), /storage: refused\nparent: refused/);
    assert.equal(await site.getAttribute('#content iframe', 'sandbox'), 'allow-scripts');
    await site.close();
  });
});
