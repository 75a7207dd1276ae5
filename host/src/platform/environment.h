// The process environment, read-only.
#pragma once

#include <optional>
#include <string>

namespace orvel {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of variable `name`, or nothing when it is unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

}  // namespace orvel
