// The "process" host plug-in. Restart and exit of the program.
#pragma once

#include "runtime/plugin.h"

namespace orvel {

struct ProcessSettings {};

class ProcessPlugin final : public NamedPlugin {
 public:
  explicit ProcessPlugin(ProcessSettings settings = {})
      : NamedPlugin("process"), settings_(std::move(settings)) {}
  const ProcessSettings& settings() const { return settings_; }

 private:
  ProcessSettings settings_;
};

}  // namespace orvel
