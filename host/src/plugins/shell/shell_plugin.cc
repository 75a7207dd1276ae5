#include "plugins/shell/shell_plugin.h"

#include "runtime/app.h"

namespace orvel {

Status ShellPlugin::initialize(App& app) {
  SidecarServices& sidecar = sidecar_.services();
  if (sidecar.launcher == nullptr) return MakeError("the child process launcher is missing");
  if (!sidecar.open_channel) {
    sidecar.open_channel = [&app](const CommandRequest& request,
                                  std::string_view name) -> Result<SidecarChannel> {
      Result<Channel> channel = app.channel(request, name);
      if (!channel.ok()) return channel.error();
      return SidecarChannel([channel = *channel](const nlohmann::json& m) { channel.send(m); });
    };
  }
  return {};
}

bool ShellPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                   const CommandScope& scope) {
  return sidecar_.Handle(operation, request, scope);
}

void ShellPlugin::on_exit(App& app) { sidecar_.KillAll(); }

}  // namespace orvel
