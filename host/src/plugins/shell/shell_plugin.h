// The "shell" host plug-in. Opens links and files with the system's default handler and runs the
// sidecar programs installed beside the program.
#pragma once

#include <string>
#include <vector>

#include "runtime/plugin.h"

namespace orvel {

struct ShellSettings {
  // Folder of the sidecar programs, relative to the program's own folder.
  std::string sidecar_dir = "binaries";
};

class ShellPlugin final : public NamedPlugin {
 public:
  explicit ShellPlugin(ShellSettings settings = {})
      : NamedPlugin("shell"), settings_(std::move(settings)) {}
  const ShellSettings& settings() const { return settings_; }

 private:
  ShellSettings settings_;
};

}  // namespace orvel
