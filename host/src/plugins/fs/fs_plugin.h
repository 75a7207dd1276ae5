// The "fs" host plug-in. File-system operations for the page, within the scopes its grants allow.
#pragma once

#include "runtime/plugin.h"

namespace orvel {

struct FsSettings {
  // How long a watched path must stay quiet before its changes are reported.
  int watch_delay_ms = 2000;
};

class FsPlugin final : public NamedPlugin {
 public:
  explicit FsPlugin(FsSettings settings = {}) : NamedPlugin("fs"), settings_(std::move(settings)) {}
  const FsSettings& settings() const { return settings_; }

 private:
  FsSettings settings_;
};

}  // namespace orvel
