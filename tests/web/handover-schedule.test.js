// The handover window and the schedule banners on the real page: cards and their actions
// (one delivery per click however often the list was drawn, nothing posted for an empty text
// or reason, a file delivered with its name and size), relative times, the badge, and
// reminders snoozed on the server that come back once, to the same member only.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { api, control, until, frames } from './lib/client-page.js';
import { openSignedIn, booted, streamFollows, banners, firstBanner, clearBanners, requestMark, dialogs, requestSettled, streamCaughtUp, openId } from './lib/real-page.js';

const MINUTE = 60000;

// The built-in apps start just after the chat: the window may not be registered yet at the
// first try.
async function openHandover(page) {
  await until(page, async () => {
    const { Desktop } = await import('/js/desktop.js');
    if (!Desktop.isWindowOpen('win-handover')) Desktop.openWindow('win-handover');
    await new Promise((r) => setTimeout(r, 100));
    return document.querySelector('#handover-list .handover-request, #handover-list .handover-empty');
  }, null, { timeout: 15000, what: 'handover list' });
}

async function signInAgain(page, username) {
  await page.evaluate(async () => (await import('/js/chat.js')).auth.logout());
  await page.fill('#overlay-username', username);
  await page.fill('#overlay-password', `${username}1234`);
  await page.click('#overlay-btn-login');
  await booted(page);
}

const handoverBadge = (page) => page.evaluate(() => {
  const b = document.querySelector('[data-win="win-handover"] .navibar-badge, [data-win="win-handover"] .icon-badge');
  return !b || b.style.display === 'none' ? null : b.textContent;
});

test('relative times, urgency and reminder subtitles', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const times = await page.evaluate(async (m) => {
    const { relativeTime } = await import('/js/handover.js');
    const now = Date.now();
    return [59 * 1000, 5 * m, 59 * m + 59000, 61 * m, 23 * 60 * m, 25 * 60 * m, 50 * 60 * m].map((ago) => relativeTime(now - ago, now));
  }, MINUTE);
  assert.deepEqual(times, ['刚刚', '5分钟前', '59分钟前', '1小时前', '23小时前', '1天前', '2天前']);
  const s = await page.evaluate(async (m) => {
    const { isUrgent, reminderSubtitle } = await import('/js/schedule.js');
    const now = Date.now();
    const at = new Date(2026, 5, 22, 9, 5).getTime();
    return {
      urgent: [now - 2 * m, now + 4 * m, now + 10 * m, undefined].map((x) => isUrgent(x, now)),
      subtitles: [reminderSubtitle({ startAt: at, duration: 30 }), reminderSubtitle({ startAt: at }), reminderSubtitle({ duration: 45 }), reminderSubtitle({})],
    };
  }, MINUTE);
  assert.deepEqual(s.urgent, [true, true, false, false]);
  assert.deepEqual(s.subtitles, ['09:05 / 30分钟', '09:05', '45分钟', '']);
});

