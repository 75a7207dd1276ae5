// The stand-in's app-center and administration routes over real HTTP: who may call what
// (401 without a token, 403 for the wrong role, 404 for another tenant's object), and the
// service rules the pages rely on: masked secrets, merged saves, strict balances, scopes and
// profiles bounded by the tenant, reset passwords that no cache keeps.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './lib/harness.js';
import { api, control, login } from './lib/client-page.js';

async function withBackend(t) {
  const backend = await startBackend();
  t.after(() => backend.close());
  const tokens = {};
  for (const u of ['root', 'bob', 'alice', 'dave']) tokens[u] = (await login(backend, u, `${u}1234`)).accessToken;
  const call = (who, method, path, body) => api(backend, path, { method, body, token: who ? tokens[who] : undefined });
  return { backend, tokens, call };
}

test('route × role', async (t) => {
  const { call } = await withBackend(t);
  // [method, path, body, {none, alice, bob, root}]
  const table = [
    ['GET', '/marketplace', undefined, [401, 200, 200, 200]],
    ['GET', '/plugin', undefined, [401, 200, 200, 200]],
    ['GET', '/skill', undefined, [401, 200, 200, 200]],
    ['GET', '/setup/mcp', undefined, [401, 200, 200, 200]],
    ['GET', '/setup', undefined, [401, 200, 200, 200]],
    ['GET', '/setup/agents', undefined, [401, 200, 200, 200]],
    ['GET', '/plugin/contact/api/organizations?scope=tenant', undefined, [401, 200, 200, 200]],
    ['POST', '/marketplace/skill/contract-review/enable', undefined, [401, 403, 200, 200]],
    ['GET', '/admin/mcp', undefined, [401, 403, 403, 200]],
    ['GET', '/plugin/available', undefined, [401, 403, 403, 200]],
    ['POST', '/plugin/install', { path: 'add-on/crm' }, [401, 403, 403, 200]],
    ['DELETE', '/plugin/todo', undefined, [401, 403, 403, 200]],
    ['GET', '/admin/tenants', undefined, [401, 403, 403, 200]],
    ['POST', '/marketplace/mcp/github/disable', undefined, [401, 403, 200, 200]],
    ['PUT', '/admin/tenants/t-alpha/balance', { amount: 5 }, [401, 403, 403, 200]],
    ['GET', '/admin/tenants/t-alpha', undefined, [401, 403, 200, 200]],
    ['PUT', '/admin/tenants/t-alpha', { short_name: 'Alpha' }, [401, 403, 200, 200]],
    ['PUT', '/admin/tenants/t-alpha', { name: '改名' }, [401, 403, 403, 200]],
    ['GET', '/admin/tenants/t-beta', undefined, [401, 403, 404, 200]],
    ['PUT', '/admin/tenants/t-beta', { short_name: 'x' }, [401, 403, 404, 200]],
    ['GET', '/admin/members', undefined, [401, 403, 200, 200]],
    ['GET', '/admin/users/u-alice/profile', undefined, [401, 403, 200, 200]],
    ['GET', '/admin/users/u-carol/profile', undefined, [401, 403, 404, 404]],
    ['PUT', '/admin/users/u-carol/password', {}, [401, 403, 404, 404]],
    ['GET', '/plugin/email/api/member/u-carol/email', undefined, [401, 403, 404, 404]],
    ['GET', '/admin/users/u-carol/contact', undefined, [401, 403, 404, 404]],
    ['POST', '/plugin/contact/api/organizations', { name: '新组', scope: 'tenant' }, [401, 403, 200, 200]],
    ['DELETE', '/plugin/contact/api/organizations/org-beta-lab', undefined, [401, 403, 404, 404]],
  ];
  const who = [null, 'alice', 'bob', 'root'];
  const got = [];
  for (const [method, path, body] of table) {
    const row = [];
    for (const w of who) row.push((await call(w, method, path, body)).status);
    got.push([method, path, row]);
  }
  assert.deepEqual(got, table.map(([m, p, , want]) => [m, p, want]));
});

