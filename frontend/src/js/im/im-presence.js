// Which members are online, as the session stream's `im.presence` events report it. A member
// never reported counts as offline. One cache per sign-in; its subscription lasts the page.

class ImPresence {
  constructor(sseClient) {
    this.online = new Map();
    sseClient?.on?.('im.presence', (data) => {
      const p = data && data.data && typeof data.data === 'object' ? data.data : data;
      if (!p || !p.userID) return;
      this.online.set(p.userID, Boolean(p.online));
    });
  }

  isOnline(userID) {
    return this.online.get(userID) === true;
  }
}

export { ImPresence };
