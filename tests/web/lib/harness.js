// Shared fixtures for the browser tests: the stand-in backend on a free loopback port and
// Debian's Chromium driven by playwright-core. A test file shares one browser; each test gets
// a context of its own, which keeps its own storage, cookies and cache.

import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { createBackend } from '../../../backend/server.js';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the stand-in backend with its test controls. Options go to createBackend
// (frontendRoot, ...).
async function startBackend(options = {}) {
  return createBackend({ port: 0, testControl: true, ...options });
}

// node's test runner runs every file in a process of its own and marks it in the
// environment. There the browser lives as long as the file: it is started by the first test
// that needs it and closed after the file's last test. Elsewhere (the benchmarks, a test file
// run by hand) it is closed as soon as no context of it is open, so that the process can end.
const UNDER_TEST_RUNNER = Boolean(process.env.NODE_TEST_CONTEXT);
let browserPromise = null;
let openContexts = 0;

function sharedBrowser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    // A launch that failed is not kept, so that the next test tries again and reports its own
    // failure.
    browserPromise.catch(() => {
      browserPromise = null;
    });
  }
  return browserPromise;
}

async function closeSharedBrowser() {
  const pending = browserPromise;
  browserPromise = null;
  if (pending) await (await pending.catch(() => null))?.close().catch(() => {});
}

if (UNDER_TEST_RUNNER) after(closeSharedBrowser);

// Opens a fresh context in the file's browser; returns {context, newPage, close}.
async function launchBrowser(options = {}) {
  const browser = await sharedBrowser();
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    ...options.contextOptions,
  });
  openContexts += 1;
  let closed = false;
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.on('pageerror', (err) => {
        page.__errors = page.__errors || [];
        page.__errors.push(err);
      });
      return page;
    },
    async close() {
      if (closed) return;
      closed = true;
      await context.close().catch(() => {});
      openContexts -= 1;
      if (!UNDER_TEST_RUNNER && openContexts === 0) await closeSharedBrowser();
    },
  };
}

// Starts a backend and a browser context together for one test; `t.after` closes both.
async function setup(t, options = {}) {
  const backend = await startBackend(options.backend);
  const browser = await launchBrowser(options.browser);
  t.after(async () => {
    await browser.close();
    await backend.close();
  });
  return { backend, browser, page: await browser.newPage() };
}

export { startBackend, launchBrowser, setup, CHROMIUM, CHROMIUM_ARGS };