test('secrets are answered masked and saves merge', async (t) => {
  const { call } = await withBackend(t);
  assert.equal((await call('alice', 'PUT', '/plugin/translator/config', { apiKey: 'sk-1', endpoint: 'https://a' })).status, 200);
  assert.equal((await call('alice', 'PUT', '/plugin/translator/config', { endpoint: 'https://b', maxChars: null })).status, 200);
  const rec = (await call('alice', 'GET', '/plugin')).body.find((p) => p.name === 'translator');
  assert.deepEqual(rec.userConfig, { apiKey: '********', endpoint: 'https://b' });
  assert.equal((await call('alice', 'PUT', '/plugin/translator/config', { maxChars: '12' })).status, 400, 'a number field takes numbers');
  assert.equal((await call('alice', 'PUT', '/plugin/translator/config', { nope: 'x' })).status, 400);
  // Another member's saved values are their own.
  assert.deepEqual((await call('bob', 'GET', '/plugin')).body.find((p) => p.name === 'translator').userConfig, {});

  await call('alice', 'PUT', '/api/app-state/mcp-web-search', { API_KEY: 'k1' });
  await call('alice', 'PUT', '/api/app-state/mcp-web-search', { REGION: 'r1' });
  assert.deepEqual((await call('alice', 'GET', '/api/app-state/mcp-web-search')).body, { data: { API_KEY: '********', REGION: '********' } });
  assert.deepEqual((await call('alice', 'GET', '/setup/mcp/web-search/config')).body.fields.map((f) => f.savedValue), ['********', '********']);
  assert.deepEqual((await call('bob', 'GET', '/setup/mcp/web-search/config')).body.fields.map((f) => f.savedValue), ['', '']);
});

test('tenants: creation, balances, partial writes, deletion', async (t) => {
  const { call, backend } = await withBackend(t);
  const made = await call('root', 'POST', '/admin/tenants', { adminUsername: 'zoe', adminPassword: 'pw', tenantName: '' });
  assert.equal(made.status, 200);
  assert.equal(made.body.adminID, made.body.tenantID, 'a new tenant takes its administrator id');
  assert.equal(made.body.tenantName, 'zoe');
  assert.equal((await call('root', 'POST', '/admin/tenants', { adminUsername: 'zoe', adminPassword: 'pw' })).status, 409);
  const id = made.body.tenantID;
  for (const [amount, status] of [[-50, 200], [0, 400], ['10', 400], [null, 400], [Infinity, 400]]) {
    assert.equal((await call('root', 'PUT', `/admin/tenants/${id}/balance`, { amount })).status, status, `amount ${amount}`);
  }
  assert.equal((await call('root', 'PUT', `/admin/tenants/${id}`, { full_name: '甲公司' })).status, 200);
  const row = (await call('root', 'GET', `/admin/tenants/${id}`)).body;
  assert.deepEqual([row.name, row.balance, row.full_name, row.short_name], ['zoe', -50, '甲公司', null], 'a partial write keeps the rest');
  // Scope: typed values; fs.root only below the tenants' base folder.
  assert.equal((await call('root', 'PATCH', `/admin/tenants/${id}/config`, { scope: { 'fs.root': '/etc' } })).status, 400);
  assert.equal((await call('root', 'PATCH', `/admin/tenants/${id}/config`, { scope: { 'fs.root': '/data/tenants/../x' } })).status, 400);
  assert.equal((await call('root', 'PATCH', `/admin/tenants/${id}/config`, { scope: { 'fs.root': '/data/tenants/zoe', n: [1, 2] }, agents: [] })).status, 200);
  assert.deepEqual((await call('root', 'GET', `/admin/tenants/${id}/scope`)).body.scope, { 'fs.root': '/data/tenants/zoe', n: [1, 2] });
  assert.deepEqual((await call('root', 'GET', `/admin/tenants/${id}/agents`)).body.tenantAgents, []);
  // A tenant with members cannot go; without them it goes with its administrator.
  const zoe = (await login(backend, 'zoe', 'pw')).accessToken;
  const m = await api(backend, '/admin/members', { method: 'POST', token: zoe, body: { username: 'zed', password: 'pw' } });
  assert.equal((await call('root', 'DELETE', `/admin/tenants/${id}`)).status, 409);
  assert.equal((await api(backend, `/admin/users/${m.body.id}`, { method: 'DELETE', token: zoe })).status, 200);
  assert.equal((await call('root', 'DELETE', `/admin/tenants/${id}`)).status, 200);
  assert.equal((await call('root', 'DELETE', '/admin/tenants/t-alpha')).status, 409, 'not its own tenant');
});

