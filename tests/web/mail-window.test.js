// The mail window on the real page against the stand-in: the mailbox chosen first, the list
// and its rows, hostile message fields shown as text, the message view with its attachments,
// a switch while a slow answer is on its way, a failed reload, the cache across openings and
// its end at logout, the empty state that leads to the settings, and what the stand-in lets
// each member read.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, login, until, frames } from './lib/client-page.js';
import { openAs, settle, BOOT } from './lib/admin-page.js';

async function openMail(page) {
  await page.click('.navibar-item[data-win="win-mail"]');
  await until(page, () => !document.getElementById('win-mail').classList.contains('hidden'), null, { what: 'mail window' });
}

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#mail-list .mail-item')].map((r) => ({
  uid: r.dataset.uid,
  from: r.querySelector('.mail-item-from').textContent,
  date: r.querySelector('.mail-item-date').textContent,
  subject: r.querySelector('.mail-item-subject').textContent,
  unread: r.classList.contains('mail-item--unread'),
})));
const listed = (page, n = 1) => until(page, (k) => document.querySelectorAll('#mail-list .mail-item').length >= k, n, { timeout: 10000, what: 'message rows' });
const selected = (page) => page.evaluate(() => {
  const s = document.getElementById('mail-account-select');
  return s.options[s.selectedIndex]?.textContent;
});
const mine = (label, n = 2) => Array.from({ length: n }, (_, i) => ({ uid: `${label}-${i}`, from: { name: `${label} 发件人` }, subject: `${label} ${i}`, date: new Date(Date.now() - (i + 1) * 86400000).toISOString(), seen: true }));

test('the list, a message, and hostile fields as text', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'alice');
  await openMail(page);
  await listed(page);

  await t.test('the personal mailbox first; 30 newest rows with their dates and marks', async () => {
    assert.equal(await selected(page), '工作邮箱');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('mail-account-select').options].map((o) => o.textContent)), ['工作邮箱', '客服邮箱']);
    const r = await rows(page);
    assert.equal(r.length, 30);
    // Five minutes old: today's hour and minute, unless the day just turned.
    const tokenNow = await page.evaluate(() => localStorage.getItem('orvel_access_token'));
    const first = (await api(backend, '/user/mailbox?accountId=alice-work&source=personal&limit=1', { token: tokenNow })).body.emails[0];
    assert.equal(r[0].date, await page.evaluate((iso) => {
      const d = new Date(iso);
      const today = d.toDateString() === new Date().toDateString();
      return today ? `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}` : `${d.getMonth() + 1}/${d.getDate()}`;
    }, first.date), 'today: hour and minute');
    assert.match(r[1].date, /^[1-9]\d?\/[1-9]\d?$/, 'before: month/day without leading zeros');
    assert.equal(r[0].unread, true);
    assert.equal(r[1].unread, false);
    assert.equal(r[1].subject, '(no subject)');
    assert.equal(r[1].from, 'noreply@alpha.example');
    assert.equal(r[2].from, '(unknown sender)');
    assert.equal(r[0].from, '<img src=x onerror="window.__pwned=1">攻击者');
    assert.equal(r[0].subject, '<b onmouseover="window.__pwned=1">季度报告</b>');
  });

  await t.test('a message: plain text body, recipients, attachments with icon and size', async () => {
    await page.click('.mail-item[data-uid="m-1"]');
    await until(page, () => document.getElementById('mail-detail-body').textContent !== 'Loading...', null, { what: 'message' });
    const view = await page.evaluate(() => ({
      subject: document.getElementById('mail-detail-subject').textContent,
      to: document.getElementById('mail-detail-to').textContent,
      body: document.getElementById('mail-detail-body').textContent,
      title: document.querySelector('.mail-detail-attachments-title').textContent.trim(),
      files: [...document.querySelectorAll('.mail-attachment')].map((a) => [a.querySelector('i').className, a.querySelector('.mail-attachment-name').textContent, a.querySelector('.mail-attachment-size').textContent]),
      back: !document.getElementById('mail-back').hidden,
    }));
    assert.equal(view.subject, '<b onmouseover="window.__pwned=1">季度报告</b>');
    assert.equal(view.to, 'To: Alice, team@alpha.example');
    assert.equal(view.body, '<script>window.__pwned=1</script>\n请查收附件。');
    assert.equal(view.title, 'Attachments (3)');
    assert.deepEqual(view.files, [
      ['ri-attachment-line', 'empty<i>.txt', ' (0 B)'],
      ['ri-file-pdf-line', 'report.pdf', ' (1.5 KB)'],
      ['ri-image-line', 'photo.png', ' (2.0 MB)'],
    ]);
    assert.equal(view.back, true);
    assert.equal(await page.evaluate(() => !!document.querySelector('#win-mail img, #win-mail script, #win-mail b, #win-mail [onerror], #win-mail [onmouseover]') || window.__pwned === 1), false);
    await page.click('#mail-back');
    assert.equal(await page.isVisible('#mail-list-view'), true);
  });

  await t.test('a message without subject or sender', async () => {
    await page.click('.mail-item[data-uid="m-3"]');
    await until(page, () => document.getElementById('mail-detail-body').textContent === '正文', null, { what: 'message' });
    assert.equal(await page.textContent('#mail-detail-from'), '(unknown sender)');
    await page.click('#mail-back');
    await page.click('.mail-item[data-uid="m-2"]');
    await until(page, () => document.getElementById('mail-detail-body').textContent === 'No content', null, { what: 'message' });
    assert.equal(await page.textContent('#mail-detail-subject'), '(no subject)');
    assert.equal(await page.locator('.mail-detail-attachments').count(), 0);
    await page.click('#mail-back');
  });
});

