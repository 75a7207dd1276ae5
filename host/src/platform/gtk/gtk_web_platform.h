// The WebKitGTK 4.1 binding of the web platform (GTK 3 windows, one persistent web context).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web_platform.h"

namespace orvel {

struct GtkPlatformOptions {
  // Where the engine's helper programs live (a build setting).
  std::string engine_exec_dir;
  // Tells the user that the engine is missing. The default shows a message dialog when a
  // display can be opened; the text also goes into the start-up error either way.
  std::function<void(const std::string& text)> show_engine_missing;
};

GtkPlatformOptions default_gtk_platform_options();

std::unique_ptr<WebPlatform> make_gtk_web_platform(GtkPlatformOptions options);

}  // namespace orvel
