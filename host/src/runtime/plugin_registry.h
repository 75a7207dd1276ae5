// The registered plug-ins in registration order (also the order of initialisation and exit
// hooks). A plug-in registered under a name already present replaces the earlier one in its
// place, so the list has no repeats.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "runtime/plugin.h"

namespace orvel {

class PluginRegistry {
 public:
  // Returns the plug-in now at that name's place.
  Plugin& add(std::unique_ptr<Plugin> plugin);
  Plugin* find(std::string_view name) const;
  const std::vector<std::unique_ptr<Plugin>>& all() const { return plugins_; }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace orvel
