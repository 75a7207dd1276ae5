#include "app/run_app.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include "app/fatal_report.h"
#include "app/handle_app_command.h"
#include "app/setup_main_window.h"
#include "config/build_app_context.h"
#include "config/built_in_assets.h"
#include "config/built_in_config.h"
#include "platform/gtk/curl_http_client.h"
#include "platform/gtk/desktop_url_opener.h"
#include "platform/gtk/gio_child_launcher.h"
#include "platform/gtk/gtk_native_dialogs.h"
#include "platform/gtk/gtk_web_platform.h"
#include "platform/gtk/inotify_file_watcher.h"
#include "platform/gtk/libnotify_notifier.h"
#include "platform/gtk/libsecret_vault.h"
#include "platform/gtk/posix_environment.h"
#include "platform/gtk/posix_file_system.h"
#include "platform/os_thread.h"
#include "platform/process_image.h"
#include "plugins/dialog/dialog_plugin.h"
#include "plugins/fs/fs_plugin.h"
#include "plugins/notification/notification_plugin.h"
#include "plugins/process/process_plugin.h"
#include "plugins/shell/shell_plugin.h"
#include "plugins/store/store_plugin.h"
#include "plugins/window_state/window_state_plugin.h"
#include "runtime/app_builder.h"

namespace orvel {

void register_host_plugins(AppBuilder& builder) {
  // The system's side of the file, dialog and process plug-ins; they live as long as the
  // process.
  static const PosixFileSystem files;
  static InotifyFileWatcher file_watcher;
  static const std::unique_ptr<NativeDialogs> dialogs = make_gtk_native_dialogs();
  static GioChildLauncher child_launcher;
  FsServices fs;
  fs.files = &files;
  fs.watcher = &file_watcher;
  // The folder sync's large downloads go straight into their files through it. Like the
  // updater's, it is never destroyed: a transfer still running at exit must not outlive it.
  // Its threads keep their connections to the backend for the next file; one per download
  // the folder sync runs at once.
  static HttpClient* const downloads = make_curl_http_client("", 6).release();
  fs.http = downloads;
  DialogServices dialog;
  dialog.dialogs = dialogs.get();
  SidecarServices sidecar;
  sidecar.launcher = &child_launcher;
  // Without its own folder the program can start no sidecar: every spawn is refused.
  if (Result<std::string> dir = ProgramDirectory(); dir.ok()) sidecar.program_dir = *dir;
  builder.plugin(std::make_unique<WindowStatePlugin>(files))
      .plugin(std::make_unique<StorePlugin>(files))
      .plugin(std::make_unique<FsPlugin>(std::move(fs)))
      .plugin(std::make_unique<DialogPlugin>(dialog))
      .plugin(std::make_unique<ShellPlugin>(make_desktop_url_opener(), ShellSettings{},
                                            std::move(sidecar)))
      .plugin(std::make_unique<ProcessPlugin>())
      .plugin(std::make_unique<NotificationPlugin>(make_libnotify_notifier(
          std::string(built_in_config().product_name), std::string(built_in_config().identifier))));
}

Result<AppContext> context_thread_main(const StartupOptions& options, AssetStore assets) {
  if (options.build_context) return options.build_context(std::move(assets));
  return build_app_context(std::move(assets));
}

int run_app_with(const StartupOptions& options) {
  // Before anything can replace the executable (an update): the path a restart starts.
  program_path();
  static const PosixEnvironment env;
  static const PosixFileSystem fs;

  // 1. The builder, with the engine binding of this system.
  AppBuilder builder(options.make_platform ? options.make_platform()
                                           : make_gtk_web_platform(default_gtk_platform_options()));
  // 2. The host plug-ins.
  register_host_plugins(builder);
  // 3. and 4. The program's own command handler and the setup hook.
  // The key of the remembered sign-in's password lives in the member's secret store.
  static const std::unique_ptr<SecretVault> vault =
      make_libsecret_vault(std::string(built_in_config().identifier));
  static SecretSealer sealer(*vault, "remembered-sign-in-key");
  builder.command_handler([](CommandRequest& request) {
    return handle_app_command(AppCommandServices{env, fs, &sealer}, request);
  });
  builder.setup(setup_main_window);

  // 5. and 6. The context is built on its own thread with a large stack, joined at once.
  AssetStore assets{&built_in_assets(), {}, {}};
  std::optional<Result<AppContext>> built;
  std::string abnormal;
  Status thread = run_on_thread_and_join(options.startup_stack_bytes, [&] {
    try {
      built.emplace(context_thread_main(options, std::move(assets)));
    } catch (const std::exception& e) {
      abnormal = e.what();
    } catch (...) {
      abnormal = "unknown exception";
    }
  });
  if (!thread.ok()) {
    report_fatal("creating the start-up thread with an 8 MiB stack failed: " + thread.message());
    return kStartupFailureExitCode;
  }
  if (!built || !built->ok()) {
    report_line("the built-in context failed during creation: " +
                (built ? built->error().message : abnormal));
    return kStartupFailureExitCode;
  }

  // 7. The application: engine, context, plug-ins, then the setup hook (window "main").
  Result<std::unique_ptr<App>> app = builder.build(std::move(**built));
  if (!app.ok()) {
    report_fatal("error while running the application: " + app.error().message);
    return kStartupFailureExitCode;
  }
  // 8. The event loop, until window "main" closes, or until the page asks for a restart:
  // then the exit hooks have run (state saved, children ended) and the program starts over.
  int code = (*app)->run();
  if (!(*app)->restart_requested()) return code;
  app.value().reset();
  Status restarted = restart_program();
  report_fatal("restarting the program failed: " + restarted.message());
  return kStartupFailureExitCode;
}

void run_app() { std::exit(run_app_with(StartupOptions{})); }

}  // namespace orvel
