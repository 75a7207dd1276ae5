#include "runtime/core_api_script.h"

namespace orvel {

// core.Channel: `new Channel()`, set `onmessage`, pass the channel as a value inside the
// arguments of invoke. The host's messages reach onmessage one at a time, in the order sent;
// one that arrives early (which the host does not do, but nothing here relies on it) waits
// for the ones before it. After the host's end mark the callback is unregistered.
//
// path.resourceDir / appDataDir / homeDir: the absolute folders, through
// path.resolveDirectory { directory: "Resource" | "AppData" | "Home" }.
std::string_view core_api_script() {
  return R"js((() => {
  'use strict';
  const internals = window.__HOST_INTERNALS__;
  if (!internals || window.__HOST__) return;
  const invoke = internals.invoke;

  class Channel {
    #id;
    #next = 0;
    #early = new Map();
    #ended = false;

    constructor() {
      this.onmessage = () => {};
      this.#id = internals.transformCallback((packet) => this.#receive(packet));
    }

    get id() {
      return this.#id;
    }

    #receive(packet) {
      if (!packet || typeof packet.index !== 'number') return;
      this.#early.set(packet.index, packet);
      while (this.#early.has(this.#next)) {
        const p = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#next += 1;
        if (p.end) {
          this.#ended = true;
          internals.unregisterCallback(this.#id);
          this.#early.clear();
          return;
        }
        try {
          this.onmessage(p.message);
        } catch (err) {
          console.error('[host] channel handler failed:', err);
        }
      }
    }

    toJSON() {
      return '__CHANNEL__:' + this.#id;
    }
  }

  const directory = (name) => () => invoke('path.resolveDirectory', { directory: name });

  const host = {
    core: Object.freeze({ Channel, invoke }),
    path: Object.freeze({
      resourceDir: directory('Resource'),
      appDataDir: directory('AppData'),
      homeDir: directory('Home'),
    }),
  };
  Object.defineProperty(window, '__HOST__', {
    value: host,
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";
}

}  // namespace orvel
