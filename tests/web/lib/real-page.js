// The real page (index.html with js/main.js) signed in through a seeded remembered sign-in, and
// what the conversation-action tests read and do on it: the banners on show, the requests the
// backend saw since a mark, the browser's confirm and alert dialogs, the controller module.

import { seedSignIn, until, requests, control, frames } from './client-page.js';

const BOOT = { timeout: 30000 };

// Opens the page signed in as `username`; resolves once the boot has finished and the page
// reads the session stream of the conversation it opened.
async function openSignedIn(page, backend, username, extra = {}) {
  const tokens = await seedSignIn(page, backend, username, `${username}1234`, extra);
  await page.goto(backend.url + '/');
  await booted(page);
  return tokens;
}

async function booted(page) {
  await until(page, () => !document.getElementById('app-loading-screen') && document.querySelector('.im-chat-view')?.style.display === 'flex', null, { ...BOOT, what: 'page booted' });
  await streamFollows(page);
}

// Runs in the page: whether the session stream is open for the conversation the page has open.
// The stream follows the open conversation, and whatever the backend sends while the page moves
// from one stream to the next is not read; once the new one is open, the backend has it too.
async function onOpenStream() {
  const sse = (await import('/js/chat.js')).getSseClient();
  const open = (await import('/js/os-core.js')).getCurrentSessionId() || null;
  return sse.connected && sse.eventSource?.readyState === EventSource.OPEN && (sse.params.sessionID || null) === open;
}

// Resolves once the page reads the session stream of the conversation it has open.
function streamFollows(page) {
  return until(page, onOpenStream, null, { ...BOOT, what: 'the stream of the open conversation' });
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

// The requests the page sends from now on, as "METHOD /path", in the order it sent them. The
// browser reports a request as it goes out, so a request the page made is listed once a later
// one has been answered, however slowly the first travels.
function pageRequests(page) {
  const sent = [];
  page.on('request', (r) => sent.push(`${r.method()} ${new URL(r.url()).pathname}`));
  return sent;
}

// Resolves once the page's next request of `method` to `path` (whose URL passes `test`, when
// given) has ended, answered or failed (a request the page cancels ends too), and the page has
// drawn what it did with it.
function requestSettled(page, method, path, test = () => true) {
  return new Promise((resolve) => {
    const done = (r) => {
      const url = new URL(r.url());
      if (r.method() !== method || url.pathname !== path || !test(url)) return;
      page.off('requestfinished', done);
      page.off('requestfailed', done);
      resolve(frames(page).catch(() => {}));
    };
    page.on('requestfinished', done);
    page.on('requestfailed', done);
  });
}

// Resolves once the page has received everything the backend sent on the member's session
// stream until now: a marker sent after it comes last, as one stream keeps its order. The
// marker is sent again while the page has not seen it: a page that has just opened another
// conversation moves to a new stream, and a marker written to the one it left is never read.
async function streamCaughtUp(page, backend, username) {
  const id = await page.evaluate(async () => {
    const mark = `flush-${Math.random()}`;
    window.__flushed = window.__flushed || new Set();
    const off = (await import('/js/chat.js')).getSseClient().on('test.flush', (d) => {
      if (d?.id !== mark) return;
      window.__flushed.add(mark);
      off();
    });
    return mark;
  });
  const end = Date.now() + 30000;
  for (;;) {
    await control(backend, 'events/emit', { data: { type: 'test.flush', id }, username, kind: 'session' });
    try {
      await until(page, (mark) => window.__flushed.has(mark), id, { timeout: 2000, what: 'the stream to catch up' });
      break;
    } catch (err) {
      if (Date.now() > end) throw err;
    }
  }
  await frames(page);
}

function openId(page) {
  return page.evaluate(async () => (await import('/js/os-core.js')).getCurrentSessionId());
}

export { openSignedIn, booted, streamFollows, banners, firstBanner, bannerTitled, clearBanners, requestMark, dialogs, pageRequests, requestSettled, streamCaughtUp, openId, BOOT };
