// A page of the stand-in backend's origin that loads the message libraries (as the real page
// does, as classic scripts) and registers the service registry for a signed-in member, so
// that the renderer and the chat view can be driven from page.evaluate.
//
// In the page, `window.cv` offers:
//   cv.controller        a stand-in for the conversation controller's callbacks (contexts,
//                        read cursors, questions), recording what the view asked of it
//   cv.sse               a stream client stand-in: on(type, fn) returns the unsubscribe
//                        function; live() counts the live subscriptions; emit(type, data)
//   cv.makeView()        a mounted ChatView of the member (module imports are in cv.mods)
//   cv.conversation(id)  GET /conversations/<id> as the controller would hand it to open()

import { fixtureHead, openFixturePage } from './fixture-page.js';

const PAGE_PATH = '/__fixture/chat.html';

function pageHtml() {
  return `${fixtureHead({ style: 'html,body{margin:0;height:100%}#chat-panel{display:flex;flex-direction:column;height:100%}' })}<body><div id="chat-panel"></div>
<script type="module">
import { registerOsCore } from '/js/os-core.js';
const params = new URLSearchParams(location.search);
const cv = { token: params.get('token') || '', myId: params.get('me') || '' };
window.cv = cv;
cv.fetchWithAuth = (url, init = {}) => {
  const headers = new Headers(init.headers || {});
  if (cv.token) headers.set('Authorization', 'Bearer ' + cv.token);
  return fetch(url, { ...init, headers });
};
registerOsCore({
  fetchWithAuth: cv.fetchWithAuth,
  auth: { getToken: () => cv.token },
  API_URL: location.origin,
  renderer: null,
  notification: {},
  getCurrentSessionId: () => null,
  copyToClipboard: (t) => navigator.clipboard.writeText(t),
  switchSession: async () => {},
});

const handlers = new Map();
cv.sse = {
  on(type, fn) {
    const entry = { fn };
    if (!handlers.has(type)) handlers.set(type, new Set());
    handlers.get(type).add(entry);
    return () => handlers.get(type)?.delete(entry);
  },
  emit(type, data) {
    for (const e of [...(handlers.get(type) || [])]) e.fn(data);
  },
  live(type) {
    if (type) return handlers.get(type)?.size || 0;
    let n = 0;
    for (const set of handlers.values()) n += set.size;
    return n;
  },
};

const contexts = new Map();
cv.controller = {
  contexts,
  readCursors: [],
  questions: [],
  getConversationContext(id) {
    if (!contexts.has(id)) {
      contexts.set(id, { conversationID: id, messageMap: new Map(), isCatchingUp: false, sseBuffer: [],
        lastTokens: null, hasOlderMessages: false, oldestTurnId: '', isLoadingOlder: false });
    }
    return contexts.get(id);
  },
  patchReadCursor(id) { cv.controller.readCursors.push(id); },
  onQuestionAsked(q) { cv.controller.questions.push(q); },
};

cv.mods = {
  render: await import('/js/render.js'),
  im: await import('/js/im/index.js'),
};
cv.makeView = () => {
  const render = new cv.mods.render.Render();
  const { chatView, imPresence } = cv.mods.im.initChatView({
    render, sseClient: cv.sse, fetchWithAuth: cv.fetchWithAuth, apiUrl: location.origin, myId: cv.myId,
    chatInstance: cv.controller,
  });
  chatView.mount(document.getElementById('chat-panel'));
  cv.presence = imPresence;
  return chatView;
};
cv.conversation = async (id) => (await cv.fetchWithAuth(location.origin + '/conversations/' + encodeURIComponent(id))).json();
window.__fixtureReady = true;
</script></body></html>`;
}

// Opens the fixture page on `page` for the member of `token` (id `me`).
function openChatPage(page, backend, { token = '', me = '' } = {}) {
  return openFixturePage(page, backend, PAGE_PATH, pageHtml(), `?token=${encodeURIComponent(token)}&me=${encodeURIComponent(me)}`);
}

export { openChatPage };
