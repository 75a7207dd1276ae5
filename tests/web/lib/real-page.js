// The real page (index.html with js/main.js) signed in through a seeded remembered sign-in, and
// what the conversation-action tests read and do on it: the banners on show, the requests the
// backend saw since a mark, the browser's confirm and alert dialogs, the controller module.

import { seedSignIn, until, requests } from './client-page.js';

const BOOT = { timeout: 30000 };

// Opens the page signed in as `username`; resolves once the boot has finished and the session
// stream is connected.
async function openSignedIn(page, backend, username, extra = {}) {
  const tokens = await seedSignIn(page, backend, username, `${username}1234`, extra);
  await page.goto(backend.url + '/');
  await booted(page);
  return tokens;
}

function booted(page) {
  return until(page, async () => {
    const chat = await import('/js/chat.js');
    return chat.getSseClient().connected && !document.getElementById('app-loading-screen') && document.querySelector('.im-chat-view')?.style.display === 'flex';
  }, null, { ...BOOT, what: 'page booted' });
}

// [{title, description}] of the banners on show, oldest first.
function banners(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.ui-banner:not(.is-dismiss)')].map((b) => ({
      title: b.querySelector('.ui-banner__title')?.textContent ?? '',
      description: b.querySelector('.ui-banner__desc')?.textContent ?? '',
    })),
  );
}

// The first banner on show, once there is one.
async function firstBanner(page) {
  const [shown] = await until(null, async () => {
    const b = await banners(page);
    return b.length ? b : null;
  }, null, { what: 'banner' });
  return shown;
}

// The banner titled `title`, once it is on show (other banners may show beside it).
async function bannerTitled(page, title) {
  return until(null, async () => (await banners(page)).find((b) => b.title === title) ?? null, null, { what: `banner "${title}"` });
}

function clearBanners(page) {
  return page.evaluate(() => document.querySelectorAll('.ui-banner').forEach((b) => b.remove()));
}

// The backend's request log from now on: `since()` answers the entries after the mark,
// optionally only those of `method` and a path matching `path` (string or RegExp).
async function requestMark(backend) {
  const start = (await requests(backend)).length;
  return async (method, path) => {
    const log = (await requests(backend)).slice(start);
    return log.filter((r) => (!method || r.method === method) && (!path || (path instanceof RegExp ? path.test(r.path) : r.path === path)));
  };
}

// Answers the page's confirm dialogs with `answer` (changeable through the returned object)
// and records every dialog's message.
function dialogs(page, answer = true) {
  const d = { answer, messages: [] };
  page.on('dialog', (dialog) => {
    d.messages.push(dialog.message());
    if (dialog.type() === 'confirm' && d.answer) dialog.accept();
    else dialog.dismiss();
  });
  return d;
}

function openId(page) {
  return page.evaluate(async () => (await import('/js/os-core.js')).getCurrentSessionId());
}

export { openSignedIn, booted, banners, firstBanner, bannerTitled, clearBanners, requestMark, dialogs, openId, BOOT };
