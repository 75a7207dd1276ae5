// A page of the stand-in backend's origin that boots the conversation controller the way the
// page boot does at every sign-in: a renderer for the chat view, initChatView with the
// controller's stream and callbacks, setChatView, then initChat. It has the sidebar's list and
// the chat column and loads the message libraries as classic scripts.
//
// In the page, `window.app` offers:
//   app.chat             the controller module (js/chat.js)
//   app.signIn(u, p)     sign in and start the chat (resolves when initChat has finished)
//   app.signOut()        log out (the controller's reset and the bridge stream's close run)
//   app.view             the chat view of the newest sign-in
//   app.bus(type)        how often `type` reached the event bus since the page loaded

import { fixtureHead, openFixturePage } from './fixture-page.js';

const PAGE_PATH = '/__fixture/conversations.html';

function pageHtml() {
  return `${fixtureHead({
    sheets: ['/css/conversation-list.css', '/css/question.css'],
    style: 'html,body{margin:0;height:100%}body{display:flex}#chat-panel{display:flex;flex-direction:column;height:100%;flex:1}',
  })}<body>
<div id="conversation-sidebar"><div id="conversation-list"></div></div>
<div id="conversation-divider" style="width:5px;align-self:stretch;cursor:col-resize"></div>
<div id="chat-panel"></div>
<div id="ui-portal" data-ui-kit-portal></div>
<script type="module">
import * as chat from '/js/chat.js';
import { Render } from '/js/render.js';
import { initChatView } from '/js/im/index.js';
import { onSSEEvent } from '/js/os-core.js';
import { CHANGELOG } from '/js/changelog.js';

const counts = new Map();
const app = { chat, view: null };
window.app = app;
app.bus = (type) => {
  if (!counts.has(type)) {
    counts.set(type, 0);
    onSSEEvent(type, () => counts.set(type, counts.get(type) + 1));
  }
  return counts.get(type);
};
chat.auth.onLogout = async () => {
  chat.resetChatState();
  chat.closeBridgeSSE();
};
app.signIn = async (username, password) => {
  // The release notes count as read unless a test asks for them.
  if (!app.keepChangelog) localStorage.setItem('orvel_changelog_seen', CHANGELOG[0].version);
  await chat.auth.login(username, password);
  const user = chat.auth.getUser();
  const { chatView, imPresence } = initChatView({
    render: new Render(),
    sseClient: chat.getSseClient(),
    fetchWithAuth: chat.getFetchWithAuth(),
    apiUrl: chat.getApiUrl(),
    myId: user.id,
    chatInstance: chat.chatInstance,
  });
  chat.setChatView({ chatView, imPresence });
  app.view = chatView;
  await chat.initChat();
};
app.signOut = () => chat.auth.logout();
window.__fixtureReady = true;
</script></body></html>`;
}

function openConversationsPage(page, backend) {
  return openFixturePage(page, backend, PAGE_PATH, pageHtml());
}

// Signs `username` in on a freshly opened page; resolves once the session stream is open
// and the open conversation has caught up, so that events sent from then on arrive.
async function signedIn(page, backend, username, password = `${username}1234`) {
  await openConversationsPage(page, backend);
  await page.evaluate(([u, p]) => window.app.signIn(u, p), [username, password]);
  await page.waitForFunction(() => {
    const { chat, view } = window.app;
    const ctx = view.conversationID ? chat.getOrCreateContext(view.conversationID, false) : null;
    return chat.getSseClient().connected && !(ctx && ctx.isCatchingUp);
  });
}

// The access token the page holds (for REST calls made on the member's behalf).
function pageToken(page) {
  return page.evaluate(() => localStorage.getItem('orvel_access_token'));
}

export { openConversationsPage, signedIn, pageToken, PAGE_PATH };
