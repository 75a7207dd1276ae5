// A gate that grants nothing: what a context without a permission authority gets. Every
// plug-in operation, and every program command from a page that is not built in, is refused.
#pragma once

#include "runtime/command_gate.h"

namespace orvel {

class DenyAllCommandGate final : public CommandGate {
 public:
  GateVerdict check(const PageCaller& caller, std::string_view command) const override {
    return {};
  }
};

}  // namespace orvel
