/*
 * Collects the parts of the application and hands them all to a new App in one build. The engine
 * starts first, then come the schemes, the plug-ins and the setup hook, and the first failure ends
 * the build.
 */
#include "runtime/app_builder.h"

namespace orvel {

AppBuilder::AppBuilder(std::unique_ptr<WebPlatform> platform) : platform_(std::move(platform)) {}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.add(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::command_handler(AppCommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context) {
  // Moving the platform into the App empties this pointer, so a second build stops here.
  if (!platform_) return MakeError("the application was already built");
  EngineSettings engine;
  // Copied out now, because the context is moved into the App below.
  engine.identifier = context.config.identifier;
  engine.application_name = context.config.product_name;
  engine.version_major = static_cast<int>(context.package.version.major);
  engine.version_minor = static_cast<int>(context.package.version.minor);
  engine.version_micro = static_cast<int>(context.package.version.patch);
  if (Status s = platform_->start(engine); !s.ok()) return MakeError(s.message());
  auto app = std::make_unique<App>(std::move(context), std::move(platform_), std::move(plugins_),
                                   std::move(command_handler_));
  // From here the App owns everything, and an early return destroys it along with the engine.
  if (Status s = app->install(); !s.ok()) return MakeError(s.message());
  // By index: an initialisation may register a further plug-in.
  for (std::size_t i = 0; i < app->plugins().all().size(); ++i) {
    Plugin& plugin = *app->plugins().all()[i];
    if (Status s = plugin.initialize(*app); !s.ok()) {
      return MakeError("plug-in " + plugin.name() + ": " + s.message());
    }
  }
  // Runs last, with every plug-in initialised. One that the hook adds through register_plugin is
  // initialised there, as the loop above is over.
  if (setup_) {
    if (Status s = setup_(*app); !s.ok()) return MakeError(s.message());
  }
  return app;
}

}  // namespace orvel
