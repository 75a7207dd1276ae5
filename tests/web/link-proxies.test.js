// Clicks on the file links of messages: workspace links and source links open in the preview
// with the token added at click time (only ever for the backend), other links stay links, and
// inside the desktop host a file the preview cannot show is saved through the save dialog.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, login, openBlank, until, frames } from './lib/client-page.js';
import { saveDialogHostScript } from './fixtures/save-dialog-host.js';

// A signed-in page with the registry, the preview script and both proxies; FilePreview.open
// is recorded (and, when `real`, also run).
async function proxyPage(page, backend, { host = false } = {}) {
  if (host) await page.addInitScript(saveDialogHostScript());
  const tokens = await login(backend, 'alice', 'alice1234');
  await openBlank(page, backend, '<div class="markdown-body" id="md"></div><script src="/js/file-preview.js"></script>');
  await page.evaluate(async ([access, refresh]) => {
    localStorage.setItem('orvel_access_token', access);
    localStorage.setItem('orvel_refresh_token', refresh);
    const { auth, fetchWithAuth, API_URL } = await import('/js/auth.js');
    const { registerOsCore } = await import('/js/os-core.js');
    registerOsCore({ auth, fetchWithAuth, API_URL });
    window.FilePreview.injectFetch(fetchWithAuth);
    if (window.__HOST__) await import('/js/host-download.js');
    const { setupWorkspaceLinksProxy, setupFilePreviewProxy } = await import('/js/link-proxies.js');
    setupWorkspaceLinksProxy();
    setupFilePreviewProxy();
    window.__opened = [];
    const open = window.FilePreview.open;
    window.__realOpen = false;
    window.FilePreview.open = (u, n) => {
      window.__opened.push([u, n]);
      if (window.__realOpen) return open(u, n);
    };
    window.__alerts = [];
    window.alert = (m) => window.__alerts.push(String(m));
    // Whatever the proxies leave to the browser is stopped here, after them, and noted.
    window.__followed = [];
    window.addEventListener('click', (e) => {
      const a = e.target.closest('a');
      if (!a) return;
      window.__followed.push([a.id, !e.defaultPrevented]);
      e.preventDefault();
    });
  }, [tokens.accessToken, tokens.refreshToken]);
  return tokens.accessToken;
}

async function click(page, id, attrs, { className = '', text = 'link' } = {}) {
  await page.evaluate(({ id, attrs, className, text }) => {
    const a = document.createElement('a');
    a.id = id;
    if (className) a.className = className;
    for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
    const inner = document.createElement('span');
    inner.textContent = text;
    a.appendChild(inner);
    document.getElementById('md').appendChild(a);
  }, { id, attrs, className, text });
  await page.click(`#${id} span`);
}