test('the handover window: cards, actions and the badge', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const d = dialogs(page);
  await openHandover(page);
  if (process.env.ORVEL_SHOT_DIR) await page.screenshot({ path: `${process.env.ORVEL_SHOT_DIR}/handover.png` });
  const card = await page.evaluate(() => {
    const c = document.querySelector('.handover-request');
    return {
      session: c.querySelector('.handover-request-session').textContent,
      tip: c.querySelector('.handover-request-session').title,
      time: c.querySelector('.handover-request-time').textContent,
      tasks: [...c.querySelectorAll('.handover-task')].map((x) => [x.className, [...x.querySelectorAll('.handover-task-tag')].map((g) => g.textContent), [...x.querySelectorAll('button')].map((b) => b.textContent)]),
    };
  });
  assert.deepEqual(card.session, 'Session: ses_demo...');
  assert.equal(card.tip, 'Click to open session');
  assert.equal(card.time, '25分钟前');
  assert.deepEqual(card.tasks, [
    ['handover-task status-pending', ['confirm', 'required'], ['确认', '拒绝', '提交拒绝']],
    ['handover-task status-pending', ['text'], ['提交', '拒绝', '提交拒绝']],
    ['handover-task status-pending', ['file', 'required'], ['上传', '拒绝', '提交拒绝']],
  ]);
  assert.equal(await handoverBadge(page), '1');

  await t.test('three renders, one click on "确认": one delivery', async () => {
    await page.evaluate(async () => {
      const h = await import('/js/handover.js');
      for (let i = 0; i < 3; i++) await h.loadHandoverList();
    });
    const since = await requestMark(backend);
    await page.click('.handover-task[data-task-id="task_1"] button[data-action="deliver"]');
    await until(page, () => document.querySelector('.handover-task.status-delivered'), null, { what: 'delivered' });
    assert.equal((await since('POST', /\/deliver$/)).length, 1);
    assert.equal(await page.evaluate(() => document.querySelector('.handover-task.status-delivered').textContent), '确认发布时间✅confirmed');
  });

  await t.test('an empty text or reason posts nothing', async () => {
    const since = await requestMark(backend);
    d.messages.length = 0;
    await page.click('.handover-task[data-task-id="task_2"] button[data-action="deliver"]');
    await page.click('.handover-task[data-task-id="task_2"] button[data-action="show-reject"]');
    await page.fill('#reject-reason-task_2', '   ');
    await page.click('#reject-form-task_2 button[data-action="reject"]');
    await until(null, async () => d.messages.length === 2, null, { what: 'two alerts' });
    await frames(page);
    assert.deepEqual(d.messages, ['请输入文本内容', '请输入拒绝原因']);
    assert.deepEqual(await since('POST'), []);
    assert.equal(await page.evaluate(() => document.querySelector('#reject-form-task_2 button').disabled), false);
  });

  await t.test('a text and a rejection reason are delivered trimmed', async () => {
    await page.fill('#text-input-task_2', '  风险在接口联调  ');
    await page.click('.handover-task[data-task-id="task_2"] button[data-action="deliver"]');
    await until(page, () => document.querySelectorAll('.handover-task.status-delivered').length === 2, null, { what: 'text delivered' });
    assert.match(await page.evaluate(() => document.querySelectorAll('.handover-task.status-delivered')[1].textContent), /风险在接口联调$/);
  });

  await t.test('a file arrives with its name and size', async () => {
    await page.setInputFiles('#file-input-task_3', { name: '预算表.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3210, 7) });
    await page.click('.handover-task[data-task-id="task_3"] button[data-action="deliver"]');
    await until(page, () => document.querySelector('#handover-list .handover-empty')?.textContent === '暂无待处理交接', null, { what: 'request completed' });
    const [request] = (await api(backend, '/__test/handover')).body;
    assert.deepEqual(request.files.map((f) => [f.filename, f.size]), [['预算表.xlsx', 3210]]);
    assert.equal(request.state, 'completed');
    assert.equal(await handoverBadge(page), null, 'no badge at 0');
  });

  await t.test('a rejection with a reason, a cancel, markup as text, the conversation link', async () => {
    const opened = await control(backend, 'handover', {
      username: 'alice',
      sessionID: 'ses_demo_quick_start',
      summary: '<img src=x onerror="window.__hit=1">\n第二行',
      tasks: [{ id: 't"x', title: '<b>标题</b>', deliverable: 'confirm' }, { id: 'plain', title: '另一个', deliverable: 'confirm' }],
    });
    await until(page, () => document.querySelector('.handover-request'), null, { what: 'event reload' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#handover-list img, #handover-list b').length), 0);
    assert.equal(await page.evaluate(() => document.querySelector('.handover-request-summary').textContent), '<img src=x onerror="window.__hit=1">\n第二行');
    await page.click('.handover-task[data-task-id="plain"] button[data-action="show-reject"]');
    await page.fill('#reject-reason-plain', '不需要');
    await page.click('#reject-form-plain button[data-action="reject"]');
    await until(page, () => document.querySelector('.handover-task-reject-reason')?.textContent === '不需要', null, { what: 'rejected' });
    d.answer = false;
    await page.click('.btn-handover-cancel');
    await until(null, async () => d.messages.length > 0 && d.messages.at(-1) === '确认取消此交接？', null, { what: 'the confirm' });
    await frames(page);
    assert.equal(d.messages.at(-1), '确认取消此交接？');
    assert.equal((await api(backend, '/__test/handover')).body.find((r) => r.id === opened.body.id).state, 'open');
    d.answer = true;
    await page.click('.handover-request-session');
    await until(page, async () => (await import('/js/os-core.js')).getCurrentSessionId() === 'ses_demo_quick_start', null, { what: 'conversation opened' });
    assert.equal(await page.evaluate(async () => (await import('/js/desktop.js')).Desktop.isWindowOpen('win-handover')), false);
  });

  await t.test('the badge: "99+" above 99, hidden at 0', async () => {
    const shown = await page.evaluate(async () => {
      const h = await import('/js/handover.js');
      const read = () => {
        const b = document.querySelector('[data-win="win-handover"] .navibar-badge, [data-win="win-handover"] .icon-badge');
        return b.style.display === 'none' ? null : b.textContent;
      };
      const out = [];
      for (const n of [150, 99, 0]) {
        h.updateHandoverBadge(n);
        out.push(read());
      }
      return out;
    });
    assert.deepEqual(shown, ['99+', '99', null]);
  });
});

test('logout clears the handover list and badge; a late answer is dropped', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  await openHandover(page);
  await control(backend, 'fault', { method: 'GET', path: '/handover', delayMs: 800 });
  const late = requestSettled(page, 'GET', '/handover');
  await page.evaluate(async () => {
    (await import('/js/handover.js')).loadHandoverList();
    await (await import('/js/chat.js')).auth.logout();
  });
  await late;
  assert.equal(await page.evaluate(() => document.getElementById('handover-list').childElementCount), 0);
  assert.equal(await handoverBadge(page), null);
});

test('schedule banners: the task started, and a reminder snoozed on the server that returns once, to the same member', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const send = (username, body) => control(backend, 'schedule/send', { username, ...body });

  await t.test('a task banner without a title', async () => {
    await clearBanners(page);
    await send('alice', { type: 'task', sessionID: 'ses_demo_quick_start' });
    const b = await firstBanner(page);
    assert.deepEqual(b, { title: 'Orvel 任务已启动', description: '' });
    assert.equal(await page.evaluate(() => document.querySelector('.ui-banner .ui-banner__subtitle').textContent), 'Session: ses_demo');
    await page.click('.ui-banner');
    await until(page, async () => (await import('/js/os-core.js')).getCurrentSessionId() === 'ses_demo_quick_start', null, { what: 'opened' });
    // The next banner comes on the stream of the conversation just opened.
    await streamFollows(page);
  });

  const reminder = { eventID: 'evt_1', title: '周会', description: '三楼', startAt: Date.now() + 2 * MINUTE, duration: 30 };
  await t.test('a reminder: urgent, its texts and three actions', async () => {
    await clearBanners(page);
    await send('alice', reminder);
    const b = await firstBanner(page);
    assert.deepEqual(b, { title: '周会', description: '三楼' });
    const s = await page.evaluate(() => {
      const el = document.querySelector('.ui-banner');
      return { type: el.classList.contains('ui-banner--schedule'), urgent: Boolean(el.querySelector('.is-pulsing')), actions: [...el.querySelectorAll('.ui-banner__actions button')].map((x) => x.textContent) };
    });
    assert.deepEqual(s, { type: true, urgent: true, actions: ['5 min', '10 min', '关闭'] });
  });

  await t.test('snoozed, then a logout and the same member back: one banner once the clock advances', async () => {
    const since = await requestMark(backend);
    // A click the banner did not take (a busy machine) is made again; a taken one closes it.
    const snooze = '.ui-banner__actions button:text("5 min")';
    await until(null, async () => {
      const sent = (await since('POST', '/plugin/schedule/api/schedule/evt_1/snooze')).length;
      if (sent === 0 && (await page.$(snooze))) await page.click(snooze, { timeout: 1000 }).catch(() => {});
      return sent === 1;
    }, null, { what: 'snooze sent' });
    await frames(page);
    assert.deepEqual(await banners(page), [], 'the banner closed');
    await signInAgain(page, 'alice');
    await clearBanners(page);
    await control(backend, 'schedule/advance', { ms: 4 * MINUTE });
    await streamCaughtUp(page, backend, 'alice');
    assert.deepEqual(await banners(page), [], 'not before its time');
    await control(backend, 'schedule/advance', { ms: MINUTE });
    assert.equal((await firstBanner(page)).title, '周会');
    await control(backend, 'schedule/advance', { ms: 20 * MINUTE });
    await streamCaughtUp(page, backend, 'alice');
    assert.equal((await banners(page)).length, 1, 'once');
  });

  await t.test('snoozed, then another member signs in: nothing of the first reaches them', async () => {
    await clearBanners(page);
    await send('alice', { ...reminder, eventID: 'evt_2', title: '评审' });
    await firstBanner(page);
    await page.click('.ui-banner__actions button:text("10 min")');
    await until(null, async () => (await banners(page)).length === 0, null, { what: 'the banner closed' });
    await send('alice', { ...reminder, eventID: 'evt_3', title: '留在屏幕上' });
    await firstBanner(page);
    await signInAgain(page, 'bob');
    assert.deepEqual(await banners(page), [], 'alice\'s banners went at logout');
    await control(backend, 'schedule/advance', { ms: 11 * MINUTE });
    await streamCaughtUp(page, backend, 'bob');
    assert.deepEqual(await banners(page), []);
    await signInAgain(page, 'alice');
    assert.equal((await firstBanner(page)).title, '评审', 'alice gets it at her next stream');
  });

  await t.test('the stand-in refuses a snooze of another member\'s event and a bad number of minutes', async () => {
    const token = async (u) => (await api(backend, '/auth/login', { method: 'POST', body: { username: u, password: `${u}1234`, deviceId: 'x' } })).body.accessToken;
    const [bob, alice] = [await token('bob'), await token('alice')];
    for (const [tk, minutes, status] of [[bob, 5, 404], [alice, 0, 400], [alice, 2.5, 400], [alice, '5', 400], [alice, 5, 200]]) {
      assert.equal((await api(backend, '/plugin/schedule/api/schedule/evt_3/snooze', { method: 'POST', token: tk, body: { minutes } })).status, status, `${minutes}`);
    }
  });
  assert.ok(await openId(page));
});
