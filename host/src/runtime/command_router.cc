#include "runtime/command_router.h"

#include "runtime/page_origin.h"

namespace orvel {

CommandRouter::CommandRouter(std::shared_ptr<const CommandGate> gate, const PluginRegistry& plugins,
                             AppCommandHandler app_commands)
    : gate_(std::move(gate)), plugins_(plugins), app_commands_(std::move(app_commands)) {}

std::string CommandRouter::not_found_text(const std::string& command) {
  return "Command " + command + " not found";
}

std::string CommandRouter::not_allowed_text(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

void CommandRouter::dispatch(CommandRequest request) {
  const std::string name = request.name;
  std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    // A host operation. The gate decides before any plug-in sees the call, so an operation
    // that is not granted is refused even when no plug-in knows it.
    GateVerdict verdict = gate_->check(request.caller, name);
    if (!verdict.allowed) {
      request.responder.reject(not_allowed_text(name));
      return;
    }
    Plugin* plugin = plugins_.find(std::string_view(name).substr(0, dot));
    if (plugin == nullptr ||
        !plugin->handle_operation(std::string_view(name).substr(dot + 1), request, verdict.scope)) {
      request.responder.reject(not_found_text(name));
    }
    return;
  }

  // The program's own commands need no grant on the built-in pages; from any other page
  // they go through the gate like everything else.
  if (request.caller.origin != kAppOrigin) {
    if (!gate_->check(request.caller, name).allowed) {
      request.responder.reject(not_allowed_text(name));
      return;
    }
  }
  if (!app_commands_ || !app_commands_(request)) {
    request.responder.reject(not_found_text(name));
  }
}

}  // namespace orvel
