// The core "resources" group: resources.close ends a host-side object the page holds by
// number (runtime/resource_table.h).
#pragma once

#include "runtime/plugin.h"
#include "runtime/resource_table.h"

namespace orvel {

class ResourcesPlugin final : public NamedPlugin {
 public:
  explicit ResourcesPlugin(ResourceTable& table) : NamedPlugin("resources"), table_(table) {}

  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

 private:
  ResourceTable& table_;
};

}  // namespace orvel
