// The stand-in backend's workspaces over plain HTTP: listings, ranged serving, streamed
// multipart uploads, the file operations with their refusals, who reaches which space, search,
// the spreadsheet conversion (read back with the PDF reader), tenant documents, the change
// events and the test controls.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend } from './lib/harness.js';
import { api, control, login, until } from './lib/client-page.js';

const pdfjs = await import('../../frontend/node_modules/pdfjs-dist/legacy/build/pdf.mjs');

async function pdfText(bytes) {
  const doc = await pdfjs.getDocument({ data: new Uint8Array(bytes), isEvalSupported: false }).promise;
  const out = [];
  for (let i = 1; i <= doc.numPages; i++) out.push(...(await (await doc.getPage(i)).getTextContent()).items.map((x) => x.str));
  return out.join(' ');
}

function member(b, token) {
  const auth = { Authorization: 'Bearer ' + token };
  const json = (method, p, body) => api(b, p, { method, body, token });
  return {
    token,
    list: (p, prefix = '/workspace') => json('GET', `${prefix}/files?path=${encodeURIComponent(p)}`),
    serve: (p, { prefix = '/workspace', headers = {}, method = 'GET', extra = '' } = {}) =>
      fetch(`${b.url}${prefix}/serve?path=${encodeURIComponent(p)}${extra}`, { method, headers: { ...auth, ...headers } }),
    post: (p, body) => json('POST', p, body),
    del: (p, prefix = '/workspace') => json('DELETE', `${prefix}/files`, { path: p }),
    upload: (fields, prefix = '/workspace') => {
      const fd = new FormData();
      for (const [name, value, filename] of fields) {
        if (filename === undefined) fd.append(name, value);
        else fd.append(name, new Blob([value]), filename);
      }
      return fetch(`${b.url}${prefix}/upload`, { method: 'POST', headers: auth, body: fd });
    },
    raw: (p, opts = {}) => fetch(b.url + p, { ...opts, headers: { ...auth, ...(opts.headers || {}) } }),
  };
}

const treeOf = async (b, username, shared = false) =>
  (await api(b, `/__test/workspace/tree?username=${username}&shared=${shared ? 1 : 0}`)).body.files;

