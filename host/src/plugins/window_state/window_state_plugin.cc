/*
 * Restores window geometry from a JSON file and writes it back at exit. Data runs from the file
 * into saved_ when the plug-in is initialised, from there into the spec of a window about to be
 * created, and at exit from the windows back through saved_ to the file. Windows that close
 * earlier leave their last state in closed_, because they can no longer be asked at exit.
 * Initialisation has to come before the first window, since it sets both path_ and saved_.
 */
#include "plugins/window_state/window_state_plugin.h"

#include <algorithm>

#include "platform/atomic_write.h"
#include "runtime/app.h"

namespace orvel {
namespace {

using json = nlohmann::json;

// Shared area of two rectangles, 0 when they only touch or lie apart. The product is taken in 64
// bits so that large rectangles do not overflow it.
long long overlap(const ScreenRect& a, const ScreenRect& b) {
  long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

const json* field(const json& entry, const char* name, json::value_t type) {
  auto it = entry.find(name);
  if (it == entry.end()) return nullptr;
  // The parser stores 1280 as unsigned and -5 as signed, so comparing the type alone would reject
  // ordinary sizes; is_number_integer accepts both.
  if (type == json::value_t::number_integer ? !it->is_number_integer() : it->type() != type) {
    return nullptr;
  }
  return &*it;
}

std::optional<int> int_field(const json& entry, const char* name) {
  const json* v = field(entry, name, json::value_t::number_integer);
  if (v == nullptr) return std::nullopt;
  long long n = v->get<long long>();
  // Out of range counts as missing. The bound keeps the cast exact and leaves room for adding a
  // position and a size later.
  if (n < -1000000 || n > 1000000) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<bool> bool_field(const json& entry, const char* name) {
  const json* v = field(entry, name, json::value_t::boolean);
  if (v == nullptr) return std::nullopt;
  return v->get<bool>();
}

}  // namespace

ScreenRect clamp_to_monitors(ScreenRect window, const std::vector<ScreenRect>& monitors) {
  if (monitors.empty()) return window;
  const ScreenRect* best = &monitors.front();
  long long most = 0;
  for (const ScreenRect& m : monitors) {
    long long o = overlap(window, m);
    // Strictly greater, so on equal overlap the earlier monitor stays, and with no overlap the
    // first one does.
    if (o > most) {
      most = o;
      best = &m;
    }
  }
  const ScreenRect& m = *best;
  // Shrinking has to come first: std::clamp needs its lower bound not above the upper one. On a
  // monitor 1920 wide at x 0, a window 400 wide at x 1800 has an upper bound of 1520 and moves
  // there.
  window.width = std::min(window.width, m.width);
  window.height = std::min(window.height, m.height);
  window.x = std::clamp(window.x, m.x, m.x + m.width - window.width);
  window.y = std::clamp(window.y, m.y, m.y + m.height - window.height);
  return window;
}

void fit_first_start(const std::vector<ScreenRect>& monitors, WindowSpec& spec) {
  if (monitors.empty() || spec.x || spec.y) return;
  const ScreenRect& primary = monitors.front();
  spec.width = std::min(spec.width, primary.width);
  spec.height = std::min(spec.height, primary.height);
}

void apply_saved_state(const json& entry, const WindowStateSettings& settings,
                       const std::vector<ScreenRect>& monitors, WindowSpec& spec) {
  if (!entry.is_object()) return;
  ScreenRect rect{0, 0, spec.width, spec.height};
  std::optional<int> width = int_field(entry, "width"), height = int_field(entry, "height");
  std::optional<int> x = int_field(entry, "x"), y = int_field(entry, "y");
  // Width and height count only as a pair; with one missing or not positive the configured size
  // stays.
  bool sized = settings.size && width && height && *width > 0 && *height > 0;
  if (sized) {
    rect.width = *width;
    rect.height = *height;
  }
  // Presence alone is tested, as 0 and negative coordinates are valid positions.
  bool placed = settings.position && x && y;
  if (sized || placed) {
    if (placed) {
      rect.x = *x;
      rect.y = *y;
    } else if (!monitors.empty()) {
      // Only the size is restored: centred on the first monitor, as on a first start.
      const ScreenRect& m = monitors.front();
      // A width of 1280 on 1920 gives an offset of 320. A width of 2560 gives -320, which the
      // clamp below turns into 0 with the width cut to 1920.
      rect.x = m.x + (m.width - rect.width) / 2;
      rect.y = m.y + (m.height - rect.height) / 2;
    }
    rect = clamp_to_monitors(rect, monitors);
    spec.width = rect.width;
    spec.height = rect.height;
    // With neither a saved position nor a monitor, rect still holds the placeholder 0, 0, which
    // must not replace the window's own placement.
    if (placed || !monitors.empty()) {
      spec.x = rect.x;
      spec.y = rect.y;
      spec.centered = false;
    }
  }
  // The flags do not depend on the geometry: each is taken over even if no size or position was
  // usable, and a missing or non-boolean one leaves the configured value.
  if (settings.maximized) {
    if (std::optional<bool> v = bool_field(entry, "maximized")) spec.maximized = *v;
  }
  if (settings.fullscreen) {
    if (std::optional<bool> v = bool_field(entry, "fullscreen")) spec.fullscreen = *v;
  }
  if (settings.decorations) {
    if (std::optional<bool> v = bool_field(entry, "decorated")) spec.decorations = *v;
  }
  if (settings.visible) {
    if (std::optional<bool> v = bool_field(entry, "visible")) spec.visible = *v;
  }
}

WindowStatePlugin::WindowStatePlugin(const FileSystem& fs, WindowStateSettings settings)
    : NamedPlugin("window-state"), fs_(fs), settings_(std::move(settings)) {}

bool WindowStatePlugin::excluded(const std::string& label) const {
  return std::find(settings_.excluded_windows.begin(), settings_.excluded_windows.end(), label) !=
         settings_.excluded_windows.end();
}

Status WindowStatePlugin::initialize(App& app) {
  std::string folder = app.app_config_dir();
  // path_ stays empty here, which also makes on_exit write nothing.
  if (folder.empty()) return {};
  path_ = folder + "/" + settings_.filename;
  if (!fs_.exists(path_)) return {};
  // A state file that cannot be read or is damaged only costs the saved geometry: the
  // window opens as on a first start, and the next exit writes a good file.
  Result<std::string> text = fs_.read_file(path_);
  if (!text.ok()) return {};
  // Damaged text yields a discarded value instead of an exception; it is not an object, so saved_
  // stays empty.
  json saved = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (saved.is_object()) saved_ = std::move(saved);
  return {};
}

void WindowStatePlugin::prepare_window(App& app, WindowSpec& spec) {
  if (excluded(spec.label)) return;
  // Noted before the lookup, so that a window without an entry gets one at exit.
  windows_.insert(spec.label);
  // Drops the state of an earlier window with this label. If creation then fails, on_exit finds no
  // state and leaves the saved entry alone.
  closed_.erase(spec.label);
  auto entry = saved_.find(spec.label);
  if (entry == saved_.end()) {
    fit_first_start(app.platform().monitors(), spec);
    return;
  }
  apply_saved_state(*entry, settings_, app.platform().monitors(), spec);
}

void WindowStatePlugin::on_window_closing(App&, WebWindow& window) {
  if (windows_.count(window.label())) closed_[window.label()] = window.state();
}

void WindowStatePlugin::on_exit(App& app) {
  if (path_.empty() || windows_.empty()) return;
  for (const std::string& label : windows_) {
    WindowState state;
    if (WebWindow* w = app.platform().find_window(label)) {
      state = w->state();
    } else if (auto it = closed_.find(label); it != closed_.end()) {
      state = it->second;
    } else {
      continue;
    }
    // A new label starts as null and becomes an object below. In an existing entry only the parts
    // switched on are overwritten; the others keep their values from the file.
    json& entry = saved_[label];
    if (!entry.is_object()) entry = json::object();
    if (settings_.position) {
      entry["x"] = state.x;
      entry["y"] = state.y;
    }
    if (settings_.size) {
      entry["width"] = state.width;
      entry["height"] = state.height;
    }
    if (settings_.maximized) entry["maximized"] = state.maximized;
    if (settings_.visible) entry["visible"] = state.visible;
    if (settings_.decorations) entry["decorated"] = state.decorated;
    if (settings_.fullscreen) entry["fullscreen"] = state.fullscreen;
  }
  std::string folder = path_.substr(0, path_.rfind('/'));
  // Failures end quietly here, since a lost geometry must not hold up the exit.
  if (!fs_.create_directories(folder, 0700).ok()) return;
  (void)write_file_atomically(fs_, path_, saved_.dump(2) + "\n", 0600);
}

}  // namespace orvel
