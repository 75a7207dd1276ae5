// Shared fixtures for the browser tests: the stand-in backend on a free loopback port and
// Debian's Chromium driven by playwright-core, each test with a fresh profile.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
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

// Launches Chromium with a fresh user-data folder; returns {context, close}.
// launchPersistentContext is what takes a user-data folder in playwright.
async function launchBrowser(options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvel-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: options.viewport || { width: 1280, height: 800 },
    ...options.contextOptions,
  });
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
      await context.close().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Starts a backend and a browser together for one test; `t.after` closes both.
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
