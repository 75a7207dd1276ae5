// The setup hook: creates window "main" on the built-in start page with the backend root URL
// injected, then registers the updater plug-in.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "runtime/app.h"

namespace orvel {

inline constexpr char kMainWindowLabel[] = "main";
// The page's background colour (`--bg-void`, also its loading screen's), which the window
// shows until the page has drawn.
inline constexpr std::uint32_t kPageBackgroundRgb = 0xf5f1e8;

Status setup_main_window(App& app);

// "window.ORVEL_API_URL = " + the URL as a JSON string + ";". Fails only for text that is
// not valid UTF-8.
Result<std::string> backend_url_script(const std::string& backend_root_url);

}  // namespace orvel
