// The "process" host plug-in. Restart of the program (its exit is not granted to the page).
#pragma once

#include "runtime/plugin.h"

namespace orvel {

struct ProcessSettings {};

class ProcessPlugin final : public NamedPlugin {
 public:
  explicit ProcessPlugin(ProcessSettings settings = {})
      : NamedPlugin("process"), settings_(std::move(settings)) {}
  const ProcessSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  // restart {} -> null; the program then saves its state, ends and starts again.
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

 private:
  ProcessSettings settings_;
  App* app_ = nullptr;
};

}  // namespace orvel
