/*
 * Ties the engine, the context and the plug-ins together. Page requests reach either the built-in
 * assets or the command router through two schemes, while window events and the exit are handed to
 * the plug-ins in turn. The shell's own groups sit in a separate registry that goes to the router,
 * so the hooks called here do not reach them. The schemes are installed before the first window,
 * and the exit hooks run once the event loop has ended.
 */
#include "runtime/app.h"

#include "runtime/asset_scheme_handler.h"
#include "runtime/bridge_script.h"
#include "runtime/ipc_scheme_handler.h"
#include "runtime/page_origin.h"
#include "runtime/path_plugin.h"
#include "runtime/resources_plugin.h"

namespace orvel {
namespace {

PluginRegistry make_core_plugins(const HostDirectories& directories, const AppConfig& config,
                                 ResourceTable& resources) {
  PluginRegistry core;
  core.add(std::make_unique<PathPlugin>(directories, config.identifier));
  core.add(std::make_unique<ResourcesPlugin>(resources));
  return core;
}

// A context without a permission authority grants nothing.
AppContext with_permissions(AppContext context) {
  // permission_checker() dereferences the gate without a test, so it must not stay null.
  if (!context.permissions) context.permissions = PermissionGate::GrantingNothing();
  return context;
}

}  // namespace

// Members are initialised in declaration order, and later ones use earlier ones: the router takes
// the gate that with_permissions has filled in, and the core plug-ins take resources_.
App::App(AppContext context, std::unique_ptr<WebPlatform> platform, PluginRegistry plugins,
         AppCommandHandler app_commands)
    : platform_(std::move(platform)),
      context_(with_permissions(std::move(context))),
      directories_(host_directories_from_environment()),
      plugins_(std::move(plugins)),
      core_plugins_(make_core_plugins(directories_, context_.config, resources_)),
      router_(context_.permissions, plugins_, std::move(app_commands), &core_plugins_),
      assets_(context_.assets, context_.config.content_security_policy, platform_->debug_log()),
      callbacks_(std::make_shared<PageCallbacks>(platform_.get())) {}

App::~App() {
  // Channels share callbacks_ and can outlive the App, while it was made with a plain pointer to
  // the platform. It is therefore detached while the platform still exists.
  callbacks_->detach();
  // platform_ is declared first and so destroyed last; a late window event would otherwise reach
  // plug-ins that are already gone.
  platform_->set_window_observer(nullptr);
}

std::string App::app_data_dir() const {
  // Without this test the result would be "/" plus the identifier, a folder at the file system
  // root.
  if (directories_.data.empty()) return {};
  return directories_.data + "/" + context_.config.identifier;
}

std::string App::app_config_dir() const {
  if (directories_.config.empty()) return {};
  return directories_.config + "/" + context_.config.identifier;
}

Result<Channel> App::channel(const CommandRequest& request, std::string_view arg) {
  auto it = request.args.find(arg);
  std::optional<std::uint32_t> id;
  if (it != request.args.end()) id = Channel::ParseArgument(*it);
  // A missing argument and an unreadable one both leave id empty and share this error. Channel
  // number 0 would still pass, as only presence is tested.
  if (!id) {
    return MakeError("Command " + request.name + ": argument " + std::string(arg) +
                     " is not a channel");
  }
  // Window and origin come from the caller of the request, not from the argument.
  return Channel(callbacks_, request.caller.window_label, request.caller.origin, *id);
}

void App::post_to_main(std::function<void()> task) { platform_->post_to_main(std::move(task)); }

Status App::install() {
  // Set before any window exists, so that no window event is missed.
  platform_->set_window_observer(this);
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

void App::window_closing(WebWindow& window) {
  for (const auto& plugin : plugins_.all()) plugin->on_window_closing(*this, window);
}

void App::document_ended(WebWindow& window) {
  for (const auto& plugin : plugins_.all()) plugin->on_document_ended(*this, window);
}

void App::files_dropped(WebWindow& window, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Each path stands alone: a refused one is logged and the rest are still added.
    Status s = permission_checker().AddDropped(path);
    if (!s.ok()) platform_->debug_log().write("dropped file not added: " + s.message());
  }
}

Result<WebWindow*> App::create_window(WindowSpec spec) {
  // By index with the size read anew, so that a hook may register a further plug-in. All hooks
  // share one spec, and a later one sees the changes of those before it.
  for (std::size_t i = 0; i < plugins_.all().size(); ++i) {
    plugins_.all()[i]->prepare_window(*this, spec);
  }
  spec.keyed_script = [](const std::string& page_key) { return bridge_script(page_key); };
  std::vector<PageScript> scripts;
  if (context_.config.with_global_host_api) {
    // Copied, not moved, because later windows need the same list.
    for (const PageScript& s : context_.page_api_scripts) scripts.push_back(s);
  }
  for (const auto& plugin : plugins_.all()) {
    for (PageScript& s : plugin->page_scripts()) scripts.push_back(std::move(s));
  }
  // The window's own scripts go last, so they can use what the earlier ones define.
  for (PageScript& s : spec.scripts) scripts.push_back(std::move(s));
  spec.scripts = std::move(scripts);
  if (!spec.icon) spec.icon = context_.default_window_icon;
  Result<WebWindow*> window = platform_->create_window(spec);
  if (!window.ok()) return MakeError("create window " + spec.label + ": " + window.error().message);
  return window;
}

Status App::register_plugin(std::unique_ptr<Plugin> plugin) {
  // Added before it is initialised, so it is already in the registry while its hook runs; an error
  // does not take it out again.
  Plugin& p = plugins_.add(std::move(plugin));
  if (Status s = p.initialize(*this); !s.ok()) {
    return MakeError("plug-in " + p.name() + ": " + s.message());
  }
  return {};
}

void App::request_restart() {
  // The exit code is 0 for a restart too, so this flag is what tells the two endings apart after
  // run().
  restart_requested_ = true;
  platform_->quit_event_loop();
}

int App::run() {
  platform_->run_event_loop();
  // After a restart request the windows are still open here, and hooks can read their live state.
  for (const auto& plugin : plugins_.all()) plugin->on_exit(*this);
  return 0;
}

}  // namespace orvel