test('stand-in workspaces', async (t) => {
  const b = await startBackend();
  t.after(() => b.close());
  let alice;
  let bob;
  let carol;
  t.beforeEach(async () => {
    await control(b, 'reset');
    await control(b, 'workspace/fixtures', { username: 'alice' });
    await control(b, 'workspace/fixtures', { username: 'carol' });
    alice = member(b, (await login(b, 'alice', 'alice1234')).accessToken);
    bob = member(b, (await login(b, 'bob', 'bob1234')).accessToken);
    carol = member(b, (await login(b, 'carol', 'carol1234')).accessToken);
  });

  await t.test('listings name the folder answered and every entry, hostile names as they are', async () => {
    const root = await alice.list('.');
    assert.equal(root.status, 200);
    assert.equal(root.body.path, '.');
    const byName = new Map(root.body.entries.map((e) => [e.name, e]));
    for (const name of ['docs', 'README', '<img src=x onerror=alert(1)>.txt', 'line\nbreak.txt', '\u202Etxt.exe', '100%#?&.txt']) {
      assert.ok(byName.has(name), name);
    }
    assert.equal(byName.get('docs').type, 'directory');
    assert.equal(byName.get('README').type, 'file');
    assert.equal(typeof byName.get('README').size, 'number');
    assert.ok(!Number.isNaN(Date.parse(byName.get('README').modified)));
    const docs = await alice.list('./docs/');
    assert.equal(docs.body.path, 'docs');
    const cases = [
      ['missing', 404],
      ['../', 400],
      ['docs/../../x', 400],
      ['a\\b', 400],
      ['README', 404],
    ];
    for (const [p, status] of cases) assert.equal((await alice.list(p)).status, status, p);
    // An empty space is an empty root, not an error.
    assert.deepEqual((await bob.list('.')).body, { path: '.', entries: [] });
  });

  await t.test('serving: types per previewed kind, HEAD, ranges and downloads', async () => {
    const types = [
      ['README', 'text/markdown'],
      ['docs/manual.pdf', 'application/pdf'],
      ['docs/report.docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'],
      ['data/sales.xlsx', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
      ['data/table.csv', 'text/csv'],
      ['images/logo.png', 'image/png'],
      ['images/evil.svg', 'image/svg+xml'],
      ['docs/site/index.html', 'text/html'],
      ['notes.txt', 'text/plain'],
    ];
    for (const [p, type] of types) {
      const r = await alice.serve(p, { method: 'HEAD' });
      assert.equal(r.status, 200, p);
      assert.ok(r.headers.get('content-type').startsWith(type), `${p}: ${r.headers.get('content-type')}`);
      assert.ok(Number(r.headers.get('content-length')) > 0, p);
      assert.equal(await r.text(), '');
    }
    const whole = Buffer.from(await (await alice.serve('docs/manual.pdf')).arrayBuffer());
    const ranges = [
      ['bytes=0-0', 206, 0, 0],
      ['bytes=0-3', 206, 0, 3],
      ['bytes=10-', 206, 10, whole.length - 1],
      ['bytes=-5', 206, whole.length - 5, whole.length - 1],
    ];
    for (const [range, status, start, end] of ranges) {
      const r = await alice.serve('docs/manual.pdf', { headers: { Range: range } });
      assert.equal(r.status, status, range);
      assert.equal(r.headers.get('content-range'), `bytes ${start}-${end}/${whole.length}`);
      assert.deepEqual(Buffer.from(await r.arrayBuffer()), whole.subarray(start, end + 1));
    }
    assert.equal((await alice.serve('docs/manual.pdf', { headers: { Range: `bytes=${whole.length}-` } })).status, 416);
    const dl = await alice.serve('docs/说明.md', { extra: '&download=1' });
    assert.ok(dl.headers.get('content-disposition').endsWith("''" + encodeURIComponent('说明.md')));
    // Links carry the token in the query.
    assert.equal((await fetch(`${b.url}/workspace/serve?path=README&token=${alice.token}`)).status, 200);
    assert.equal((await fetch(`${b.url}/workspace/serve?path=README`)).status, 401);
  });

  await t.test('cross-origin pages may ask for ranges and read the lengths', async () => {
    const r = await fetch(`${b.url}/workspace/serve?path=README`, {
      method: 'OPTIONS',
      headers: { Origin: 'app://localhost', 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'range,authorization' },
    });
    assert.match(r.headers.get('access-control-allow-headers'), /\bRange\b/);
    const got = await alice.serve('README', { headers: { Origin: 'app://localhost' } });
    const exposed = got.headers.get('access-control-expose-headers');
    for (const h of ['Content-Length', 'Content-Range', 'Content-Disposition']) assert.match(exposed, new RegExp(h));
  });

  await t.test('uploads: path first, streamed to disk, an existing name kept beside a free one', async () => {
    const big = Buffer.alloc(3 * 1024 * 1024, 7);
    const r = await alice.upload([
      ['path', 'docs'],
      ['files', 'new bytes', 'report.docx'],
      ['files', big, 'big.bin'],
      ['files', 'quoted', 'a"b\nc.txt'],
    ]);
    assert.equal(r.status, 200);
    const tree = await treeOf(b, 'alice');
    assert.equal(tree['docs/report (1).docx'], 9);
    assert.ok(tree['docs/report.docx'] > 1000, 'the old file stays');
    assert.equal(tree['docs/big.bin'], big.length);
    assert.equal(tree['docs/a"b\nc.txt'], 6);
    const refused = [
      [[['files', 'x', 'a.txt'], ['path', '.']], 400],
      [[['path', '../out'], ['files', 'x', 'a.txt']], 400],
      [[['path', 'README'], ['files', 'x', 'a.txt']], 409],
    ];
    for (const [fields, status] of refused) assert.equal((await alice.upload(fields)).status, status, JSON.stringify(fields));
    assert.deepEqual(fs.readdirSync(path.join(b.ctx.syncRoot, 'staging')), [], 'no staging file left behind');
  });

  await t.test('rename, mkdir, move and delete, with their refusals', async () => {
    const ok = [
      ['/workspace/rename', { oldPath: 'notes.txt', newPath: 'docs/notes.txt' }],
      ['/workspace/mkdir', { path: 'docs/new' }],
      ['/workspace/move', { paths: ['docs/notes.txt', 'README'], dest: 'docs/new' }],
    ];
    for (const [p, body] of ok) assert.equal((await alice.post(p, body)).status, 200, p);
    await control(b, 'workspace/put', { username: 'alice', path: 'docs/site/img/logo.png', text: 'other logo' });
    let tree = await treeOf(b, 'alice');
    assert.ok(tree['docs/new/notes.txt'] && tree['docs/new/README']);
    const refused = [
      ['/workspace/rename', { oldPath: 'data/table.csv', newPath: 'data/sales.xlsx' }, 409],
      ['/workspace/rename', { oldPath: 'data/table.csv', newPath: '../x.csv' }, 400],
      ['/workspace/rename', { oldPath: 'docs', newPath: 'docs/site/docs' }, 400],
      ['/workspace/rename', { oldPath: 'missing', newPath: 'y' }, 404],
      ['/workspace/mkdir', { path: 'docs' }, 409],
      ['/workspace/mkdir', { path: '.' }, 400],
      ['/workspace/move', { paths: ['docs'], dest: 'docs/site' }, 400],
      ['/workspace/move', { paths: ['docs'], dest: 'docs' }, 400],
      ['/workspace/move', { paths: ['data/sales.xlsx', 'data/table.csv'], dest: 'docs/new' }, 200],
      ['/workspace/move', { paths: ['archive.zip', 'images/logo.png'], dest: 'docs/site/img' }, 409],
      ['/workspace/move', { paths: [], dest: 'docs' }, 400],
    ];
    for (const [p, body, status] of refused) assert.equal((await alice.post(p, body)).status, status, `${p} ${JSON.stringify(body)}`);
    tree = await treeOf(b, 'alice');
    // The refused move changed nothing: the first entry did not go ahead of the conflict.
    assert.ok(tree['archive.zip'] && tree['images/logo.png'] && !tree['docs/site/img/archive.zip']);
    assert.equal((await alice.del('docs/new')).status, 200);
    assert.equal((await alice.del('docs/new')).status, 404);
    assert.equal((await alice.del('.')).status, 400);
    tree = await treeOf(b, 'alice');
    assert.ok(!Object.keys(tree).some((p) => p.startsWith('docs/new/')));
  });

  await t.test('members read the shared space, administrators write it, nobody crosses over', async () => {
    assert.equal((await alice.list('.', '/workspace/shared')).status, 200);
    assert.equal((await alice.serve('团队计划.md', { prefix: '/workspace/shared' })).status, 200);
    const writes = [
      () => alice.post('/workspace/shared/mkdir', { path: 'x' }),
      () => alice.del('团队计划.md', '/workspace/shared'),
      () => alice.upload([['path', '.'], ['files', 'x', 'x.txt']], '/workspace/shared'),
    ];
    for (const w of writes) assert.equal((await w()).status, 403);
    assert.equal((await bob.post('/workspace/shared/mkdir', { path: 'bob-made' })).status, 200);
    assert.ok('bob-made' in Object.fromEntries((await alice.list('.', '/workspace/shared')).body.entries.map((e) => [e.name, 1])));
    // carol is of the other tenant: her shared space is her tenant's, and alice's files are not hers.
    const carolShared = (await carol.list('.', '/workspace/shared')).body.entries.map((e) => e.name);
    assert.ok(!carolShared.includes('bob-made'));
    assert.equal((await bob.serve('README')).status, 404);
  });

  await t.test('search: names and text lines in both spaces, 50 per section', async () => {
    const r = await alice.post('/workspace/search', { query: 'NEEDLE' });
    assert.equal(r.status, 200);
    const content = r.body.content.matches;
    assert.ok(content.some((m) => m.root === 'shared' && m.path === '团队计划.md'));
    const note = content.find((m) => m.path === 'notes.txt' && m.line.includes('<script>'));
    assert.equal(note.lineNumber, 3);
    assert.equal((await alice.post('/workspace/search', { query: 'sales' })).body.filename.matches[0].path, 'data/sales.xlsx');
    for (let i = 0; i < 60; i++) await control(b, 'workspace/put', { username: 'alice', path: `many/hit-${i}.txt`, text: 'x' });
    const many = (await alice.post('/workspace/search', { query: 'hit-' })).body.filename;
    assert.deepEqual([many.matches.length, many.total, many.hasMore], [50, 60, true]);
    assert.equal((await alice.post('/workspace/search', { query: '  ' })).status, 400);
  });

  await t.test('the spreadsheet conversion: a real PDF of the cells, from every source form', async () => {
    const forms = [
      '/workspace/preview-xlsx?path=data%2Fsales.xlsx',
      '/workspace/preview-xlsx?url=' + encodeURIComponent(b.url + '/workspace/serve?path=data%2Fsales.xlsx'),
      '/workspace/preview-xlsx?url=' + encodeURIComponent(b.url + '/api/documents/doc-sheet/file'),
    ];
    for (const form of forms) {
      const r = await alice.raw(form);
      assert.equal(r.status, 200, form);
      assert.equal(r.headers.get('content-type'), 'application/pdf');
      const text = await pdfText(Buffer.from(await r.arrayBuffer()));
      for (const cell of ['销售', '地区', '华东', '1534.5', 'Notes']) assert.ok(text.includes(cell), `${form}: ${cell} in ${text}`);
    }
    const failures = [
      ['/workspace/preview-xlsx?path=data%2Fbroken.xlsx', 500],
      ['/workspace/preview-xlsx?path=missing.xlsx', 404],
      ['/workspace/preview-xlsx?url=' + encodeURIComponent('http://127.0.0.1:1/x.xlsx'), 400],
      ['/workspace/preview-xlsx', 400],
      // A path is read in the member's own workspace, whatever space the file was listed in.
      ['/workspace/preview-xlsx?path=team%2Fbudget.xlsx', 404],
      ['/workspace/shared/preview-xlsx?path=team%2Fbudget.xlsx', 404],
    ];
    for (const [form, status] of failures) assert.equal((await alice.raw(form)).status, status, form);
    // The conversion fetches as the caller: another member's file stays out of reach.
    assert.equal((await bob.raw('/workspace/preview-xlsx?url=' + encodeURIComponent(b.url + '/api/documents/doc-beta/file'))).status, 403);
  });

  await t.test('tenant documents answer 200, 403 and 404, also in the plug-in form', async () => {
    const cases = [
      ['/api/documents/doc-report/file', alice, 200],
      ['/plugin/notes/api/documents/doc-report/file', alice, 200],
      ['/api/documents/doc-beta/file', alice, 403],
      ['/plugin/notes/api/documents/doc-beta/file', carol, 200],
      ['/api/documents/nope/file', alice, 404],
    ];
    for (const [p, who, status] of cases) assert.equal((await who.raw(p, { method: 'HEAD' })).status, status, p);
    const head = await alice.raw('/api/documents/doc-report/file', { method: 'HEAD' });
    assert.equal(head.headers.get('content-type'), null);
    assert.match(head.headers.get('content-disposition'), /filename\*=UTF-8''%E5%AD%A3/);
  });

  await t.test('changes are announced, those inside synced/ reach the sync records', async () => {
    const events = [];
    const ac = new AbortController();
    const res = await fetch(`${b.url}/events?token=${alice.token}`, { signal: ac.signal });
    const reader = res.body.getReader();
    const pump = (async () => {
      const dec = new TextDecoder();
      let text = '';
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        text += dec.decode(value);
        for (const m of text.matchAll(/event: (\S+)\ndata: (.*)\n/g)) events.push([m[1], JSON.parse(m[2])]);
        text = text.slice(text.lastIndexOf('\n\n') + 2);
      }
    })();
    // The stream is subscribed before its headers are sent.
    await alice.post('/workspace/mkdir', { path: 'synced' });
    await alice.upload([['path', 'synced'], ['files', 'hello', 'a.txt']]);
    await bob.post('/workspace/shared/mkdir', { path: 'team/new' });
    // The shared folder's announcement is the last one sent.
    await until(null, () => events.some(([e, d]) => e === 'workspace.changed' && d.path === 'team/new'), null, { what: 'the last announcement' });
    ac.abort();
    await pump;
    const changed = events.filter(([e]) => e === 'workspace.changed').map(([, d]) => [d.root, d.path]);
    assert.deepEqual(changed, [['mine', 'synced'], ['mine', 'synced/a.txt'], ['shared', 'team/new']]);
    assert.deepEqual(events.filter(([e]) => e === 'sync.file-changed').map(([, d]) => [d.relativePath, d.action]), [['a.txt', 'created']]);
    const manifest = await alice.post('/sync/manifest', {});
    assert.deepEqual(manifest.body.files.map((f) => f.relativePath), ['a.txt']);
  });

  await t.test('sync status and delete-all: the synced space emptied, every deletion announced', async () => {
    await alice.upload([['path', 'synced/sub'], ['files', 'one', '1.txt'], ['files', 'two', '2.txt']]);
    const status = await alice.raw('/sync/status');
    const figures = await status.json();
    assert.equal(figures.usage, 6);
    assert.equal(typeof figures.quota, 'number');
    assert.equal(typeof figures.usagePercent, 'number');
    assert.equal((await alice.post('/sync/delete-all')).status, 200);
    const manifest = (await alice.post('/sync/manifest', {})).body;
    assert.deepEqual(manifest.files, []);
    assert.deepEqual(manifest.tombstones.map((x) => x.relativePath).sort(), ['sub/1.txt', 'sub/2.txt']);
    assert.equal((await alice.list('synced')).status, 404);
  });

  await t.test('controls: the nth delete fails, dropped routes, the foreign origin logs tokens', async () => {
    await control(b, 'workspace/fail-delete', { nth: 2 });
    assert.equal((await alice.del('notes.txt')).status, 200);
    const failed = await alice.del('README');
    assert.equal(failed.status, 500);
    assert.equal(typeof failed.body.error, 'string');
    assert.equal((await alice.del('README')).status, 200);
    await control(b, 'workspace/drop', { paths: ['/workspace/files'] });
    await assert.rejects(alice.list('.'));
    await control(b, 'workspace/drop', { paths: [] });
    const { url } = (await control(b, 'workspace/foreign')).body;
    assert.notEqual(new URL(url).origin, new URL(b.url).origin);
    await fetch(url + '/x?token=abc', { headers: { Authorization: 'Bearer abc' } });
    const log = (await control(b, 'workspace/foreign-log', null)).body;
    assert.deepEqual(log.map((r) => [r.path, r.query.token, r.authorization]), [['/x', 'abc', 'Bearer abc']]);
  });
});
