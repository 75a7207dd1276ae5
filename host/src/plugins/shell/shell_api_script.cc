#include "plugins/shell/shell_api_script.h"

namespace orvel {

// shell.open(path): opens an address with the desktop's default handler (the host decides
// which addresses it opens).
std::string_view shell_api_script() {
  return R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.shell) return;
  const invoke = host.core.invoke;
  const open = (path) => invoke('shell.open', { path });
  Object.defineProperty(host, 'shell', { value: Object.freeze({ open }), enumerable: true });
})();
)js";
}

}  // namespace orvel
