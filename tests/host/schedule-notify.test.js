// A calendar reminder inside the real program: besides its banner, the reminder reaches the
// desktop's notification service, titled "日程提醒" with the event's title as its body.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, testHome, waitFor, signInHost } from './lib/host-harness.js';
import { TEST_CONTROL } from '../web/lib/client-page.js';
import { notificationService, privateBus } from './lib/desktop-services.js';

async function control(backend, path, body) {
  const res = await fetch(`${backend.url}/__test/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...TEST_CONTROL }, body: JSON.stringify(body) });
  return res.json();
}

async function sessionStreams(backend, username) {
  const res = await fetch(`${backend.url}/__test/events/streams`, { headers: TEST_CONTROL });
  return (await res.json()).open.filter((s) => s.kind === 'session' && s.username === username);
}

test("a reminder's desktop notification reaches the notification service", async (t) => {
  const home = testHome(t);
  const address = await privateBus(t, home);
  const service = await notificationService(t, home, address);
  const { backend, session, stop } = await startHost(t, { home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  await signInHost(session, backend, 'alice');
  await waitFor(async () => (await sessionStreams(backend, 'alice')).length > 0, 'alice signed in', 30000);
  const sent = await control(backend, 'schedule/send', { username: 'alice', eventID: 'evt_host', title: '产品评审', startAt: Date.now() + 20 * 60000, duration: 30 });
  assert.equal(sent.delivered, 1);
  await waitFor(() => service.received().some((n) => n.summary === '日程提醒'), 'the reminder', 15000);
  assert.deepEqual(service.received().filter((n) => n.summary === '日程提醒'), [
    { app: 'Orvel', summary: '日程提醒', body: '产品评审', desktopEntry: 'com.orvel.desktop' },
  ]);
  // The banner is on the page as well.
  const banner = await session.execute(() => document.querySelector('.ui-banner .ui-banner__title')?.textContent ?? null);
  assert.equal(banner, '产品评审');
  await stop();
});
