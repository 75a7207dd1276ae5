// A gate that grants nothing: stands in until the built-in permission sets are wired in.
// With it every plug-in operation, and every program command from a page that is not
// built in, is refused.
#pragma once

#include "runtime/command_gate.h"

namespace orvel {

class InterimCommandGate final : public CommandGate {
 public:
  GateVerdict check(const PageCaller& caller, std::string_view command) const override {
    return {};
  }
};

}  // namespace orvel