test('who manages whom: only members of the own tenant whose role is not above the caller\'s, never oneself', async (t) => {
  const { call, backend } = await withBackend(t);
  // A second administrator of alpha, beside bob.
  const ann = backend.ctx.auth.createUser({ username: 'ann', password: 'ann1234', role: 'admin', tenantID: 't-alpha' });
  const routes = [
    ['PUT', 'password', {}],
    ['GET', 'profile'],
    ['PUT', 'profile', { agents: [] }],
    ['PUT', 'channel-binding', (id) => ({ channel: 'web', externalID: `w-${id}` })],
    ['PUT', 'contact', { display_name: '改' }],
    ['PUT', 'credential/mcp-web-search', { API_KEY: 'k' }],
    ['GET', 'email'],
  ];
  const path = (id, route) => (route === 'email' ? `/plugin/email/api/member/${id}/email` : `/admin/users/${id}/${route}`);
  // [caller, target member, status of every route]
  const table = [
    ['bob', 'u-root', 403],
    ['bob', 'u-bob', 403],
    ['bob', ann.id, 200],
    ['bob', 'u-alice', 200],
    ['root', 'u-root', 403],
    ['root', 'u-bob', 200],
    ['dave', 'u-root', 404],
    ['dave', 'u-carol', 200],
    ['alice', 'u-alice', 403],
  ];
  const got = [];
  for (const [caller, id] of table) {
    for (const [method, route, body] of routes) got.push([caller, id, route, (await call(caller, method, path(id, route), typeof body === 'function' ? body(id) : body)).status]);
  }
  assert.deepEqual(got, table.flatMap(([caller, id, status]) => routes.map(([, route]) => [caller, id, route, status])));
  // Removal follows the same rule; the super-administrator's account stays and signs in.
  for (const [caller, id, status] of [['bob', 'u-root', 403], ['bob', 'u-bob', 403], ['root', 'u-root', 403], ['dave', 'u-dave', 403], ['bob', ann.id, 200]]) {
    assert.equal((await call(caller, 'DELETE', `/admin/users/${id}`)).status, status, `${caller} removes ${id}`);
  }
  assert.ok((await login(backend, 'root', 'root1234')).accessToken);
});

test('first-run setup stays closed once the service has been set up, whoever is removed later', async (t) => {
  const { backend } = await withBackend(t);
  const setup = (username) => api(backend, '/auth/setup', { method: 'POST', body: { username, password: 'pw1234', deviceId: 'd' } });
  const initialized = async () => (await api(backend, '/health')).body.initialized;
  assert.deepEqual([(await setup('intruder')).status, await initialized()], [409, true]);
  backend.ctx.auth.removeUser('u-root');
  assert.deepEqual([(await setup('intruder')).status, await initialized()], [409, true], 'the seeded service has no super-administrator left');
  await control(backend, 'auth/accounts', { initialized: false });
  assert.equal(await initialized(), false);
  const first = await setup('owner');
  assert.equal(first.status, 200);
  backend.ctx.auth.removeUser(first.body.user.id);
  assert.deepEqual([(await setup('intruder')).status, await initialized()], [409, true], 'set up once, closed for good');
});

