#include "runtime/bridge_script.h"

namespace orvel {

// invoke(cmd, args) posts the arguments as JSON to ipc://localhost/<cmd>. It keeps its own
// reference to fetch, taken before any page script runs, so that a page replacing
// window.fetch does not change how host calls travel. A refusal or host error rejects with
// the host's text.
std::string_view bridge_script() {
  return R"js((() => {
  'use strict';
  if (window.__HOST_INTERNALS__) return;
  const send = window.fetch.bind(window);
  async function invoke(cmd, args = {}) {
    const response = await send('ipc://localhost/' + encodeURIComponent(String(cmd)), {
      method: 'POST',
      body: JSON.stringify(args === undefined || args === null ? {} : args),
      cache: 'no-store',
    });
    const text = await response.text();
    if (!response.ok) throw text;
    return text === '' ? null : JSON.parse(text);
  }
  Object.defineProperty(window, '__HOST_INTERNALS__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
)js";
}

}  // namespace orvel