test('switching mailboxes, failed reloads and the cache', async (t) => {
  const { backend, page } = await setup(t);
  await control(backend, 'settings/mailbox', { accountId: 'alice-work', messages: mine('个人') });
  await control(backend, 'settings/mailbox', { accountId: 'support', messages: mine('公共') });
  await openAs(page, backend, 'alice');
  await openMail(page);
  await listed(page);

  await t.test('a switch clears the rows; a slow answer for the mailbox left is dropped', async () => {
    // The personal list answers late; the member has switched to the shared one meanwhile,
    // whose list is slow too, so that its rows cannot be in before the check.
    await control(backend, 'fault', { method: 'GET', path: '/user/mailbox', delayMs: 1500, times: 2 });
    let ended = 0;
    const onEnd = (r) => {
      if (new URL(r.url()).pathname === '/user/mailbox') ended += 1;
    };
    page.on('requestfinished', onEnd);
    page.on('requestfailed', onEnd);
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/user/mailbox');
    await page.evaluate(async () => (await import('/js/mail.js')).loadMailList());
    await sent;
    await page.selectOption('#mail-account-select', { label: '客服邮箱' });
    assert.equal(await page.locator('#mail-list .mail-item').count(), 0, 'no rows of the other mailbox while it loads');
    await until(page, () => document.querySelector('#mail-list .mail-item-subject')?.textContent === '公共 0', null, { what: 'shared rows' });
    // The personal list's late answer is in too.
    await until(null, async () => ended >= 2, null, { what: 'both answers' });
    await frames(page);
    page.off('requestfinished', onEnd);
    page.off('requestfailed', onEnd);
    assert.deepEqual((await rows(page)).map((r) => r.subject), ['公共 0', '公共 1']);
  });

  await t.test('within 30 s the cached list shows at once with the loading bar', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/user/mailbox', delayMs: 1200, times: 1 });
    await page.selectOption('#mail-account-select', { label: '工作邮箱' });
    await until(page, () => document.querySelector('#mail-list .mail-item-subject')?.textContent === '个人 0', null, { timeout: 500, what: 'cached rows at once' });
    assert.equal(await page.evaluate(() => document.getElementById('mail-loading-bar').classList.contains('active')), true);
    await until(page, () => !document.getElementById('mail-loading-bar').classList.contains('active'), null, { what: 'loaded' });
  });

  await t.test('a failed reload keeps the rows and says what failed', async () => {
    await control(backend, 'fault', { method: 'GET', path: '/user/mailbox', status: 503, body: { error: '邮件服务器无响应' }, times: 1 });
    await page.selectOption('#mail-account-select', { label: '客服邮箱' });
    await until(page, () => document.querySelector('#mail-list .mail-list-error')?.textContent === '邮件服务器无响应', null, { what: 'the error' });
    assert.deepEqual((await rows(page)).map((r) => r.subject), ['公共 0', '公共 1']);
    // Without rows to keep, the error is the list.
    await control(backend, 'fault', { method: 'GET', path: '/user/available-emails', status: 500, times: 1 });
    await page.evaluate(async () => (await import('/js/mail.js')).loadMailList());
    await until(page, () => document.getElementById('mail-list').textContent === 'Failed to load email accounts', null, { what: 'accounts error' });
  });

  await t.test('logout clears the cache: the next member never sees these rows', async () => {
    await page.evaluate(async () => (await import('/js/mail.js')).loadMailList());
    await listed(page);
    await page.evaluate(async () => (await import('/js/chat.js')).auth.logout());
    await until(page, () => document.getElementById('mail-list').textContent === '请在设置中配置邮件以查看收件箱', null, { what: 'reset' });
    await until(page, () => getComputedStyle(document.getElementById('login-overlay')).display !== 'none', null, { what: 'login overlay' });
    await page.fill('#overlay-username', 'bob');
    await page.fill('#overlay-password', 'bob1234');
    // The shared mailbox, which bob has too, now holds other subjects: a row of alice's cache
    // shown to bob would not pass for one of his own.
    await control(backend, 'settings/mailbox', { accountId: 'support', messages: mine('共享') });
    await control(backend, 'fault', { method: 'GET', path: '/user/mailbox', delayMs: 1500, times: 1 });
    await page.click('#overlay-btn-login');
    await until(page, () => document.querySelector('.navibar-item[data-win="win-mail"]'), null, { ...BOOT, what: 'shell up' });
    await settle(page);
    if (!(await page.evaluate(() => !document.getElementById('win-mail').classList.contains('hidden')))) await openMail(page);
    else await page.evaluate(async () => (await import('/js/mail.js')).loadMailList());
    await until(page, () => document.getElementById('mail-account-select').options.length > 0, null, { what: 'bob\'s mailboxes' });
    // Bob's own rows may already be in (a slow machine); none of alice's may ever show.
    const subjects = await page.$$eval('#mail-list .mail-item-subject', (ns) => ns.map((n) => n.textContent));
    assert.ok(subjects.every((s) => s.startsWith('共享 ')), `no cached rows of the previous member: ${subjects.join(', ')}`);
    await until(page, () => document.querySelector('#mail-list .mail-item-subject')?.textContent === '共享 0', null, { what: 'bob\'s own answer' });
    assert.ok((await rows(page)).every((r) => r.subject.startsWith('共享 ')));
  });
});

