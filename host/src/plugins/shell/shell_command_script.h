// The sidecar part of the shell group's page-API script: the text of a script expression
// that evaluates to the Command class, for a scope where `invoke` and `Channel` (the core
// API's) are defined.
#pragma once

#include <string_view>

namespace orvel {

std::string_view shell_command_script();

}  // namespace orvel
