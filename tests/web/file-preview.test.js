// The file preview on the real page against the stand-in's real files: what each kind of file
// becomes and what it asks of the backend, the failure texts, hostile HTML and DOCX that must
// reach nothing of the page or the sign-in, spreadsheets through the conversion, downloads,
// and a page where the preview was never given its fetch.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, requests, until, frames, openBlank } from './lib/client-page.js';
import { openWorkspace, row, showsFolder } from './lib/workspace-page.js';
import { makePng } from '../../backend/seed/conversations.js';

// Opens `path` of alice's workspace (or a full URL) in the preview, as the explorer does.
async function preview(page, backend, target, name, { shared = false } = {}) {
  await page.evaluate(
    ([base, t, n, sh]) => {
      const token = localStorage.getItem('orvel_access_token');
      const url = t.startsWith('/') || t.startsWith('http') ? t : `${base}${sh ? '/workspace/shared' : '/workspace'}/serve?path=${encodeURIComponent(t)}&token=${encodeURIComponent(token)}`;
      window.FilePreview.open(url, n);
    },
    [backend.url, target, name || target.split('/').pop(), shared],
  );
}

const bodyState = (page) =>
  page.evaluate(() => {
    const body = document.getElementById('fp-body');
    const first = body.firstElementChild;
    return {
      kind: first ? first.className : '',
      text: (body.querySelector('.fp-no-preview-msg') || {}).textContent || null,
      loading: !!body.querySelector('.fp-loading'),
    };
  });

async function settled(page) {
  return until(page, () => !document.querySelector('#fp-body .fp-loading') && document.querySelector('#fp-body').firstElementChild, null, { timeout: 30000, what: 'the preview' });
}

// The previewed document's frame: a frame of its own text inside the contained outer one.
function documentFrame(page) {
  return until(null, async () => page.frames().find((f) => f.url() === 'about:srcdoc' && f.parentFrame()?.url() === 'about:srcdoc'), null, { timeout: 5000, what: "the document's frame" });
}

// Opens `path` from the explorer as a member does: from the root, a click on each folder, then
// a double click on the file.
async function openInExplorer(page, path) {
  await page.click('#file-explorer .file-breadcrumb-segment[data-path="."]');
  await showsFolder(page, '.');
  const parts = path.split('/');
  for (let i = 1; i < parts.length; i++) {
    const folder = parts.slice(0, i).join('/');
    await page.click(row(folder));
    await showsFolder(page, folder);
  }
  await page.dblclick(row(path));
}

