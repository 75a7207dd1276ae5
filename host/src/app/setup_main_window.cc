#include "app/setup_main_window.h"

#include <nlohmann/json.hpp>

#include "plugins/updater/updater_plugin.h"
#include "runtime/page_origin.h"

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
  // Top-level document only: frames inside the page (plug-in apps, previews) must not learn
  // the backend address from the host.
  spec.scripts.push_back({*script, /*top_frame_only=*/true});
  if (Result<WebWindow*> window = app.create_window(std::move(spec)); !window.ok()) {
    return window.error();
  }

  // Only now: the updater is the one plug-in registered after the window exists.
  return app.register_plugin(std::make_unique<UpdaterPlugin>());
}

}  // namespace orvel
