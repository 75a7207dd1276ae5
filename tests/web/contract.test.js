// The service's contract (backend/contract.json): the front end calls nothing outside it and
// everything in it, and the stand-in serves exactly its rows, refusing other routes. No
// browser: the front end is read from its source, the stand-in is called over HTTP.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { checkContract, callsOf, loadContract } from '../../scripts/check-contract.mjs';
import { Router } from '../../backend/router.js';
import { startBackend } from './lib/harness.js';
import { api, login } from './lib/client-page.js';
import { sourceTree } from './lib/source-tree.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const tree = (t, files) => sourceTree(t, files, 'orvel-contract-');

test('the front end calls the service on its contract, and every route of it', () => {
  const out = execFileSync('node', [path.join(root, 'scripts/check-contract.mjs')], { encoding: 'utf8' });
  assert.match(out, /contract kept: \d+ routes/);
});

test('the front end reaches the routes of the fixed items as the service gives them', () => {
  const calls = callsOf(path.join(root, 'frontend/src')).calls;
  const shown = (c) => `${c.method} /${c.segs.map((s) => (s.s !== undefined ? s.s : '{}')).join('/')}`;
  const of = (file) => new Set(calls.filter((c) => c.file === file).map(shown));
  assert.ok(of('js/admin.js').has('POST /marketplace/mcp/{}/enable') && of('js/admin.js').has('POST /marketplace/mcp/{}/disable'));
  assert.ok(![...of('js/admin.js')].some((c) => c.includes('/mcp/{}/enable') && c.startsWith('POST /admin/')));
  for (const file of ['js/file-preview.js', 'preview-page/index.html']) {
    assert.ok(of(file).has('GET /workspace/preview-xlsx'), file);
    assert.ok(![...of(file)].some((c) => c.includes('/shared/preview-xlsx')), file);
  }
});

test('what the check accepts and what it refuses', async (t) => {
  const contract = [
    { method: 'GET', path: '/items' },
    { method: 'POST', path: '/items/:id/enable' },
    { method: 'PUT', path: '/admin/users/:id/profile' },
    { method: 'GET', path: '/events' },
    { method: 'GET', path: '/files/serve' },
    { method: 'POST', path: '/files/upload' },
    { method: 'GET', path: '/plugin/:name/api/*' },
    { method: 'POST', path: '/plugin/:name/api/*' },
    { method: 'GET', path: '/a/mail' },
    { method: 'GET', path: '/b/mail' },
  ];
  const base = {
    'js/os-core.js': 'function fetchWithAuth(url, opts) { return record().fetchWithAuth(url, opts); }\nexport { fetchWithAuth };',
    'js/dom.js': [
      "import { fetchWithAuth } from './os-core.js';",
      '// A JSON request through the signed-in fetch: the method comes from the caller.',
      "function send(url, method, body) { return fetchWithAuth(url, { method, body: JSON.stringify(body) }); }",
      'export { send };',
    ].join('\n'),
    'js/app.js': [
      "import { fetchWithAuth, getApiUrl } from './os-core.js';",
      "import { send } from './dom.js';",
      'const api = (p) => getApiUrl() + p;',
      "const userPath = (id, rest = '') => api(`/admin/users/${encodeURIComponent(id)}${rest}`);",
      "const KINDS = { a: { url: '/a/mail' }, b: { url: '/b/mail' } };",
      'async function load(kind) { return fetchWithAuth(`${getApiUrl()}${KINDS[kind].url}`); }',
      "async function list() { return fetchWithAuth(api('/items?limit=5')); }",
      "async function toggle(id, on) { return send(api(`/items/${encodeURIComponent(id)}/${on ? 'enable' : 'enable'}`), 'POST'); }",
      "async function save(id, body) { return send(userPath(id, '/profile'), 'PUT', body); }",
      'const stream = `${getApiUrl()}/events`;',
      'function upload(url, form) { const xhr = new XMLHttpRequest(); xhr.open(\'POST\', url); xhr.send(form); }',
      'function go(form) { upload(`${getApiUrl()}/files/upload`, form); }',
      "const link = (p) => `${getApiUrl()}/files/serve?path=${encodeURIComponent(p)}`;",
      // An app's own request: the method is the app's.
      'function forward(name, payload) { const init = { method: payload.method || \'GET\' }; return fetchWithAuth(`${getApiUrl()}/plugin/${encodeURIComponent(name)}/api/${String(payload.path)}`, init); }',
      "const asset = '/assets/logo.svg';",
      'export { load, list, toggle, save, stream, go, link, forward, asset };',
    ].join('\n'),
  };

  await t.test('accepted: helpers, tables, forwarders across modules, XMLHttpRequest, links and streams', () => {
    assert.deepEqual(checkContract(tree(t, base), contract), []);
  });

  const refused = [
    ['a route the service does not have', "async function x() { return fetchWithAuth(api('/items/archive')); }", 'GET /items/archive is no route of the service'],
    ['a route under the wrong method', "async function x() { return fetchWithAuth(api('/items'), { method: 'DELETE' }); }", 'DELETE /items is no route of the service'],
    ['a wrong route through a forwarder', "async function x(id) { return send(api(`/admin/tenants/${encodeURIComponent(id)}/mcp/a/enable`), 'POST'); }", 'POST /admin/tenants/{}/mcp/a/enable is no route of the service'],
    ['a wrong route through a path helper', "async function x(id) { return send(userPath(id, '/credential'), 'PUT', {}); }", 'PUT /admin/users/{}/credential is no route of the service'],
    ['a link to a route the service does not have', 'const bad = `${getApiUrl()}/files/shared/preview-xlsx?path=x`;', 'GET /files/shared/preview-xlsx is no route of the service'],
    ['an address that cannot be worked out', 'async function x(o) { return fetchWithAuth(getApiUrl() + o.path); }', 'the address cannot be worked out'],
    ['a method that cannot be worked out', 'async function x(o) { return fetchWithAuth(api(\'/items\'), { method: o.m }); }', 'the method of /items cannot be worked out'],
  ];
  for (const [name, line, message] of refused) {
    await t.test(`refused: ${name}`, () => {
      const dir = tree(t, { ...base, 'js/app.js': base['js/app.js'].replace('export {', `${line}\nexport {`) });
      const problems = checkContract(dir, contract);
      assert.equal(problems.length, 1, problems.join('\n'));
      assert.ok(problems[0].includes(message), problems[0]);
      assert.match(problems[0], /^js\/app\.js:\d+: /);
    });
  }

  await t.test('refused: a route nothing calls', () => {
    const problems = checkContract(tree(t, base), [...contract, { method: 'DELETE', path: '/items/:id' }]);
    assert.deepEqual(problems, ['contract: DELETE /items/:id has no caller in the front end']);
  });
});

