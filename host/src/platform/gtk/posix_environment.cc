/*
 * Reads the environment of the process, keeping an unset variable distinct from an empty one.
 */
#include "platform/gtk/posix_environment.h"

#include <cstdlib>

namespace orvel {

std::optional<std::string> PosixEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace orvel
