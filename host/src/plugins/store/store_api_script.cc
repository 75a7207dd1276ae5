#include "plugins/store/store_api_script.h"

namespace orvel {

// store.load(path) resolves to a store object; path is a file name relative to the per-user
// data folder. get(key) resolves to the value or undefined when the key is absent;
// set(key, value), delete(key) (resolves to whether the key existed) and save().
std::string_view store_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.store) return;
  const invoke = host.core.invoke;

  class Store {
    #rid;
    constructor(rid) {
      this.#rid = rid;
    }
    async get(key) {
      const found = await invoke('store.get', { rid: this.#rid, key });
      return found && found.exists ? found.value : undefined;
    }
    async set(key, value) {
      await invoke('store.set', { rid: this.#rid, key, value: value === undefined ? null : value });
    }
    delete(key) {
      return invoke('store.delete', { rid: this.#rid, key });
    }
    async save() {
      await invoke('store.save', { rid: this.#rid });
    }
  }

  async function load(path) {
    return new Store(await invoke('store.load', { path }));
  }

  Object.defineProperty(host, 'store', { value: Object.freeze({ load }), enumerable: true });
})();
)js";
}

}  // namespace orvel
