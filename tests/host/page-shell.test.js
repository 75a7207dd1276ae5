// What the program adds to every page of its window, through the real program and a desktop
// made for each test: links that open in the member's default handler, the page's
// Notification reaching the desktop's notification service, Ctrl+Shift+I showing and hiding
// the developer tools, and files dropped from the desktop, which the host takes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { createBackend } from '../../backend/server.js';
import { startHost, testHome, waitFor, BACKEND_URL, PROGRAM, TEST_PORT } from './lib/host-harness.js';
import { descendants, running } from './lib/process-tree.js';
import { TEST_CONTROL } from '../web/lib/client-page.js';
import {
  defaultHandler,
  notificationService,
  privateBus,
  shownWindowNames,
} from './lib/desktop-services.js';

const X_INPUT = path.join(path.dirname(PROGRAM), 'test-tools', 'x_input');

// The program's name of a running process, or '' once it has gone.
const commandName = (pid) => {
  try {
    return path.basename(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]);
  } catch {
    return '';
  }
};

// Puts the links on the page, each with an id of its own.
const placeLinks = (links) => {
  for (const { id, href, target, inner } of links) {
    const a = document.createElement('a');
    a.id = id;
    a.href = href;
    if (target) a.target = target;
    a.textContent = id;
    if (inner) {
      const span = document.createElement('span');
      span.id = `${id}-inner`;
      span.textContent = ' (inner)';
      a.append(span);
    }
    a.style.cssText = 'display:block;position:relative;z-index:2147483647;background:#fff;font-size:20px';
    document.body.prepend(a);
  }
};

test('a link with target _blank and a web, mail or phone address opens in the default handler', async (t) => {
  const home = testHome(t);
  const handler = defaultHandler(home, ['http', 'https', 'mailto', 'tel']);
  const { session } = await startHost(t, { home, env: handler.env });
  const start = await session.url();
  const opened = [
    { id: 'https', href: 'https://example.invalid/page?q=1', target: '_blank' },
    { id: 'http', href: 'http://example.invalid/', target: '_blank' },
    { id: 'mail', href: 'mailto:someone@example.invalid', target: '_blank' },
    { id: 'phone', href: 'tel:0301234567', target: '_blank' },
    { id: 'nested', href: 'https://example.invalid/nested', target: '_blank', inner: true },
  ];
  await session.execute(placeLinks, opened);
  for (const link of opened) {
    await session.click(link.inner ? `#${link.id}-inner` : `#${link.id}`);
    await waitFor(() => handler.opened().includes(link.href), `${link.id} to reach the handler`);
  }
  assert.deepEqual(handler.opened(), opened.map((l) => l.href));
  // The page stays where it was.
  assert.equal(await session.url(), start);
});

test('other links open nothing, and a plain link does not take the window off the start page', async (t) => {
  const home = testHome(t);
  const handler = defaultHandler(home, ['http', 'https', 'mailto', 'tel', 'ftp']);
  const { session } = await startHost(t, { home, env: handler.env });
  await session.execute(placeLinks, [
    { id: 'ftp', href: 'ftp://example.invalid/file', target: '_blank' },
  ]);
  await session.click('#ftp');
  // Clicking a link that the host opens is answered through the same path; one that follows
  // shows that the earlier click had its chance to reach the handler.
  await session.execute(placeLinks, [
    { id: 'probe', href: 'https://example.invalid/probe', target: '_blank' },
  ]);
  await session.click('#probe');
  await waitFor(() => handler.opened().includes('https://example.invalid/probe'), 'the probe link');
  assert.deepEqual(handler.opened(), ['https://example.invalid/probe']);

  // A plain link to the backend leaves the page where it is; one to another site goes to the
  // default handler. The host refuses the backend's page once its answer is in: the request
  // reaching the backend, and the other link's round trip after it, give the refusal its time.
  const start = await session.url();
  await session.execute(placeLinks, [
    { id: 'plain-backend', href: `${BACKEND_URL}/?plain-link` },
    { id: 'plain-other', href: 'https://example.invalid/plain' },
  ]);
  await session.click('#plain-backend');
  await waitFor(async () => (await (await fetch(`${BACKEND_URL}/__test/requests`, { headers: TEST_CONTROL })).json()).some((r) => r.path === '/' && 'plain-link' in r.query), 'the link asked of the backend');
  assert.equal(await session.url(), start);
  await session.click('#plain-other');
  await waitFor(() => handler.opened().includes('https://example.invalid/plain'), 'the plain link');
  assert.equal(await session.url(), start);
  assert.deepEqual(handler.opened(), ['https://example.invalid/probe', 'https://example.invalid/plain']);
});

