// The member's secret store of the desktop session (the Secret Service on this system):
// secrets kept for this user, encrypted at rest and unlocked with their session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace orvel {

class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // The secret stored under `name`, or nothing when there is none. `done` runs on the main
  // thread; an error says that no secret service answered or why it refused.
  virtual void lookup(const std::string& name,
                      std::function<void(Result<std::optional<std::string>>)> done) = 0;
  // Stores `secret` under `name` (replacing an earlier one), with a `label` the member sees
  // in their keyring program. `done` runs on the main thread.
  virtual void store(const std::string& name, const std::string& label, const std::string& secret,
                     std::function<void(Status)> done) = 0;
};

}  // namespace orvel
