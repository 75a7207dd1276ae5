// What the fixture pages of the chat share: a document at the stand-in backend's origin whose
// head loads the message libraries as the real page does (classic scripts) with the chat's
// style sheets, served from a fixed path through the browser's routing and opened there.

const BASE_SHEETS = ['/css/variables.css', '/vendor/remixicon/fonts/remixicon.css', '/css/highlight-github.min.css', '/css/chat.css', '/css/conversation-info.css'];
const LIBRARIES = ['/js/marked.min.js', '/js/purify.min.js', '/js/highlight.min.js'];

// The document up to the end of its head: the shared sheets, then `sheets`, the libraries and
// the page's own `style` rules.
function fixtureHead({ sheets = [], style = '' } = {}) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>fixture</title>
${[...BASE_SHEETS, ...sheets].map((href) => `<link rel="stylesheet" href="${href}">`).join('\n')}
${LIBRARIES.map((src) => `<script src="${src}"></script>`).join('\n')}
<style>${style}</style>
</head>`;
}

// Serves `html` at `pagePath` of the backend's origin, opens it (with `query`) and waits until
// its module script has set window.__fixtureReady.
async function openFixturePage(page, backend, pagePath, html, query = '') {
  await page.route(`${backend.url}${pagePath}*`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
  await page.goto(`${backend.url}${pagePath}${query}`);
  await page.waitForFunction(() => window.__fixtureReady === true);
}

export { fixtureHead, openFixturePage };
