// The web engine behind the shell: one implementation per engine (platform/gtk for
// WebKitGTK). The runtime and the plug-ins only see these interfaces, so that another
// engine binding can be added without touching them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/debug_log.h"
#include "platform/page_script.h"
#include "platform/rgba_image.h"
#include "platform/uri_scheme.h"

namespace orvel {

struct EngineSettings {
  // Names the per-user data and cache folders that hold the web storage (local storage,
  // IndexedDB, cookies); the folders persist between runs.
  std::string identifier;
  // Reported to automation clients (test builds only).
  std::string application_name;
  int version_major = 0, version_minor = 0, version_micro = 0;
};

// A rectangle of the screen, in logical pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What a window looks like now. `x`, `y` (its outer position), `width` and `height` (its
// inner size) are those of its normal state: while it is maximized or full screen they keep
// the geometry it returns to.
struct WindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
  bool operator==(const WindowState&) const = default;
};

// All sizes in logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;  // inner size
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool decorations = true;  // native frame and title bar
  bool resizable = true;
  bool centered = false;
  // A position to start at (outer, logical pixels); wins over `centered`.
  std::optional<int> x, y;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  // The developer tools can be opened, and Ctrl+Shift+I toggles them.
  bool devtools = false;
  // The colour (0xRRGGBB) the window shows before its page has drawn anything; unset: the
  // engine's own (white).
  std::optional<std::uint32_t> background_rgb;
  std::optional<RgbaImage> icon;
  // Added to every document the window loads, in this order, at document start: before any
  // script of the page runs.
  std::vector<PageScript> scripts;
  // The first script of every top-level document (before `scripts`), made afresh for each one
  // with a page key of its own: a random text the platform makes before that document loads,
  // passes to the scheme handlers with each request the view makes while the document is
  // shown (SchemeRequest::page_key), and never shows to the page. A reload gets a new key.
  // Unset: no document has a key.
  std::function<std::string(const std::string& page_key)> keyed_script;
  // Whether the top-level document may become `url`. Asked on the main thread once the engine
  // has the answer to a top-level navigation, before the document changes, and when such a
  // navigation fails before that (the engine's error page then does not replace the current
  // document either). False keeps the current document; the function may hand the address
  // elsewhere (the desktop's browser). Unset: every address is shown.
  std::function<bool(const std::string& url)> allow_top_level;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual const std::string& label() const = 0;
  // The address of the top-level document the view has committed ("" before the first).
  virtual std::string top_level_uri() const = 0;
  // Runs `source` in the top-level document, in the page's own script world. Main thread.
  virtual void run_script(const std::string& source) = 0;
  // Main thread; also answers while the window is being closed.
  virtual WindowState state() const = 0;
};

// Told by the platform about events of its windows, on the main thread.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  // The window is about to go away; its state() still answers.
  virtual void window_closing(WebWindow& window) = 0;
  // The window's top-level document went away while the window stays: another document
  // replaced it (a reload, a navigation) or the engine's process that ran it ended.
  virtual void document_ended(WebWindow& window) = 0;
  // Files or folders from outside the program were dropped on the window (absolute paths).
  // The page saw nothing of the drop.
  virtual void files_dropped(WebWindow& window, const std::vector<std::string>& paths) = 0;
};

class WebPlatform {
 public:
  virtual ~WebPlatform() = default;

  // Checks that the engine is installed, opens the display and prepares the persistent web
  // context. Called once, before anything else. The error says what is missing.
  virtual Status start(const EngineSettings& settings) = 0;

  // Serves every request of `scheme` with `handler`, for all windows. Only before the first
  // window is created.
  virtual Status register_scheme(const std::string& scheme, const SchemeOptions& options,
                                 std::shared_ptr<UriSchemeHandler> handler) = 0;

  // Creates, shows and loads a window. The platform owns it; the pointer stays valid until
  // the window is closed.
  virtual Result<WebWindow*> create_window(const WindowSpec& spec) = 0;

  // The open window with that label, or nullptr. Main thread.
  virtual WebWindow* find_window(const std::string& label) = 0;
  // The usable area of each monitor, the primary one first. Main thread, after start().
  virtual std::vector<ScreenRect> monitors() = 0;
  // Receives the window events from now on (one observer; nullptr: none).
  virtual void set_window_observer(WindowObserver* observer) = 0;

  // Runs the main loop on the calling (main) thread until the last window has closed or
  // quit_event_loop is called.
  virtual void run_event_loop() = 0;
  // Makes run_event_loop return soon, with the windows still open. Main thread.
  virtual void quit_event_loop() = 0;

  // Runs `task` on the main thread, after every task posted before it. Any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  virtual DebugLog& debug_log() = 0;
};

}  // namespace orvel
