#include "plugins/window_state/window_state_api_script.h"

namespace orvel {

// The window's geometry is saved and restored by the host alone; the page is granted no
// operation of the group, so its namespace has no functions.
std::string_view window_state_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.windowState) return;
  Object.defineProperty(host, 'windowState', { value: Object.freeze({}), enumerable: true });
})();
)js";
}

}  // namespace orvel
