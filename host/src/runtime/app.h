// The running application: the installed context, the engine, the plug-ins and the command
// router. Made by AppBuilder; lives on the main thread.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/host_directories.h"
#include "platform/web_platform.h"
#include "runtime/app_context.h"
#include "runtime/asset_server.h"
#include "runtime/channel.h"
#include "runtime/command_router.h"
#include "runtime/plugin_registry.h"
#include "runtime/resource_table.h"

namespace orvel {

class App final : private WindowObserver {
 public:
  App(AppContext context, std::unique_ptr<WebPlatform> platform, PluginRegistry plugins,
      AppCommandHandler app_commands);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const AppContext& context() const { return context_; }
  WebPlatform& platform() { return *platform_; }
  const PluginRegistry& plugins() const { return plugins_; }
  // The member's folders, taken from the environment once when the application is made.
  const HostDirectories& directories() const { return directories_; }
  // The per-user data and configuration folders of the application identifier (not made
  // here; empty when the system names no such folder).
  std::string app_data_dir() const;
  std::string app_config_dir() const;
  CommandRouter& router() { return router_; }
  // The permission checker of the context: plug-ins add dialog picks to the file scope here.
  PermissionChecker& permission_checker() { return context_.permissions->checker(); }

  // The channel that argument `arg` of `request` names (a core.Channel of the calling page).
  // Error, naming the command and the argument, when it is missing or not a channel.
  Result<Channel> channel(const CommandRequest& request, std::string_view arg);

  // Runs `task` on the main thread after everything posted before it. Any thread.
  void post_to_main(std::function<void()> task);

  // The objects pages hold by number (watches, open files), closed by resources.close.
  ResourceTable& resources() { return resources_; }

  // Creates a window. The plug-ins may first adjust its WindowSpec (a saved geometry). Its
  // pages get, at document start and in the top-level document only: the bridge (as the
  // window's keyed script, with each document's own page key), the page-API scripts (when the
  // configuration switches them on), the plug-ins' scripts in registration order, then the
  // window's own scripts. A window without an icon gets the context's default window icon.
  Result<WebWindow*> create_window(WindowSpec spec);

  // Registers a plug-in after the build has started (replacing one of the same name in its
  // place) and initialises it at once.
  Status register_plugin(std::unique_ptr<Plugin> plugin);

  // Serves the built-in files and page calls. Called once by the build, before any window.
  Status install();

  // Runs the event loop until the last window has closed (or a restart is asked for), then
  // every plug-in's exit hook in registration order. Returns the process exit code.
  int run();

  // Ends the event loop with the windows still open, so that the exit hooks run (state
  // saved, children ended) and the program then starts again. Main thread.
  void request_restart();
  bool restart_requested() const { return restart_requested_; }

 private:
  // Window events from the platform.
  void window_closing(WebWindow& window) override;
  void document_ended(WebWindow& window) override;
  // Dropped files and folders become reachable through the file group for the rest of the run.
  void files_dropped(WebWindow& window, const std::vector<std::string>& paths) override;

  std::unique_ptr<WebPlatform> platform_;
  AppContext context_;
  HostDirectories directories_;
  PluginRegistry plugins_;
  ResourceTable resources_;
  PluginRegistry core_plugins_;  // the shell's own groups
  CommandRouter router_;
  AssetServer assets_;
  std::shared_ptr<PageCallbacks> callbacks_;
  bool restart_requested_ = false;
};

}  // namespace orvel
