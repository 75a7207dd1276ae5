// The environment of this process.
#pragma once

#include "platform/environment.h"

namespace orvel {

class PosixEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

}  // namespace orvel