test('members: removal rules, resets, bindings, profiles within the tenant', async (t) => {
  const { call, backend } = await withBackend(t);
  assert.equal((await call('dave', 'DELETE', '/admin/users/u-dave')).status, 403, 'not oneself');
  const reset = await fetch(`${backend.url}/admin/users/u-alice/password`, { method: 'PUT', headers: { Authorization: `Bearer ${(await login(backend, 'bob', 'bob1234')).accessToken}`, 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(reset.headers.get('cache-control'), 'no-store');
  const { password } = await reset.json();
  assert.ok((await login(backend, 'alice', password)).accessToken, 'the new password signs in');
  // The role and tenant of a new member come from the caller.
  const made = await call('bob', 'POST', '/admin/members', { username: 'eve', password: 'p', role: 'super-admin', tenantID: 't-beta' });
  const eve = backend.ctx.auth.findUser((u) => u.id === made.body.id);
  assert.deepEqual([eve.role, eve.tenantID], ['user', 't-alpha']);
  // Bindings are unique per tenant; DELETE takes its body.
  assert.equal((await call('bob', 'PUT', `/admin/users/${eve.id}/channel-binding`, { channel: 'email', externalID: 'alice@alpha.example' })).status, 409);
  assert.equal((await call('bob', 'PUT', `/admin/users/${eve.id}/channel-binding`, { channel: 'email', externalID: ' ' })).status, 400);
  assert.equal((await call('bob', 'DELETE', '/admin/users/u-alice/channel-binding', { channel: 'email', externalID: 'alice@alpha.example' })).status, 200);
  assert.deepEqual((await call('bob', 'GET', '/admin/users/u-alice/channel-binding')).body.bindings, []);
  // Profiles: fields left out are kept; anything past the tenant is refused.
  assert.equal((await call('bob', 'PUT', '/admin/users/u-alice/profile', { agents: ['writer'] })).status, 200);
  const p = (await call('bob', 'GET', '/admin/users/u-alice/profile')).body.profile;
  assert.deepEqual([p.agents, p.marketplace.plugins, p.permission.length], [['writer'], ['todo'], 4]);
  for (const body of [
    { scope: { 'fs.root': '/data/tenants/t-beta/x' } },
    { marketplace: { plugins: ['nope'] } },
    { permission: [{ tool: 'send_mail', action: 'allow' }] },
  ]) assert.equal((await call('bob', 'PUT', '/admin/users/u-alice/profile', body)).status, 400, JSON.stringify(body));
  assert.equal((await call('dave', 'PUT', '/admin/users/u-carol/profile', { agents: ['writer'] })).status, 400, 'beta may use the researcher only');
  // A pushed credential writes one key of the member's own state.
  assert.equal((await call('bob', 'PUT', '/admin/users/u-alice/credential/mcp-web-search', { API_KEY: 'pushed' })).status, 200);
  assert.equal((await call('bob', 'PUT', '/admin/users/u-alice/credential/mcp-web-search', { A: '1', B: '2' })).status, 400);
  assert.deepEqual(backend.ctx.appState.read({ id: 'u-alice', tenantID: 't-alpha' }, 'mcp-web-search'), { API_KEY: 'pushed' });
});

test('member mail, contacts and organisations', async (t) => {
  const { call } = await withBackend(t);
  const mail = '/plugin/email/api/member/u-alice/email';
  assert.equal((await call('bob', 'GET', mail)).body.data.hasPassword, true);
  assert.ok(!JSON.stringify((await call('bob', 'GET', mail)).body).includes('mail-secret-alice'));
  assert.equal((await call('bob', 'PUT', mail, { label: '新', user: 'alice', imapHost: 'i', imapPort: 143, smtpHost: 's', smtpPort: 587, enabled: false })).status, 200);
  const m = (await call('bob', 'GET', mail)).body.data;
  assert.deepEqual([m.label, m.address, m.hasPassword, m.imap, m.enabled], ['新', 'alice@alpha.example', true, { host: 'i', port: 143 }, false]);
  assert.equal((await call('bob', 'PUT', mail, { imapPort: 'abc' })).status, 400);

  await call('bob', 'PUT', '/admin/users/u-alice/contact', { phone: '', title: '主管' });
  assert.deepEqual((await call('bob', 'GET', '/admin/users/u-alice/contact')).body.contact, { display_name: 'Alice 王', email: 'alice@alpha.example', company: 'Alpha 工作室', title: '主管' });

  const org = '/plugin/contact/api/organizations/org-design';
  assert.equal((await call('bob', 'POST', `${org}/members`, { member_id: 'u-alice' })).status, 409, 'no member twice');
  assert.equal((await call('bob', 'POST', `${org}/members`, { member_id: 'u-carol' })).status, 404, 'not of this tenant');
  assert.equal((await call('bob', 'DELETE', `${org}/members`, { member_id: 'c-ext-1' })).status, 200, 'a contact entry by its contact id');
  assert.equal((await call('alice', 'POST', `${org}/members`, { member_id: 'u-bob' })).status, 403);
  assert.equal((await call('bob', 'PUT', org, { name: '  ' })).status, 400);
  assert.equal((await call('bob', 'DELETE', org)).status, 200);
  assert.equal((await call('bob', 'GET', org)).status, 404);
});
