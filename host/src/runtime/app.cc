#include "runtime/app.h"

#include "runtime/asset_scheme_handler.h"
#include "runtime/bridge_script.h"
#include "runtime/ipc_scheme_handler.h"
#include "runtime/page_origin.h"

namespace orvel {

App::App(AppContext context, std::unique_ptr<WebPlatform> platform, PluginRegistry plugins,
         AppCommandHandler app_commands)
    : platform_(std::move(platform)),
      context_(std::move(context)),
      plugins_(std::move(plugins)),
      router_(context_.permissions, plugins_, std::move(app_commands)),
      assets_(context_.assets, context_.config.content_security_policy, platform_->debug_log()) {}

Status App::install() {
  // The page origin is a secure context (like https), and its pages may call the backend
  // with CORS. It must not be registered as a local scheme: that stops module loading.
  if (Status s = platform_->register_scheme(kAppScheme, {.secure = true, .cors_enabled = true},
                                            std::make_shared<AssetSchemeHandler>(assets_));
      !s.ok()) {
    return s;
  }
  return platform_->register_scheme(kIpcScheme, {.secure = true, .cors_enabled = true},
                                    std::make_shared<IpcSchemeHandler>(router_));
}

Result<WebWindow*> App::create_window(WindowSpec spec) {
  std::vector<PageScript> scripts;
  scripts.push_back({std::string(bridge_script()), true});
  if (context_.config.with_global_host_api) {
    for (const PageScript& s : context_.page_api_scripts) scripts.push_back(s);
  }
  for (const auto& plugin : plugins_.all()) {
    for (PageScript& s : plugin->page_scripts()) scripts.push_back(std::move(s));
  }
  for (PageScript& s : spec.scripts) scripts.push_back(std::move(s));
  spec.scripts = std::move(scripts);
  if (!spec.icon) spec.icon = context_.default_window_icon;
  Result<WebWindow*> window = platform_->create_window(spec);
  if (!window.ok()) return MakeError("create window " + spec.label + ": " + window.error().message);
  return window;
}

Status App::register_plugin(std::unique_ptr<Plugin> plugin) {
  Plugin& p = plugins_.add(std::move(plugin));
  if (Status s = p.initialize(*this); !s.ok()) {
    return MakeError("plug-in " + p.name() + ": " + s.message());
  }
  return {};
}

int App::run() {
  platform_->run_event_loop();
  for (const auto& plugin : plugins_.all()) plugin->on_exit(*this);
  return 0;
}

}  // namespace orvel
