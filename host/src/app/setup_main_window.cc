#include "app/setup_main_window.h"

#include <nlohmann/json.hpp>

#include "app/main_window_navigation.h"
#include "base/url.h"
#include "platform/gtk/curl_http_client.h"
#include "platform/process_image.h"
#include "plugins/shell/shell_plugin.h"
#include "plugins/updater/updater_plugin.h"
#include "runtime/page_origin.h"

#ifndef ORVEL_TEST_BUILD
#error "ORVEL_TEST_BUILD must say whether this is a test build"
#endif
#if ORVEL_TEST_BUILD && !defined(ORVEL_TEST_UPDATE_CA)
#error "a test build names the authority its update server's certificate comes from"
#endif

namespace orvel {

Result<std::string> backend_url_script(const std::string& backend_root_url) {
  try {
    return "window.ORVEL_API_URL = " + nlohmann::json(backend_root_url).dump() + ";";
  } catch (const nlohmann::json::exception&) {
    return MakeError("ORVEL_API_URL 序列化失败（不应发生）");
  }
}

Status setup_main_window(App& app) {
  Result<std::string> script = backend_url_script(app.context().config.backend_root_url);
  if (!script.ok()) return script.error();

  WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.url = std::string(kAppOrigin) + "/index.html";
  spec.title = app.context().config.product_name;
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.decorations = true;
  spec.centered = true;
  spec.devtools = true;
  // The page's own background (its loading screen's colour): no white window before it.
  spec.background_rgb = kPageBackgroundRgb;
  // Top-level document only: frames inside the page (plug-in apps, previews) must not learn
  // the backend address from the host.
  spec.scripts.push_back({*script, /*top_frame_only=*/true});
  // The window never leaves the start page (main_window_navigation.h).
  spec.allow_top_level = [&app, start_page = spec.url](const std::string& url) {
    MainWindowPages pages{start_page, app.context().config.backend_root_url, ORVEL_TEST_BUILD};
    switch (main_window_navigation(url, pages)) {
      case TopLevelVerdict::kShow:
        return true;
      case TopLevelVerdict::kOpenOutside:
        if (auto* shell = dynamic_cast<ShellPlugin*>(app.plugins().find("shell"));
            shell == nullptr || !shell->open_address(url).ok()) {
          app.platform().debug_log().write("top-level navigation to " +
                                           origin_of(url).value_or("") +
                                           " not handed to the desktop's browser");
        }
        return false;
      case TopLevelVerdict::kRefuse:
        break;
    }
    // The origin only: the rest of an address (a backend file's) may carry a token.
    app.platform().debug_log().write("top-level navigation refused: " +
                                     origin_of(url).value_or("(no origin)"));
    return false;
  };
  if (Result<WebWindow*> window = app.create_window(std::move(spec)); !window.ok()) {
    return window.error();
  }

  // Only now: the updater is the one plug-in registered after the window exists. Its client
  // lives as long as the process: a transfer still running at exit must not outlive it.
#if ORVEL_TEST_BUILD
  static HttpClient* const http = make_curl_http_client(ORVEL_TEST_UPDATE_CA).release();
#else
  static HttpClient* const http = make_curl_http_client().release();
#endif
  UpdaterServices updater;
  updater.http = http;
  updater.program_path = program_path();
  return app.register_plugin(std::make_unique<UpdaterPlugin>(std::move(updater)));
}

}  // namespace orvel
