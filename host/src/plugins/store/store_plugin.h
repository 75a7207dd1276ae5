// The "store" host plug-in. Key-value stores kept as JSON files in the per-user data folder of the
// application identifier.
#pragma once

#include <string>
#include <vector>

#include "runtime/plugin.h"

namespace orvel {

struct StoreSettings {
  // Stores opened when the plug-in starts, before any page asks for them.
  std::vector<std::string> preloaded_stores;
};

class StorePlugin final : public NamedPlugin {
 public:
  explicit StorePlugin(StoreSettings settings = {})
      : NamedPlugin("store"), settings_(std::move(settings)) {}
  const StoreSettings& settings() const { return settings_; }

 private:
  StoreSettings settings_;
};

}  // namespace orvel
