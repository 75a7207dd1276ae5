// A blank page of the stand-in backend's origin that links the token sheet and the UI kit
// bundle, holds the portal and exposes the kit's entry module as `window.kit`. It is served
// through request interception with the content security policy of the built-in pages, so
// anything in the kit that needs eval or remote content fails here as it would in the host.

const CSP = [
  "default-src 'self'",
  "script-src 'self' 'unsafe-inline'",
  "style-src 'self' 'unsafe-inline'",
  "connect-src 'self'",
  "img-src 'self' blob: data:",
  'frame-src blob:',
].join('; ');

function kitPageHtml({ head = '', body = '' } = {}) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<link rel="stylesheet" href="/css/variables.css">
<link rel="stylesheet" href="/css/ui-kit.bundle.css">
${head}
</head><body>
${body}
<div id="ui-portal" data-ui-kit-portal></div>
<script type="module">import * as kit from '/js/ui-kit/index.js'; window.kit = kit;</script>
</body></html>`;
}

// Serves `html` at `path` of the backend's origin with the built-in pages' policy.
async function serveFixture(page, backend, path, html) {
  await page.route(backend.url + path, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'text/html; charset=utf-8',
      headers: { 'Content-Security-Policy': CSP },
      body: html,
    }),
  );
}

// Opens the kit page and waits for the kit. Returns the page.
async function openKitPage(page, backend, parts = {}) {
  const path = parts.path || '/__fixtures/ui-kit.html';
  await serveFixture(page, backend, path, kitPageHtml(parts));
  await page.goto(backend.url + path);
  await page.waitForFunction(() => window.kit !== undefined);
  return page;
}

export { CSP, kitPageHtml, serveFixture, openKitPage };
