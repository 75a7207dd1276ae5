/*
 * Asks the permission checker about the caller's window and URL, and turns its decision into the
 * gate's verdict.
 */
#include "runtime/checker_command_gate.h"

namespace orvel {

GateVerdict CheckerCommandGate::check(const PageCaller& caller, std::string_view command) const {
  Decision d = checker_->Decide(CallerInfo{caller.window_label, caller.url, true}, command);
  return GateVerdict{d.allowed, CommandScope{std::move(d.scope_allow), std::move(d.scope_deny)}};
}

}  // namespace orvel
