/*
 * Opens an address through one of two routes, chosen by whether xdg-open is found on the PATH.
 * Both start the handler without the switches this program set for its own web engine, and both
 * end in the same error text when the start fails.
 */
#include "platform/gtk/desktop_url_opener.h"

#include <gio/gio.h>

#include "platform/engine_environment.h"

namespace orvel {
namespace {

class DesktopUrlOpener final : public UrlOpener {
 public:
  Status open(const std::string& url) override {
    GError* error = nullptr;
    if (gchar* xdg_open = g_find_program_in_path("xdg-open")) {
      // The address is one argument of the program, never part of a command line a shell
      // would read.
      gchar* argv[] = {xdg_open, const_cast<gchar*>(url.c_str()), nullptr};
      // A private copy of the environment is edited, so this process and its engine keep their
      // switches.
      gchar** env = g_get_environ();
      for (const std::string& name : engine_environment_names()) {
        env = g_environ_unsetenv(env, name.c_str());
      }
      // Success means only that xdg-open was started; its exit status is not seen here. A failed
      // start is reported without trying the GIO route.
      gboolean started = g_spawn_async(nullptr, argv, env, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr,
                                       nullptr, nullptr, &error);
      g_strfreev(env);
      g_free(xdg_open);
      if (started) return {};
    } else {
      GAppLaunchContext* context = g_app_launch_context_new();
      for (const std::string& name : engine_environment_names()) {
        g_app_launch_context_unsetenv(context, name.c_str());
      }
      gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
      g_object_unref(context);
      if (launched) return {};
    }
    std::string text = error != nullptr ? error->message : "no default handler";
    if (error != nullptr) g_error_free(error);
    return MakeError("open " + url + ": " + text);
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_desktop_url_opener() {
  return std::make_unique<DesktopUrlOpener>();
}

}  // namespace orvel
