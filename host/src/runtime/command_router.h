// The one point where every page call arrives. It asks the permission gate first and only
// then hands the call to a plug-in (names "<group>.<operation>") or to the program's own
// command handler (every other name), and answers what neither takes with the refusal texts
// the page relies on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/command_gate.h"
#include "runtime/command_request.h"
#include "runtime/plugin_registry.h"

namespace orvel {

// The program's own command handler: returns true when it handled (and answered) the
// request; false when the name is not one of its commands, without touching the responder.
using AppCommandHandler = std::function<bool(CommandRequest&)>;

class CommandRouter {
 public:
  // `core`: the shell's own groups (such as "path"), looked up before the plug-ins.
  CommandRouter(std::shared_ptr<const CommandGate> gate, const PluginRegistry& plugins,
                AppCommandHandler app_commands, const PluginRegistry* core = nullptr);

  // Settles the request's responder, now or (for plug-in work) later.
  void dispatch(CommandRequest request);

  static std::string not_found_text(const std::string& command);
  static std::string not_allowed_text(const std::string& command);

 private:
  std::shared_ptr<const CommandGate> gate_;
  const PluginRegistry& plugins_;
  AppCommandHandler app_commands_;
  const PluginRegistry* core_;
};

}  // namespace orvel