test('without a mailbox the window leads to the mail settings', async (t) => {
  const { backend, page } = await setup(t);
  await openAs(page, backend, 'carol');
  await openMail(page);
  await until(page, () => document.getElementById('mail-go-config'), null, { what: 'empty state' });
  assert.ok((await page.textContent('#mail-list')).includes('暂无可用邮箱'));
  assert.equal(await page.isVisible('#mail-account-select'), false);
  await page.click('#mail-go-config');
  await until(page, () => !document.getElementById('win-setup').classList.contains('hidden') && document.querySelector('#setup-secondary-nav .is-active')?.dataset.tab === 'mail', null, { what: 'the mail tab' });
  await until(page, () => document.getElementById('mail-personal-list').textContent === '暂无邮箱', null, { what: 'accounts loaded' });
});

test('the stand-in lets each member read only their mailboxes, checked on every request', async (t) => {
  const { backend } = await setup(t);
  const token = async (u) => (await login(backend, u, `${u}1234`)).accessToken;
  const [alice, bob, carol] = [await token('alice'), await token('bob'), await token('carol')];
  const list = (tk, id, source) => api(backend, `/user/mailbox?accountId=${id}&source=${source}&limit=30`, { token: tk });
  assert.deepEqual((await api(backend, '/user/available-emails', { token: alice })).body.map((b) => [b.id, b.source]), [['alice-work', 'personal'], ['support', 'tenant']]);
  assert.equal((await list(alice, 'alice-work', 'personal')).status, 200);
  assert.equal((await list(bob, 'alice-work', 'personal')).status, 404, 'another member\'s personal mailbox');
  assert.equal((await list(carol, 'support', 'tenant')).status, 404, 'another tenant\'s mailbox');
  assert.equal((await api(backend, '/user/mailbox/m-1?accountId=alice-work&source=personal', { token: bob })).status, 404);
  // Closing the shared mailbox to members takes effect at the next request.
  assert.equal((await api(backend, '/channel/emails-config/support', { method: 'PUT', token: bob, body: { label: '客服邮箱', user: 'support@alpha.example', imap: { host: 'imap.alpha.example', port: 993 }, smtp: { host: 'smtp.alpha.example', port: 465 } } })).status, 200);
  assert.equal((await list(alice, 'support', 'tenant')).status, 404);
  assert.equal((await list(bob, 'support', 'tenant')).status, 200);
});
