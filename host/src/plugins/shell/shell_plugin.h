// The "shell" host plug-in. Opens links and files with the system's default handler and runs the
// sidecar programs installed beside the program.
#pragma once

#include <string>
#include <vector>

#include "plugins/shell/shell_sidecar.h"
#include "runtime/plugin.h"

namespace orvel {

struct ShellSettings {
  // Folder of the sidecar programs, relative to the program's own folder.
  std::string sidecar_dir = "binaries";
};

class ShellPlugin final : public NamedPlugin {
 public:
  explicit ShellPlugin(ShellSettings settings = {}, SidecarServices sidecar = {})
      : NamedPlugin("shell"), settings_(std::move(settings)), sidecar_(std::move(sidecar)) {}
  const ShellSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;
  // Ends every child process the page started.
  void on_exit(App& app) override;

 private:
  ShellSettings settings_;
  ShellSidecar sidecar_;
};

}  // namespace orvel
