#include "runtime/command_router.h"

namespace orvel {

CommandRouter::CommandRouter(std::shared_ptr<const CommandGate> gate, const PluginRegistry& plugins,
                             AppCommandHandler app_commands, const PluginRegistry* core)
    : gate_(std::move(gate)),
      plugins_(plugins),
      app_commands_(std::move(app_commands)),
      core_(core) {}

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
    // A host operation. One that no plug-in group defines is not found, whoever asks; every
    // other one is decided by the gate before any plug-in sees the call.
    if (!gate_->knows(name)) {
      request.responder.reject(not_found_text(name));
      return;
    }
    GateVerdict verdict = gate_->check(request.caller, name);
    if (!verdict.allowed) {
      request.responder.reject(verdict.refusal.empty() ? not_allowed_text(name) : verdict.refusal);
      return;
    }
    std::string_view group = std::string_view(name).substr(0, dot);
    Plugin* plugin = core_ != nullptr ? core_->find(group) : nullptr;
    if (plugin == nullptr) plugin = plugins_.find(group);
    if (plugin == nullptr ||
        !plugin->handle_operation(std::string_view(name).substr(dot + 1), request, verdict.scope)) {
      request.responder.reject(not_found_text(name));
    }
    return;
  }

  // The program's own commands: the gate lets the built-in pages call them without a grant
  // and refuses them to every other page.
  if (GateVerdict verdict = gate_->check(request.caller, name); !verdict.allowed) {
    request.responder.reject(verdict.refusal.empty() ? not_allowed_text(name) : verdict.refusal);
    return;
  }
  if (!app_commands_ || !app_commands_(request)) {
    request.responder.reject(not_found_text(name));
  }
}

}  // namespace orvel