// Starts watching what the preview's body shows at each frame from the next double click on,
// until the file is drawn: the loading sign, the drawn file, or something else in between (a
// PDF page with no ink yet, a frame whose document has not loaded, an empty body). Read the
// list of what was seen, each once in a row, from window.__seen.
function watchPreview(page) {
  return page.evaluate(() => {
    const seen = (window.__seen = []);
    const loaded = new WeakSet();
    const frames = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.tagName === 'IFRAME') n.addEventListener('load', () => loaded.add(n), { once: true });
      }
    });
    frames.observe(document.body, { childList: true, subtree: true });
    const inked = (canvas) => {
      if (!canvas || !canvas.width) return false;
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 128 && data[i] + data[i + 1] + data[i + 2] < 600) return true;
      return false;
    };
    const look = () => {
      const body = document.getElementById('fp-body');
      if (!body || document.querySelector('.fp-overlay').style.display === 'none') return 'nothing';
      if (body.querySelector('.fp-loading')) return 'loading';
      const shown = body.firstElementChild;
      if (!shown) return 'an empty body';
      if (shown.matches('.fp-pdf')) return inked(shown.querySelector('canvas')) ? 'drawn' : 'a blank page';
      if (shown.matches('.fp-iframe')) return loaded.has(shown) ? 'drawn' : 'a frame still loading';
      if (shown.matches('.fp-image')) return shown.complete && shown.naturalWidth ? 'drawn' : 'an image still loading';
      return 'drawn';
    };
    let started = false;
    document.addEventListener('dblclick', () => (started = true), { capture: true, once: true });
    const tick = () => {
      if (started) {
        const now = look();
        if (seen[seen.length - 1] !== now) seen.push(now);
        if (now === 'drawn') return frames.disconnect();
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// Closes the preview and resolves once its fade has ended and its content is gone.
async function closePreview(page) {
  await page.evaluate(() => window.FilePreview.close());
  await until(page, () => document.querySelector('.fp-overlay')?.style.display === 'none' && !document.querySelector('#fp-body')?.firstElementChild, null, { what: 'the preview closed' });
}

test('file preview', async (t) => {
  const { backend, browser } = await setup(t);
  let page;
  t.before(async () => {
    ({ page } = await openWorkspace(browser, backend));
  });

  await t.test('each kind of file: what is shown and what is asked', async () => {
    const cases = [
      // [path, name, shown (class of the body's first element), request check]
      ['docs/manual.pdf', null, 'fp-pdf', { path: '/workspace/serve', range: undefined }],
      ['images/logo.png', null, 'fp-image', null],
      ['images/evil.svg', null, 'fp-image', null],
      ['README', null, 'fp-markdown markdown-body', { path: '/workspace/serve', range: 'bytes=0-0' }],
      ['notes.txt', null, 'fp-text', null],
      ['data/table.csv', null, 'fp-text', null],
      ['docs/说明.md', null, 'fp-markdown markdown-body', null],
      ['docs/site/index.html', null, 'fp-iframe', null],
      ['docs/report.docx', null, 'fp-iframe', null],
      ['data/sales.xlsx', null, 'fp-pdf', { path: '/workspace/preview-xlsx', query: { path: 'data/sales.xlsx' }, bearer: true }],
      // A spreadsheet of the shared space goes to the one conversion route with its path, which
      // the stand-in reads in the member's own workspace, where this file is not.
      ['team/budget.xlsx', null, 'fp-no-preview', { path: '/workspace/preview-xlsx', query: { path: 'team/budget.xlsx' }, bearer: true }, true],
    ];
    for (const [target, name, kind, asked, shared] of cases) {
      await control(backend, 'requests-clear').catch(() => {});
      const before = (await requests(backend)).length;
      await preview(page, backend, target, name, { shared });
      await settled(page);
      const state = await bodyState(page);
      assert.equal(state.kind, kind, `${target}: ${JSON.stringify(state)}`);
      if (kind === 'fp-pdf') await until(page, () => document.querySelector('#fp-body .fp-pdf-page canvas'), null, { timeout: 30000, what: `${target} drawn` });
      if (asked) {
        const log = (await requests(backend)).slice(before).filter((r) => r.path === asked.path);
        assert.ok(log.length >= 1, `${target} asked ${asked.path}`);
        if ('range' in asked) assert.equal(log[0].headers.range, asked.range, `${target} range`);
        if (asked.query) for (const [k, v] of Object.entries(asked.query)) assert.equal(log[0].query[k], v);
        if (asked.bearer) assert.match(log[0].headers.authorization || '', /^Bearer /);
      }
      await closePreview(page);
    }
    // A markup line of a text file stays text.
    await preview(page, backend, 'notes.txt');
    await settled(page);
    assert.match(await page.textContent('#fp-body .fp-text'), /<img src=x onerror="window.__pwned=1">/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await closePreview(page);
  });

  await t.test('PDF pages are drawn as they scroll into view', async () => {
    await preview(page, backend, 'docs/manual.pdf');
    await until(page, () => document.querySelectorAll('#fp-body .fp-pdf-page').length === 30 && document.querySelector('#fp-body .fp-pdf-page canvas'), null, { timeout: 30000 });
    const drawn = () => page.evaluate(() => [...document.querySelectorAll('#fp-body .fp-pdf-page')].filter((p) => p.querySelector('canvas')).length);
    assert.ok((await drawn()) < 10, `only the first pages at first (${await drawn()})`);
    await page.evaluate(() => {
      const b = document.getElementById('fp-body');
      b.scrollTop = b.scrollHeight;
    });
    await until(page, () => document.querySelector('#fp-body .fp-pdf-page[data-page="30"] canvas'), null, { timeout: 20000, what: 'the last page' });
    // The one web link of the first page is a link; the download bar hides while scrolling.
    assert.equal(await page.evaluate(() => document.querySelector('#fp-download-bar').classList.contains('fp-hidden')), true);
    await page.evaluate(() => document.getElementById('fp-body').scrollTo(0, 0));
    await until(page, () => document.querySelector('#fp-body .fp-pdf-link'), null, { timeout: 20000, what: 'the link' });
    assert.equal(await page.getAttribute('#fp-body .fp-pdf-link', 'href'), 'https://example.com/help');
    await closePreview(page);
  });

  await t.test('a closed PDF leaves no drawn page and no worker behind', async () => {
    // Each case ends the preview another way: closed, or replaced by the next file.
    const cases = [
      ['closed', () => closePreview(page)],
      ['replaced', async () => {
        await preview(page, backend, 'notes.txt');
        await settled(page);
        await closePreview(page);
      }],
    ];
    for (const [how, end] of cases) {
      await preview(page, backend, 'docs/manual.pdf');
      await until(page, () => document.querySelector('#fp-body .fp-pdf-page canvas'), null, { timeout: 30000, what: `${how}: a drawn page` });
      await until(null, async () => page.workers().length > 0, null, { what: `${how}: the PDF worker` });
      await page.evaluate(() => (window.__drawn = [...document.querySelectorAll('#fp-body canvas')]));
      await end();
      const left = await page.evaluate(() => window.__drawn.filter((c) => c.width || c.height).length);
      assert.equal(left, 0, `${how}: drawn pages keeping their pixels`);
      await until(null, async () => page.workers().length === 0, null, { what: `${how}: the PDF worker ended` });
    }
  });

  await t.test('failure texts', async () => {
    const cases = [
      ['report.pdf', null, '该文件为 Office 格式，不支持在线预览'],
      ['archive.zip', null, '该文件类型不支持在线预览'],
      ['missing.pdf', null, '文件不存在或已被删除'],
      ['/api/documents/doc-beta/file', 'doc', '无权限访问该文件'],
      ['/api/documents/nope/file', 'doc', '文件不存在或已被删除'],
      ['/plugin/notes/api/documents/doc-beta/file', 'doc', '无权限访问该文件'],
      ['data/broken.xlsx', null, '文件渲染失败，请稍后重试'],
      ['missing.png', null, '图片加载失败'],
      ['missing.txt', null, '内容加载失败'],
      ['missing.html', null, '文件加载失败或不存在'],
      ['missing.docx', null, '文档加载失败'],
    ];
    for (const [target, name, text] of cases) {
      const full = target.startsWith('/') ? backend.url + target : target;
      await preview(page, backend, full, name);
      await until(page, () => document.querySelector('#fp-body .fp-no-preview-msg'), null, { timeout: 20000, what: target });
      assert.equal((await bodyState(page)).text, text, target);
      await closePreview(page);
    }
    await control(backend, 'fault', { method: 'HEAD', path: '/api/documents/doc-report/file', status: 503, times: 1 });
    await preview(page, backend, backend.url + '/api/documents/doc-report/file', 'doc');
    await until(page, () => document.querySelector('#fp-body .fp-no-preview-msg'), null, { timeout: 20000 });
    assert.equal((await bodyState(page)).text, '加载失败 (503)');
    await closePreview(page);
    await control(backend, 'workspace/drop', { paths: ['/api/documents/doc-report/file'] });
    await preview(page, backend, backend.url + '/api/documents/doc-report/file', 'doc');
    await until(page, () => document.querySelector('#fp-body .fp-no-preview-msg'), null, { timeout: 20000 });
    assert.equal((await bodyState(page)).text, '网络请求失败');
    await control(backend, 'workspace/drop', { paths: [] });
    await closePreview(page);
  });

  await t.test('a document link without a type but with a name is shown by that name', async () => {
    await preview(page, backend, backend.url + '/plugin/notes/api/documents/doc-report/file', 'file');
    await settled(page);
    assert.deepEqual(await bodyState(page), { kind: 'fp-iframe', text: null, loading: false });
    assert.equal(await page.textContent('#fp-filename-txt'), '季度报告.docx');
    await closePreview(page);
  });

  await t.test('hostile HTML: no token in the frame, nothing reaches the page, foreign scroll messages ignored, all gone at close', async () => {
    await page.evaluate(() => localStorage.removeItem('pwned'));
    await preview(page, backend, 'docs/site/index.html');
    await settled(page);
    const frame = await documentFrame(page);
    await until(null, async () => (await frame.textContent('#probe').catch(() => '')).includes('host:'), null, { timeout: 5000, what: 'the probe' });
    const source = await frame.evaluate(() => document.documentElement.outerHTML);
    const token = await page.evaluate(() => localStorage.getItem('orvel_access_token'));
    assert.ok(!source.includes(token), 'no token in the document');
    const probe = await frame.textContent('#probe');
    assert.match(probe, /storage: refused/);
    assert.match(probe, /parent: refused/);
    assert.match(probe, /host: absent/);
    // The relative image came in as data; links in the page go nowhere; the others stay.
    const refs = await frame.evaluate(() => ({
      pic: document.getElementById('pic').getAttribute('src').slice(0, 15),
      abs: document.getElementById('abs').getAttribute('src'),
      anchor: document.getElementById('anchor').getAttribute('href'),
      rooted: document.getElementById('rooted').getAttribute('href'),
      rel: document.getElementById('rel').getAttribute('href'),
      styled: getComputedStyle(document.body).backgroundColor,
    }));
    assert.deepEqual(refs, { pic: 'data:image/png;', abs: 'https://example.com/x.png', anchor: '#top', rooted: '/elsewhere', rel: null, styled: 'rgb(253, 246, 227)' });
    assert.equal(await page.evaluate(() => [window.__pwned, localStorage.getItem('pwned'), document.title.includes('pwned')].join()), ',,false');
    // A scroll message from another frame moves nothing.
    await page.evaluate(() => {
      document.getElementById('fp-download-bar').classList.remove('fp-hidden');
      window.__scrollMessages = 0;
      addEventListener('message', (e) => {
        if (e.data === 'fp-scroll') window.__scrollMessages += 1;
      });
      const other = document.createElement('iframe');
      other.id = 'other-frame';
      other.srcdoc = '<script>parent.postMessage("fp-scroll", "*")<\/script>';
      document.body.appendChild(other);
    });
    // The preview's own listener came first and has had the message.
    await until(page, () => window.__scrollMessages > 0, null, { what: 'the other frame\'s message' });
    await frames(page);
    assert.equal(await page.evaluate(() => document.getElementById('fp-download-bar').classList.contains('fp-hidden')), false);
    // The document's own scroll message, passed on by the frame that holds it, does.
    await frame.evaluate(() => parent.postMessage('fp-scroll', '*'));
    await until(page, () => document.getElementById('fp-download-bar').classList.contains('fp-hidden'), null, { what: "the document's scroll message" });
    await closePreview(page);
    assert.equal(await page.evaluate(() => document.getElementById('fp-body').childElementCount), 0);
    await page.evaluate(() => document.getElementById('other-frame').remove());
  });

  await t.test('hostile DOCX: rendered without scripts, handlers or script links, in a sandboxed frame', async () => {
    await preview(page, backend, 'docs/report.docx');
    await settled(page);
    const frame = await documentFrame(page);
    await until(null, async () => (await frame.evaluate(() => document.body.textContent).catch(() => '')).includes('季度报告'), null, { timeout: 20000, what: 'the document' });
    const facts = await frame.evaluate(() => ({
      links: [...document.querySelectorAll('a')].map((a) => a.getAttribute('href')),
      scripts: document.querySelectorAll('script').length,
      handlers: [...document.querySelectorAll('*')].some((n) => [...n.attributes].some((a) => a.name.startsWith('on'))),
      html: document.documentElement.outerHTML,
    }));
    assert.ok(!facts.links.some((h) => h && /^javascript:/i.test(h)), facts.links.join());
    assert.ok(facts.links.includes('https://example.com/'));
    assert.equal(facts.scripts, 1, 'only the scroll bridge');
    assert.equal(facts.handlers, false);
    assert.ok(!facts.html.includes('token='));
    assert.equal(await page.getAttribute('#fp-body iframe', 'sandbox'), 'allow-scripts');
    await frame.evaluate(() => document.querySelector('a') && document.querySelector('a').click()).catch(() => {});
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await closePreview(page);
  });

  await t.test('an attachment spreadsheet is converted by session and part', async () => {
    const before = (await requests(backend)).length;
    await preview(page, backend, `${backend.url}/conversations/ses_x/attachment/prt_y`, 'sheet.xlsx');
    await until(page, () => document.querySelector('#fp-body .fp-no-preview-msg, #fp-body .fp-pdf'), null, { timeout: 20000 });
    const asked = (await requests(backend)).slice(before).filter((r) => r.path === '/workspace/preview-xlsx');
    assert.deepEqual(asked.map((r) => r.query), [{ session: 'ses_x', part: 'prt_y' }]);
    await closePreview(page);
  });

  await t.test('download=1 is left out of the preview and put back by the download button', async () => {
    const before = (await requests(backend)).length;
    const token = await page.evaluate(() => localStorage.getItem('orvel_access_token'));
    await preview(page, backend, `${backend.url}/workspace/serve?path=docs%2Fmanual.pdf&download=1&token=${token}`, 'manual.pdf');
    await settled(page);
    const served = (await requests(backend)).slice(before).filter((r) => r.path === '/workspace/serve');
    assert.ok(served.length && served.every((r) => !('download' in r.query)));
    await page.evaluate(() => {
      window.__clicked = [];
      document.addEventListener('click', (e) => {
        const a = e.target.closest && e.target.closest('a[download]');
        if (a) {
          e.preventDefault();
          window.__clicked.push([a.getAttribute('href'), a.getAttribute('download')]);
        }
      }, { capture: true });
    });
    await page.click('#fp-download-btn');
    const [[href, name]] = await page.evaluate(() => window.__clicked);
    assert.equal(new URL(href).searchParams.get('download'), '1');
    assert.equal(name, 'manual.pdf');
    // The new-window button opens the standalone page with the file and the token.
    const popup = page.waitForEvent('popup');
    await page.click('#fp-newwin-btn');
    const opened = new URL((await popup).url());
    assert.equal(opened.pathname, '/preview-page/index.html');
    await closePreview(page);
  });

  await t.test('without the injected fetch a renderer says so instead of loading forever', async () => {
    const bare = await browser.newPage();
    await openBlank(bare, backend, '<script src="/js/file-preview.js"></script>');
    await bare.evaluate(() => window.FilePreview.open('/workspace/serve?path=notes.txt', 'notes.txt'));
    await until(bare, () => document.querySelector('#fp-body .fp-no-preview-msg'), null, { timeout: 5000 });
    assert.equal(await bare.textContent('#fp-body .fp-no-preview-msg'), '加载失败');
    const errors = await bare.evaluate(() => {
      const out = [];
      for (const [fn, arg] of [['injectFetch', 1], ['injectAuth', 'x']]) {
        try {
          window.FilePreview[fn](arg);
        } catch (e) {
          out.push(e.message);
        }
      }
      return out;
    });
    assert.deepEqual(errors, ['[FilePreview] injectFetch 参数必须是函数', '[FilePreview] injectAuth 参数必须是函数']);
    assert.deepEqual(await bare.evaluate(() => ['a.PDF', 'file', '.env', 'x.docx', 'y.pptx'].map((n) => window.FilePreview.canPreview(n))), [true, false, false, true, false]);
    await bare.close();
  });

});

// A page of its own: the previews above leave windows and frames behind.
test('the preview as a member sees it', async (t) => {
  const { backend, browser } = await setup(t);
  let page;
  t.before(async () => {
    ({ page } = await openWorkspace(browser, backend));
  });

  await t.test('opened from the explorer, a file shows the loading sign at once and stays on it until the file is drawn', async () => {
    // [file, the request its content comes by]: held back a while, so that the page draws
    // frames while it waits.
    const cases = [
      ['data/sales.xlsx', '/workspace/preview-xlsx'],
      ['docs/report.docx', '/workspace/serve'],
      ['docs/manual.pdf', '/workspace/serve'],
      ['docs/site/index.html', '/workspace/serve'],
      ['images/logo.png', '/workspace/serve'],
    ];
    for (const [file, path] of cases) {
      await control(backend, 'fault', { method: 'GET', path, delayMs: 300, times: 1 });
      await watchPreview(page);
      await openInExplorer(page, file);
      const seen = await until(page, () => window.__seen[window.__seen.length - 1] === 'drawn' && window.__seen, null, { timeout: 30000, what: `${file} drawn` });
      assert.deepEqual(seen, ['loading', 'drawn'], file);
      await closePreview(page);
    }
  });

  await t.test('the download bar covers nothing of the file; pictures show at their own size, large ones scaled down to fit', async () => {
    const long = Array.from({ length: 400 }, (_, i) => `第 ${i + 1} 行 line ${i + 1}`).join('\n');
    await control(backend, 'workspace/put', { username: 'alice', path: 'long.txt', text: long });
    await control(backend, 'workspace/put', { username: 'alice', path: 'images/wide.png', base64: makePng(3000, 2000, [200, 60, 60]).toString('base64') });
    for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 600 }]) {
      await page.setViewportSize(size);
      for (const file of ['long.txt', 'docs/manual.pdf', 'docs/report.docx', 'docs/site/index.html']) {
        await preview(page, backend, file);
        await settled(page);
        const [body, bar] = await page.evaluate(() => ['fp-body', 'fp-download-bar'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
        assert.ok(bar.height > 0 && bar.top >= body.bottom, `${file} at ${size.width}: the bar (${bar.top}) is below the body (${body.bottom})`);
        await closePreview(page);
      }
      // [file, its own size]
      for (const [file, natural] of [['images/logo.png', [64, 48]], ['images/wide.png', [3000, 2000]]]) {
        await preview(page, backend, file);
        await settled(page);
        // The modal has risen and scaled in.
        await until(page, () => getComputedStyle(document.getElementById('fp-modal')).transform === 'none', null, { what: 'the modal in place' });
        const shown = await page.evaluate(() => {
          const img = document.querySelector('#fp-body .fp-image');
          const style = getComputedStyle(img);
          const r = img.getBoundingClientRect();
          const b = document.getElementById('fp-body').getBoundingClientRect();
          return {
            width: r.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
            height: r.height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
            inside: r.left >= b.left && r.right <= b.right && r.top >= b.top && r.bottom <= b.bottom,
          };
        });
        assert.ok(shown.inside, `${file} at ${size.width}: inside the body`);
        if (file === 'images/logo.png') assert.deepEqual([shown.width, shown.height], natural, `${file} at ${size.width}`);
        else {
          assert.ok(shown.width < natural[0], `${file} at ${size.width}: scaled down`);
          assert.ok(Math.abs(shown.width / shown.height - natural[0] / natural[1]) < 0.02, `${file} at ${size.width}: its proportions kept`);
        }
        await closePreview(page);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
