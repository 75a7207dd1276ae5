// The permission decision over page calls, asked once per call at the point where every call
// arrives, before any plug-in or command handler sees it. The built-in permission sets
// implement it (runtime/permission_gate.h); the router only asks.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/command_request.h"

namespace orvel {

class PermissionChecker;

// The scope of an allowed call: the scope entries of every grant that matched it (for example
// {"path": "$HOME/**"}, base-folder variables not yet replaced), and the checker that holds
// the run-time additions. Plug-ins check their path and program arguments with it.
struct CommandScope {
  std::string command;
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
  std::shared_ptr<const PermissionChecker> checker;  // null: every check refuses

  // A path argument of a file operation (absolute, or a file URL): normalised, its links
  // resolved, and checked against the scope and the run-time additions. Returns the
  // canonical path, which is the path the operation must use. Refusals begin
  // "forbidden path: " and name the argument. Any thread.
  Result<std::string> check_path(std::string_view path) const;
  // An entry that the operation met inside a folder it was given, at its own place (a link is
  // not followed): see PermissionChecker::CheckEntry. Any thread.
  Status check_entry(std::string_view entry) const;
  // The program of a process operation: passes only for a sidecar the scope names with any
  // arguments. Refusal: "forbidden program: <program>". Any thread.
  Status check_sidecar(std::string_view program, bool sidecar) const;
};

struct GateVerdict {
  bool allowed = false;
  std::string refusal;  // the text the page's promise rejects with, when not allowed
  CommandScope scope;
};

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // Whether `command` ("<group>.<operation>") is an operation of a host plug-in group at all.
  // The router answers "Command <name> not found" for one that is not, before asking check().
  virtual bool knows(std::string_view command) const = 0;
  // Whether `command` may run for `caller`. Asked for every known plug-in operation, and for
  // the program's own commands (names without a dot). Must not throw.
  virtual GateVerdict check(const PageCaller& caller, std::string_view command) const = 0;
};

}  // namespace orvel
