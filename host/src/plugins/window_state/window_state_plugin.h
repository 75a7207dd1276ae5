// The "window-state" host plug-in. Saves the size, position and state of the windows in the
// per-user configuration folder and restores them when a window is created.
#pragma once

#include <string>
#include <vector>

#include "runtime/plugin.h"

namespace orvel {

struct WindowStateSettings {
  std::string filename = ".window-state.json";
  // Which parts of a window's state are saved and restored.
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = true;
  std::vector<std::string> excluded_windows;  // labels whose state is never saved
};

class WindowStatePlugin final : public NamedPlugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings = {})
      : NamedPlugin("window-state"), settings_(std::move(settings)) {}
  const WindowStateSettings& settings() const { return settings_; }

 private:
  WindowStateSettings settings_;
};

}  // namespace orvel
