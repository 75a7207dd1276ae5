// The web-view shell's debug log: lines meant for a developer chasing a problem, shown only
// when debug output is switched on in the environment (G_MESSAGES_DEBUG on GLib systems).
#pragma once

#include <string_view>

namespace orvel {

class DebugLog {
 public:
  virtual ~DebugLog() = default;
  virtual void write(std::string_view line) = 0;
};

}  // namespace orvel
