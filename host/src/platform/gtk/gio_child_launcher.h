// Child processes through GLib's GSubprocess, their pipes read and written asynchronously on
// the default main context.
#pragma once

#include "platform/child_process.h"

namespace orvel {

class GioChildLauncher final : public ChildLauncher {
 public:
  GioChildLauncher();
  Result<std::unique_ptr<ChildProcess>> Launch(const ChildSpec& spec, ChildEvents events) override;
};

// The folder that holds the running program's executable (resolved), for the sidecar
// programs installed beside it.
Result<std::string> ProgramDirectory();

}  // namespace orvel
