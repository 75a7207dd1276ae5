/*
 * Routes the page's shell calls: "open" goes to the plug-in's own address opener, other operations
 * to the sidecar part, whose children are ended at program exit and when a document ends.
 */
#include "plugins/shell/shell_plugin.h"

#include "runtime/app.h"

namespace orvel {

Status ShellPlugin::initialize(App& app) {
  SidecarServices& sidecar = sidecar_.services();
  // An opener supplied at construction is kept. The default one holds `app` by reference, so the
  // application must outlive its use.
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

std::vector<PageScript> ShellPlugin::page_scripts() const {
  return {{std::string(link_opening_script()), /*top_frame_only=*/true}};
}

bool ShellPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                   const CommandScope& scope) {
  if (operation == "open") {
    open(request);
    return true;
  }
  return sidecar_.Handle(operation, request, scope);
}

void ShellPlugin::on_exit(App& app) { sidecar_.KillAll(); }

void ShellPlugin::on_document_ended(App& app, WebWindow& window) { sidecar_.KillAll(); }

}  // namespace orvel
