// Entry of the chat view: made at every sign-in by the page boot, which hands the result to
// the conversation controller (setChatView). The view reaches the controller only through the
// callbacks built here; a function the controller does not provide is left out.

import { ChatView } from './im-chat.js';
import { ImPresence } from './im-presence.js';

// `syncEngine` (inside the desktop host): {getDirtyFiles, flushDirtyFiles}, so that a send waits
// for local changes to reach the workspace first.
function initChatView({ render, sseClient, fetchWithAuth, apiUrl = '', myId = '', chatInstance, syncEngine } = {}) {
  const imPresence = new ImPresence(sseClient);
  const chat = chatInstance || {};
  const has = (name) => typeof chat[name] === 'function';
  const callbacks = {};
  if (has('patchReadCursor')) callbacks.onReadCursor = (id) => chat.patchReadCursor(id);
  if (has('prependNewConversation') || has('onChatViewNewSession')) {
    // Resolves once the controller has caught the new conversation up from its start.
    callbacks.onNewSession = async (sessionID, firstText) => {
      if (has('prependNewConversation')) chat.prependNewConversation(sessionID, firstText);
      if (has('onChatViewNewSession')) await chat.onChatViewNewSession(sessionID);
    };
  }
  if (has('getConversationContext')) callbacks.getContext = (id) => chat.getConversationContext(id) || null;
  if (syncEngine && typeof syncEngine.getDirtyFiles === 'function' && typeof syncEngine.flushDirtyFiles === 'function') {
    callbacks.getDirtyFiles = () => syncEngine.getDirtyFiles();
    callbacks.flushDirtyFiles = (limitMs) => syncEngine.flushDirtyFiles(limitMs);
  }
  if (has('onQuestionAsked')) callbacks.onQuestionAsked = (request) => chat.onQuestionAsked(request);
  const chatView = new ChatView({ render, sseClient, fetchWithAuth, apiUrl, myId, presence: imPresence, callbacks });
  return { chatView, imPresence };
}

export { initChatView };
