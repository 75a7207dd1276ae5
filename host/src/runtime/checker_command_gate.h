// The permission checker behind the router's gate: the built-in grants decide every call.
#pragma once

#include <memory>

#include "runtime/command_gate.h"
#include "runtime/permission_checker.h"

namespace orvel {

class CheckerCommandGate final : public CommandGate {
 public:
  explicit CheckerCommandGate(std::shared_ptr<const PermissionChecker> checker)
      : checker_(std::move(checker)) {}

  // The page-call door only lets the top-level document of a window through, so every call
  // the router asks about comes from a top frame.
  GateVerdict check(const PageCaller& caller, std::string_view command) const override;

  const PermissionChecker& checker() const { return *checker_; }

 private:
  std::shared_ptr<const PermissionChecker> checker_;
};

}  // namespace orvel
