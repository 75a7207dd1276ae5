// Entry of the chat view: made at every sign-in by the page boot, which hands the result to
// the conversation controller (setChatView). The view reaches the controller only through the
// callbacks built here; a function the controller does not provide is left out.

import { ChatView } from './im-chat.js';
import { ImPresence } from './im-presence.js';

function initChatView({ render, sseClient, fetchWithAuth, apiUrl = '', myId = '', chatInstance } = {}) {
  const imPresence = new ImPresence(sseClient);
  const chat = chatInstance || {};
  const has = (name) => typeof chat[name] === 'function';
  const callbacks = {};
  if (has('patchReadCursor')) callbacks.onReadCursor = (id) => chat.patchReadCursor(id);
  if (has('prependNewConversation') || has('onChatViewNewSession')) {
    callbacks.onNewSession = (sessionID, firstText) => {
      if (has('prependNewConversation')) chat.prependNewConversation(sessionID, firstText);
      if (has('onChatViewNewSession')) chat.onChatViewNewSession(sessionID);
    };
  }
  if (has('getConversationContext')) callbacks.getContext = (id) => chat.getConversationContext(id) || null;
  if (has('onQuestionAsked')) callbacks.onQuestionAsked = (request) => chat.onQuestionAsked(request);
  const chatView = new ChatView({ render, sseClient, fetchWithAuth, apiUrl, myId, presence: imPresence, callbacks });
  return { chatView, imPresence };
}

export { initChatView };
