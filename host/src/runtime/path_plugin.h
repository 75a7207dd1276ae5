// The core "path" group: the absolute folders a page may ask for (its other operations the
// front end does not use).
#pragma once

#include "platform/host_directories.h"
#include "runtime/plugin.h"

namespace orvel {

class PathPlugin final : public NamedPlugin {
 public:
  PathPlugin(HostDirectories directories, std::string identifier);

  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

 private:
  HostDirectories directories_;
  std::string identifier_;
};

}  // namespace orvel
