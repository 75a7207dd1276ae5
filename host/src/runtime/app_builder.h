// Assembles the application: plug-ins in registration order, the program's command handler
// and the setup hook, then builds it with the built-in context.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/web_platform.h"
#include "runtime/app.h"

namespace orvel {

using SetupHook = std::function<Status(App&)>;

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<WebPlatform> platform);

  // Same name as an earlier plug-in: replaces it in its place.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // The only handler of the program's own commands (a second call replaces the first).
  AppBuilder& command_handler(AppCommandHandler handler);
  AppBuilder& setup(SetupHook hook);

  // Starts the engine, installs the context (permission gate, built-in files, page calls,
  // page-API scripts), initialises the plug-ins in registration order and runs the setup
  // hook once. Every error is returned with what failed.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  std::unique_ptr<WebPlatform> platform_;
  PluginRegistry plugins_;
  AppCommandHandler command_handler_;
  SetupHook setup_;
};

}  // namespace orvel
