// The permission decision over page calls, asked once per call at the point where every call
// arrives, before any plug-in or command handler sees it. The built-in permission sets
// implement it; the router only asks.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "runtime/command_request.h"

namespace orvel {

// The scope entries that apply to an allowed call, from all grants that matched it (for
// example {"path": "$HOME/**"} for file operations, already resolved by the gate or left as
// patterns for the plug-in: the gate's contract says which).
struct CommandScope {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

struct GateVerdict {
  bool allowed = false;
  CommandScope scope;
};

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // Whether `command` may run for `caller`. Asked for every plug-in operation
  // ("<group>.<operation>"), and for the program's own commands when the caller's page is
  // not one of the built-in files. Must not throw.
  virtual GateVerdict check(const PageCaller& caller, std::string_view command) const = 0;
};

}  // namespace orvel
