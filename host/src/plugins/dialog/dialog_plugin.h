// The "dialog" host plug-in. Native message, open and save dialogs.
#pragma once

#include "runtime/plugin.h"

namespace orvel {

struct DialogSettings {};

class DialogPlugin final : public NamedPlugin {
 public:
  explicit DialogPlugin(DialogSettings settings = {})
      : NamedPlugin("dialog"), settings_(std::move(settings)) {}
  const DialogSettings& settings() const { return settings_; }

 private:
  DialogSettings settings_;
};

}  // namespace orvel
