#include "plugins/shell/shell_api_script.h"

#include <string>

#include "plugins/shell/shell_command_script.h"

namespace orvel {

// shell.open(path): opens an address with the desktop's default handler (the host decides
// which addresses it opens). shell.Command: the sidecar runs (shell_command_script.cc).
std::string_view shell_api_script() {
  static const std::string script = std::string(R"js((() => {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.shell) return;
  const { invoke, Channel } = host.core;
  const open = (path) => invoke('shell.open', { path });
  const Command = )js") + std::string(shell_command_script()) +
                                    R"js(;
  Object.defineProperty(host, 'shell', { value: Object.freeze({ open, Command }), enumerable: true });
})();
)js";
  return script;
}

}  // namespace orvel
