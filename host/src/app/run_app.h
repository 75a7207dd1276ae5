// The program's entry routine: registers the host plug-ins, the command handler and the
// setup hook, builds the built-in context on a start-up thread with an 8 MiB stack, builds
// the application and runs the event loop until window "main" closes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/web_platform.h"
#include "runtime/app_builder.h"
#include "runtime/app_context.h"

namespace orvel {

inline constexpr std::size_t kStartupThreadStackBytes = 8 * 1024 * 1024;

// What start-up uses from outside; the defaults are the program's own. Tests replace them
// to reach the failure paths.
struct StartupOptions {
  std::size_t startup_stack_bytes = kStartupThreadStackBytes;
  std::function<Result<AppContext>(AssetStore)> build_context;  // default: build_app_context
  std::function<std::unique_ptr<WebPlatform>()> make_platform;  // default: WebKitGTK
};

// Registers the host plug-ins 1 to 7 in their fixed order (also the order in which they
// initialise and exit); the updater follows from the setup hook.
void register_host_plugins(AppBuilder& builder);

// The start-up thread's body: builds the context from the asset store it is handed.
Result<AppContext> context_thread_main(const StartupOptions& options, AssetStore assets);

// Runs the program and returns its exit code: 0 after window "main" has closed, 101 after a
// start-up failure, which has then been reported on standard error.
int run_app_with(const StartupOptions& options);

// run_app_with the defaults, then exits the process with its code.
[[noreturn]] void run_app();

}  // namespace orvel