test("the stand-in's router serves contract rows only", async (t) => {
  const rows = [{ method: 'GET', path: '/a/:id' }, { method: 'POST', path: '/p/:name/api/*' }];
  const r = new Router(rows);
  r.get('/a/:x', () => {});
  r.post('/p/notes/api/import', () => {});
  r.post('/__test/reset', () => {});
  assert.throws(() => r.get('/b', () => {}), /GET \/b is no route of the service's contract/);
  assert.throws(() => r.put('/a/:x', () => {}), /no route/);
  // A specific route inside a row does not serve the row itself.
  assert.deepEqual(r.unserved(), [rows[1]].map((x) => ({ ...x, segs: x.path.split('/').filter(Boolean) })));
});

test('the stand-in answers every row of the contract and refuses other routes', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.close());
  const contract = loadContract();
  await t.test('each row reaches a handler', () => {
    for (const row of contract) {
      const sample = row.path.replace(/:[^/]+/g, 'x').replace(/\*$/, 'y');
      const hit = backend.ctx.router.find(row.method, sample);
      assert.ok(hit && hit.handler, `${row.method} ${row.path}`);
    }
  });
  await t.test('routes no row has are refused', async () => {
    const token = (await login(backend, 'root', 'root1234')).accessToken;
    const cases = [
      ['POST', '/admin/tenants/t-alpha/mcp/github/enable', 404],
      ['POST', '/admin/tenants/t-alpha/mcp/github/disable', 404],
      ['GET', '/workspace/shared/preview-xlsx?path=team%2Fbudget.xlsx', 404],
      ['PUT', '/workspace/preview-xlsx', 405],
    ];
    for (const [method, p, status] of cases) assert.equal((await api(backend, p, { method, token })).status, status, `${method} ${p}`);
  });
});

test('tenant mailboxes take "all" or no key, which means administrators only', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.close());
  const bob = (await login(backend, 'bob', 'bob1234')).accessToken;
  const alice = (await login(backend, 'alice', 'alice1234')).accessToken;
  const account = { label: '客服邮箱', user: 'support@alpha.example', imap: { host: 'imap.alpha.example', port: 993 }, smtp: { host: 'smtp.alpha.example', port: 465 } };
  const put = (extra) => api(backend, '/channel/emails-config/support', { method: 'PUT', token: bob, body: { ...account, ...extra } });
  const memberSees = async () => (await api(backend, '/user/available-emails', { token: alice })).body.some((b) => b.id === 'support');
  const cases = [
    [{ allowMembers: 'all' }, 200, true],
    [{}, 200, false],
    [{ allowMembers: 'all' }, 200, true],
    [{ allowMembers: 'admins' }, 400, true],
  ];
  for (const [extra, status, open] of cases) {
    assert.equal((await put(extra)).status, status, JSON.stringify(extra));
    assert.equal(await memberSees(), open, JSON.stringify(extra));
  }
});