test('link proxies', async (t) => {
  const { backend, browser } = await setup(t);
  await browser.context.grantPermissions(['local-network-access']);
  await control(backend, 'workspace/fixtures', { username: 'alice' });
  const { url: foreign } = (await control(backend, 'workspace/foreign')).body;

  await t.test('in a browser page: which links open in the preview, at which address, under which name', async () => {
    const page = await browser.newPage();
    const token = await proxyPage(page, backend);
    const tok = encodeURIComponent(token);
    const b = backend.url;
    const cases = [
      ['ws1', { 'data-workspace-href': '/workspace/serve?path=docs%2Freport.docx&download=1' }, '', [`${b}/workspace/serve?path=docs%2Freport.docx&token=${tok}`, 'report.docx']],
      ['ws2', { 'data-workspace-href': '/workspace/files/docs/a.txt', 'data-label': '标签' }, '', [`${b}/workspace/files/docs/a.txt?token=${tok}`, '标签']],
      ['ws3', { 'data-workspace-href': '/workspace/files/docs/%E5%91%A8.md' }, '', [`${b}/workspace/files/docs/%E5%91%A8.md?token=${tok}`, '周.md']],
      ['ws4', { 'data-workspace-href': '/workspace/serve?path=a%25b.txt' }, '', [`${b}/workspace/serve?path=a%25b.txt&token=${tok}`, 'a%b.txt']],
      ['ws5', { 'data-workspace-href': `${foreign}/x?path=y.pdf` }, '', [`${foreign}/x?path=y.pdf`, 'y.pdf']],
      ['src1', { href: '/workspace/serve?path=docs%2Fmanual.pdf' }, 'file-source-link', [`${b}/workspace/serve?path=docs%2Fmanual.pdf&token=${tok}`, 'manual.pdf']],
      ['src2', { href: `${foreign}/r.pdf` }, 'file-source-link', [`${foreign}/r.pdf`, 'r.pdf']],
      ['src3', { href: `${b}/workspace/serve?path=x.md` }, '', [`${b}/workspace/serve?path=x.md`, 'x.md']],
      ['md1', { href: '#top' }, '', null],
      ['md2', { href: `${foreign}/page`, target: '_blank' }, '', null],
      ['md3', { href: 'https://example.invalid/docs' }, '', null],
    ];
    for (const [id, attrs, className, want] of cases) {
      await page.evaluate(() => {
        window.__opened = [];
        window.__followed = [];
      });
      await click(page, id, attrs, { className });
      const [opened, followed] = await page.evaluate(() => [window.__opened, window.__followed]);
      if (want) {
        assert.deepEqual(opened, [want], id);
        assert.deepEqual(followed, [[id, false]], `${id}: the browser does not follow it`);
      } else {
        assert.deepEqual(opened, [], id);
        assert.deepEqual(followed, [[id, true]], `${id} stays a link`);
      }
    }
    // The foreign origin saw none of it; a real preview of a foreign file asks it without a token.
    await page.evaluate(() => {
      window.__realOpen = true;
    });
    await click(page, 'src4', { href: `${foreign}/real.pdf` }, { className: 'file-source-link' });
    await until(page, () => document.querySelector('#fp-body .fp-no-preview-msg'), null, { timeout: 10000, what: 'the preview' });
    const log = (await control(backend, 'workspace/foreign-log', null)).body;
    assert.ok(log.some((r) => r.path === '/real.pdf'));
    assert.ok(log.every((r) => r.authorization === null && !r.query.token), JSON.stringify(log));
    assert.deepEqual(await page.evaluate(() => window.__alerts), []);
    await page.close();
  });

  await t.test('inside the desktop host: a file the preview cannot show is saved through the dialog', async () => {
    const page = await browser.newPage();
    await proxyPage(page, backend, { host: true });
    await page.evaluate(() => window.__saveAnswers.push('/home/alice/Downloads/archive.zip'));
    await click(page, 'ws-zip', { 'data-workspace-href': '/workspace/serve?path=archive.zip&download=1' });
    await until(page, () => window.__hostLog.some((c) => c[0] === 'fs.writeFile'), null, { timeout: 5000, what: 'the write' });
    const calls = await page.evaluate(() => window.__hostLog.filter((c) => c[0] !== 'fs.mkdir').map((c) => [c[0], c[1] && (c[1].defaultPath || c[1])]));
    assert.deepEqual(calls, [['dialog.save', 'archive.zip'], ['fs.writeFile', '/home/alice/Downloads/archive.zip']]);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    // A previewable one opens in the preview; an attachment is saved as well.
    await click(page, 'ws-pdf', { 'data-workspace-href': '/workspace/serve?path=docs%2Fmanual.pdf&download=1' });
    assert.equal((await page.evaluate(() => window.__opened))[0][1], 'manual.pdf');
    await page.evaluate(() => window.__saveAnswers.push(null));
    await click(page, 'att', { href: '/workspace/serve?path=README', download: 'README' }, { className: 'attachment-downloadable' });
    await until(page, () => window.__hostLog.filter((c) => c[0] === 'dialog.save').length === 2, null, { timeout: 5000, what: 'the second dialog' });
    await frames(page);
    assert.deepEqual(await page.evaluate(() => window.__alerts), []);
    await page.close();
  });
});