test("the page's Notification and sendNotification reach the desktop's notification service", async (t) => {
  const home = testHome(t);
  const address = await privateBus(t, home);
  const service = await notificationService(t, home, address);
  const { session, stop } = await startHost(t, { home, env: { DBUS_SESSION_BUS_ADDRESS: address } });
  const page = await session.executeAsync(async () => {
    // The start-up check has answered once requestPermission has.
    const asked = await Notification.requestPermission();
    const note = new Notification('新消息', { body: '你好，"世界"\n第二行', tag: 'x' });
    await window.__HOST__.notification.sendNotification({ title: 'Second', body: 'from the API' });
    return { asked, permission: Notification.permission, title: note.title, body: note.body };
  });
  // The page reads the permission as refused, and the notification is shown all the same.
  assert.deepEqual(page, {
    asked: 'denied',
    permission: 'denied',
    title: '新消息',
    body: '你好，"世界"\n第二行',
  });
  await waitFor(() => service.received().length >= 2, 'both notifications');
  assert.deepEqual(service.received(), [
    { app: 'Orvel', summary: '新消息', body: '你好，"世界"\n第二行', desktopEntry: 'com.orvel.desktop' },
    { app: 'Orvel', summary: 'Second', body: 'from the API', desktopEntry: 'com.orvel.desktop' },
  ]);
  // Before the bus goes: a program whose session bus closes is ended by a signal.
  await stop();
});

// The program on the display without the driver, whose automation session keeps a developer
// tools connection of its own. Resolves once window main is shown; ended when the test ends.
async function startPlain(home) {
  const backend = await createBackend({ port: TEST_PORT });
  const program = spawn(PROGRAM, [], { env: { ...process.env, ...home.env }, stdio: 'ignore' });
  const exited = new Promise((resolve) => program.once('exit', resolve));
  home.stops.unshift(async () => {
    const tree = descendants(program.pid);
    program.kill('SIGTERM');
    await exited;
    await waitFor(() => !tree.some(running), 'the engine to exit', 10000).catch(() => {
      for (const pid of tree.filter(running)) process.kill(pid, 'SIGKILL');
    });
    await backend.close();
  });
  await waitFor(() => shownWindowNames().includes('Orvel'), 'window main', 60000);
  return program;
}

const pressKeys = (...keys) => execFileSync(X_INPUT, ['keys', 'Orvel', ...keys]);

test('Ctrl+Shift+I opens the developer tools and, pressed again, closes them', async (t) => {
  const home = testHome(t);
  const program = await startPlain(home);
  // The tools are a page of their own, run by an engine process of their own that starts
  // when they are shown and ends when they close.
  const engines = () => descendants(program.pid).filter((pid) => commandName(pid) === 'WebKitWebProcess');
  await waitFor(() => engines().length >= 1, "the start page's engine");
  const pages = new Set(engines());
  const showTools = async () => {
    pressKeys('Control_L', 'Shift_L', 'i');
    await waitFor(() => engines().some((pid) => !pages.has(pid)), 'the developer tools to show', 30000);
    return engines().filter((pid) => !pages.has(pid));
  };
  const tools = await showTools();
  // Pressed again at once, while they are still opening: they close all the same.
  pressKeys('Control_L', 'Shift_L', 'i');
  await waitFor(() => !tools.some(running), 'the developer tools to close', 30000);
  await waitFor(() => engines().every((pid) => pages.has(pid)), 'no developer tools left', 10000);
  // And they open again.
  await showTools();
});

test('files and folders dropped on the window become readable; the page gets no files', async (t) => {
  const home = testHome(t);
  const { session } = await startHost(t, { home });
  // Outside the home folder, where nothing is readable until the member drops it.
  const outside = path.join(home.root, 'desk');
  const file = path.join(outside, 'note.txt');
  const folder = path.join(outside, 'folder');
  const deep = path.join(folder, 'a', 'b', 'deep.txt');
  const notDropped = path.join(outside, 'other.txt');
  fs.mkdirSync(path.dirname(deep), { recursive: true });
  fs.writeFileSync(file, 'dropped file');
  fs.writeFileSync(deep, 'deep inside');
  fs.writeFileSync(notDropped, 'not dropped');
  await session.execute(() => {
    window.__pageDrops = [];
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      window.__pageDrops.push(e.dataTransfer.files.length);
    });
  });
  const read = (paths) =>
    session.executeAsync(
      (paths) =>
        Promise.all(
          paths.map((p) =>
            window.__HOST__.fs.readFile(p).then((b) => new TextDecoder().decode(b), (e) => `refused: ${e}`),
          ),
        ),
      paths,
    );
  assert.deepEqual(await read([file, deep]), [
    `refused: forbidden path: ${file}`,
    `refused: forbidden path: ${deep}`,
  ]);

  const outcome = execFileSync(X_INPUT, ['drag', 'Orvel', pathToFileURL(file).href, pathToFileURL(folder).href], {
    encoding: 'utf8',
  });
  assert.equal(outcome.trim(), 'dropped');
  assert.deepEqual(await read([file, deep, notDropped]), [
    'dropped file',
    'deep inside',
    `refused: forbidden path: ${notDropped}`,
  ]);
  const listed = await session.executeAsync((dir) => window.__HOST__.fs.readDir(dir), path.join(folder, 'a'));
  assert.deepEqual(listed.map((e) => [e.name, e.isDirectory]), [['b', true]]);
  assert.deepEqual(await session.execute(() => window.__pageDrops), []);
});
