#include "platform/engine_environment.h"

#include <stdlib.h>

namespace orvel {
namespace {

struct Switch {
  const char* name;
  const char* value;
};

// - GDK_GL: the program draws nothing with GL, and without the switch the toolkit sets up a
//   GL context on opening the display, in this process and in the engine's page process
//   (with a software rasteriser, a few hundred milliseconds before the window shows
//   anything).
// - WEBKIT_DISABLE_DMABUF_RENDERER: the engine's buffer-sharing renderer serves composited
//   (accelerated) drawing only, which the program's views turn off; checking whether the
//   display supports it sets up EGL before the first page can load.
// - WEBKIT_WEB_RENDER_DEVICE_FILE: before it starts a page process the engine looks for the
//   GPU's render device to hand it over, and finds it by setting up EGL in this process, which
//   loads the software GL driver and its compiler library (about 50 MiB resident, and this
//   process's busiest work before the page process even starts). The views draw in software,
//   so there is no device to hand over: naming the null device skips the search.
constexpr Switch kSwitches[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
};

std::vector<std::string>& names() {
  static std::vector<std::string> set;
  return set;
}

}  // namespace

void set_engine_environment() {
  for (const Switch& s : kSwitches) {
    if (getenv(s.name) != nullptr) continue;
    if (setenv(s.name, s.value, 0) == 0) names().push_back(s.name);
  }
}

const std::vector<std::string>& engine_environment_names() { return names(); }

void clear_engine_environment() {
  for (const std::string& name : names()) unsetenv(name.c_str());
  names().clear();
}

}  // namespace orvel
