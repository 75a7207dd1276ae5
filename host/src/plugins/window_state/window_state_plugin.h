// The "window-state" host plug-in. Saves the size, position and state of the windows in the
// per-user configuration folder and restores them when a window is created.
//
// ".window-state.json" holds one entry per window label:
//   {"main": {"x": 320, "y": 140, "width": 1280, "height": 800, "maximized": false,
//             "visible": true, "decorated": true, "fullscreen": false}}
// x, y: outer position; width, height: inner size; all in logical pixels, of the window's
// normal (not maximized, not full-screen) geometry. A restored geometry is moved and shrunk
// onto a monitor, so that a window saved on a monitor that is gone does not open off screen.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/web_platform.h"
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
  explicit WindowStatePlugin(const FileSystem& fs, WindowStateSettings settings = {});
  const WindowStateSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  void prepare_window(App& app, WindowSpec& spec) override;
  void on_window_closing(App& app, WebWindow& window) override;
  void on_exit(App& app) override;

 private:
  bool excluded(const std::string& label) const;

  const FileSystem& fs_;
  WindowStateSettings settings_;
  std::string path_;  // the state file; empty: no configuration folder
  nlohmann::json saved_ = nlohmann::json::object();
  std::set<std::string> windows_;              // labels of the windows created
  std::map<std::string, WindowState> closed_;  // their last state, once closed
};

// `window` moved (and, where it is larger, shrunk) onto the monitor it overlaps most, or
// onto the first monitor when it overlaps none. No monitors: unchanged.
ScreenRect clamp_to_monitors(ScreenRect window, const std::vector<ScreenRect>& monitors);

// A first start (nothing saved for the window) on a screen smaller than the configured size:
// the window is made as large as the primary monitor's work area at most, still centred, so
// that it does not open partly off screen where no window manager constrains it.
void fit_first_start(const std::vector<ScreenRect>& monitors, WindowSpec& spec);

// Puts the saved entry of a window (what the state file holds for its label) into `spec`,
// as far as `settings` restore each part; a malformed entry or field is ignored.
void apply_saved_state(const nlohmann::json& entry, const WindowStateSettings& settings,
                       const std::vector<ScreenRect>& monitors, WindowSpec& spec);

}  // namespace orvel
