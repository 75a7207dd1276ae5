// What a member is in the middle of survives the page's own redrawing, on the real page through
// real input: the handover drafts of the tasks still pending across the list's reloads, and the
// MCP warning of the session information button across opening and closing the panel.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { control, controlFetch, streams, until } from './lib/client-page.js';
import { openSignedIn, dialogs } from './lib/real-page.js';

async function openHandover(page) {
  await until(page, async () => {
    const { Desktop } = await import('/js/desktop.js');
    if (!Desktop.isWindowOpen('win-handover')) Desktop.openWindow('win-handover');
    return document.querySelector('#handover-list .handover-request');
  }, null, { timeout: 15000, what: 'handover list' });
}

test('handover drafts outlive the reloads of the list', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  dialogs(page);
  await openHandover(page);
  await page.fill('#text-input-task_2', '第二项的草稿');
  await page.setInputFiles('#file-input-task_3', { name: 'report.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  await page.click('.handover-task[data-task-id="task_2"] button[data-action="show-reject"]');
  await page.fill('#reject-reason-task_2', '原因写了一半');
  // Confirming the first task reloads the list; so does a handover event.
  await page.click('.handover-task[data-task-id="task_1"] button[data-action="deliver"]');
  await until(page, () => document.querySelector('.handover-task[data-task-id="task_1"]') === null && document.querySelector('.handover-task.status-delivered'), null, { what: 'the first task delivered' });
  await page.evaluate(async () => (await import('/js/handover.js')).loadHandoverList());
  const drafts = await page.evaluate(() => ({
    text: document.querySelector('#text-input-task_2').value,
    file: [...document.querySelector('#file-input-task_3').files].map((f) => f.name),
    reason: document.querySelector('#reject-reason-task_2').value,
    formShown: document.querySelector('#reject-form-task_2').style.display !== 'none',
  }));
  assert.deepEqual(drafts, { text: '第二项的草稿', file: ['report.txt'], reason: '原因写了一半', formShown: true });
  // The kept file is the one delivered.
  await page.click('.handover-task[data-task-id="task_3"] button[data-action="deliver"]');
  const files = await until(null, async () => {
    const list = await (await controlFetch(backend, `/__test/handover`)).json();
    const all = list.flatMap((r) => r.files || []);
    return all.length ? all : null;
  }, null, { what: 'the file delivered' });
  assert.equal(files[0].filename ?? files[0].name, 'report.txt');
});

test('the MCP warning stays through opening and closing the session information panel', async (t) => {
  const { backend, page } = await setup(t);
  await openSignedIn(page, backend, 'alice');
  const conv = 'ses_demo_quick_start';
  await page.click(`.conversation-item[data-conversation-id="${conv}"]`);
  await until(page, () => document.getElementById('im-si-toggle-btn')?.offsetParent !== null, null, { what: 'an agent conversation open' });
  await control(backend, 'conversation-info', { conversationID: conv, mcp: [{ name: 'weather', status: 'failed' }] });
  // Opening the conversation moves the page to a stream of its own: an event sent while the
  // page is between the two reaches nobody.
  await until(null, async () => (await streams(backend)).open.some((s) => s.kind === 'session' && s.sessionID === conv), null, { what: "the conversation's stream" });
  await control(backend, 'events/emit', { event: 'mcp.status', data: { name: 'weather', status: 'failed' }, username: 'alice', kind: 'session' });
  const warned = () => page.evaluate(() => document.getElementById('im-si-toggle-btn').classList.contains('has-warning'));
  await until(page, () => document.getElementById('im-si-toggle-btn').classList.contains('has-warning'), null, { what: 'the warning' });
  await page.click('#im-si-toggle-btn');
  await until(page, () => document.querySelectorAll('#im-si-panel-body .si-category').length > 0, null, { what: 'the details' });
  assert.equal(await warned(), true);
  await page.click('#im-si-toggle-btn');
  assert.equal(await page.evaluate(() => document.getElementById('im-session-info-panel').classList.contains('expanded')), false);
  assert.equal(await warned(), true);
  assert.equal(await page.getAttribute('#im-si-toggle-btn', 'title'), 'MCP 连接异常，点击查看详情');
});
