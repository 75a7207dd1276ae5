// Downloads inside the desktop host, in Chromium over a stand-in for the host's save dialog and
// file writes: which clicks are taken, the file name and the URL a link gives, where the access
// token goes, the order (the dialog only after the whole file), and every failure's alert.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup } from './lib/harness.js';
import { openBlank, login, requests, until, tokenMark } from './lib/client-page.js';
import { saveDialogHostScript } from './fixtures/save-dialog-host.js';

const FRONTEND = fileURLToPath(new URL('../../frontend/src/', import.meta.url));
const fileBytes = (rel) => [...fs.readFileSync(path.join(FRONTEND, rel))];

// Another origin: a small file, and one whose body breaks off after the first kilobyte. It is
// on loopback too, which Chromium lets a page reach from another origin only when allowed.
async function otherOrigin(t, browser) {
  await browser.context.grantPermissions(['local-network-access']);
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ path: req.url, authorization: req.headers.authorization || null, cookie: req.headers.cookie || null });
    const cors = { 'Access-Control-Allow-Origin': '*' };
    if (req.url === '/file.bin') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream' });
      res.end(Buffer.from([7, 8, 9]));
    } else if (req.url === '/cut.bin') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Content-Length': '100000' });
      res.write(Buffer.alloc(1024, 1), () => res.socket.destroy());
    } else {
      res.writeHead(404, cors);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

// A signed-in page with the registry, the download module and recorders for alerts and for
// the page's own click handlers.
async function downloadPage(page, backend, { host = true } = {}) {
  if (host) await page.addInitScript(saveDialogHostScript());
  const tokens = await login(backend, 'alice', 'alice1234');
  await openBlank(page, backend);
  await page.evaluate(async ([access, refresh]) => {
    localStorage.setItem('orvel_access_token', access);
    localStorage.setItem('orvel_refresh_token', refresh);
    const { auth, fetchWithAuth, API_URL } = await import('/js/auth.js');
    const { registerOsCore } = await import('/js/os-core.js');
    registerOsCore({ auth, fetchWithAuth, API_URL });
    await import('/js/host-download.js');
    window.__alerts = [];
    window.alert = (m) => window.__alerts.push(m);
    window.__pageSaw = [];
    // The page's own handler, as the conversation controller's preview proxy would have one.
    document.addEventListener('click', (e) => {
      const a = e.target.closest('a');
      window.__pageSaw.push(a ? a.id : null);
      e.preventDefault();
    });
  }, [tokens.accessToken, tokens.refreshToken]);
  return tokens.accessToken;
}

// Adds a link (with a child element to click on, as icons in links are) and clicks it.
async function clickLink(page, id, attrs, { className = '', programmatic = false } = {}) {
  await page.evaluate(({ id, attrs, className }) => {
    const a = document.createElement('a');
    a.id = id;
    if (className) a.className = className;
    for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
    const icon = document.createElement('span');
    icon.textContent = '下载';
    a.appendChild(icon);
    a.addEventListener('click', () => window.__pageSaw.push(`${id}:own`));
    document.body.appendChild(a);
  }, { id, attrs, className });
  if (programmatic) await page.evaluate((id) => document.getElementById(id).click(), id);
  else await page.click(`#${id} span`);
}

const hostLog = (page) => page.evaluate(() => window.__hostLog);

test('a download link is fetched, then saved where the member chooses', async (t) => {
  const { backend, browser, page } = await setup(t);
  const other = await otherOrigin(t, browser);
  const token = await downloadPage(page, backend);
  const CASES = [
    { name: 'a named link of the backend', attrs: { download: 'report.txt', href: '/js/platform.js' }, file: 'report.txt', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'no name: the link\'s last segment', attrs: { download: '', href: '/js/platform.js' }, file: 'platform.js', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'no name and a link ending in "/": the default name', attrs: { download: '', href: '/' }, file: 'download', from: '/', bytes: fileBytes('index.html') },
    { name: 'an absolute link of the backend', attrs: { download: 'p.js', href: `${backend.url}/js/platform.js` }, file: 'p.js', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'a link clicked by script', attrs: { download: 's.js', href: '/js/platform.js' }, programmatic: true, file: 's.js', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'another origin is fetched without the token', attrs: { download: 'f.bin', href: `${other.url}/file.bin` }, file: 'f.bin', other: '/file.bin', bytes: [7, 8, 9] },
    // The suggested name cannot aim the dialog at another folder.
    { name: 'a name with parent folders', attrs: { download: '../../.bashrc', href: '/js/platform.js' }, file: '.bashrc', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'a Windows path as the name', attrs: { download: 'C:\\Users\\me\\run.exe', href: '/js/platform.js' }, file: 'run.exe', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'an absolute path as the name', attrs: { download: '/etc/passwd', href: '/js/platform.js' }, file: 'passwd', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
    { name: 'a name that is only ".."', attrs: { download: '..', href: '/js/platform.js' }, file: 'platform.js', from: '/js/platform.js', bytes: fileBytes('js/platform.js') },
  ];
  for (const [i, c] of CASES.entries()) {
    await t.test(c.name, async () => {
      const target = `/home/alice/Downloads/case-${i}/${c.file}`;
      const start = (await hostLog(page)).length;
      const before = c.from ? (await requests(backend, c.from)).length : other.seen.length;
      await page.evaluate((p) => window.__saveAnswers.push(p), target);
      await clickLink(page, `ok-${i}`, c.attrs, { programmatic: c.programmatic });
      await until(page, (p) => window.__alerts.length || window.__hostLog.some((e) => e[0] === 'fs.writeFile' && e[1] === p), target, { what: 'the file written', timeout: 10000 });
      assert.deepEqual(await page.evaluate(() => window.__alerts), []);
      const log = (await hostLog(page)).slice(start);
      assert.deepEqual(log, [
        ['dialog.save', { defaultPath: c.file }],
        ['fs.mkdir', path.posix.dirname(target), { recursive: true }],
        ['fs.writeFile', target, c.bytes],
      ]);
      if (c.from) {
        const got = (await requests(backend, c.from)).slice(before);
        assert.deepEqual(got.map((r) => r.headers.authorization), [`Bearer ${tokenMark(token)}`]);
      } else {
        assert.deepEqual(other.seen.slice(before), [{ path: c.other, authorization: null, cookie: null }]);
      }
      // The page's own handlers never saw the click.
      assert.deepEqual(await page.evaluate(() => window.__pageSaw.splice(0)), []);
    });
  }
});

test('failures end in one alert, and nothing is written', async (t) => {
  const { backend, browser, page } = await setup(t);
  const other = await otherOrigin(t, browser);
  await downloadPage(page, backend);
  const CASES = [
    { name: 'the server answers 404: no dialog', attrs: { download: 'x.txt', href: '/workspace/missing.txt' }, alert: '下载失败：下载失败: 404', dialog: false },
    { name: 'the body breaks off: no dialog', attrs: { download: 'cut.bin', href: `${other.url}/cut.bin` }, alert: /^下载失败：.+/, dialog: false },
    { name: 'the write fails', attrs: { download: 'big.bin', href: `${other.url}/file.bin` }, answer: '/home/alice/full/big.bin', alert: '下载失败：disk full', dialog: true },
    { name: 'the host refuses the path', attrs: { download: 'r.bin', href: `${other.url}/file.bin` }, answer: '/refused/r.bin', alert: '下载失败：forbidden path: /refused/r.bin', dialog: true },
  ];
  for (const [i, c] of CASES.entries()) {
    await t.test(c.name, async () => {
      await page.evaluate((a) => {
        window.__hostLog.length = 0;
        window.__alerts.length = 0;
        if (a) window.__saveAnswers.push(a);
      }, c.answer || null);
      await clickLink(page, `fail-${i}`, c.attrs);
      await until(page, () => window.__alerts.length > 0, null, { what: 'the alert', timeout: 10000 });
      const alerts = await page.evaluate(() => window.__alerts);
      assert.equal(alerts.length, 1);
      if (c.alert instanceof RegExp) assert.match(alerts[0], c.alert);
      else assert.equal(alerts[0], c.alert);
      const log = await hostLog(page);
      assert.equal(log.some((e) => e[0] === 'dialog.save'), c.dialog);
      if (!c.dialog) assert.deepEqual(log, []);
    });
  }

  await t.test('a cancelled dialog writes nothing and says nothing', async () => {
    await page.evaluate(() => {
      window.__hostLog.length = 0;
      window.__alerts.length = 0;
      window.__saveAnswers.push(null);
    });
    await clickLink(page, 'cancel', { download: 'c.bin', href: `${other.url}/file.bin` });
    await until(page, () => window.__hostLog.some((e) => e[0] === 'dialog.save'), null, { what: 'the dialog' });
    // What follows the dialog's answer runs in promise jobs: a task later it has all run.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await hostLog(page), [['dialog.save', { defaultPath: 'c.bin' }]]);
    assert.deepEqual(await page.evaluate(() => window.__alerts), []);
  });
});

test('clicks that are not taken: attachment links, plain links, and any link outside the host', async (t) => {
  const { backend, browser, page } = await setup(t);
  await downloadPage(page, backend);
  await clickLink(page, 'attachment', { download: 'a.png', href: '/js/platform.js' }, { className: 'attachment-downloadable' });
  await clickLink(page, 'plain', { href: '/js/platform.js' });
  assert.deepEqual(await page.evaluate(() => window.__pageSaw), ['attachment:own', 'attachment', 'plain:own', 'plain']);
  assert.deepEqual(await hostLog(page), []);

  const web = await browser.newPage();
  await downloadPage(web, backend, { host: false });
  await clickLink(web, 'web', { download: 'w.js', href: '/js/platform.js' });
  assert.deepEqual(await web.evaluate(() => window.__pageSaw), ['web:own', 'web']);
  assert.deepEqual(await web.evaluate(() => window.__alerts), []);
});
