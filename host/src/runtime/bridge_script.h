// The shell's bridge script: defines window.__HOST_INTERNALS__ in the top-level document of
// the window, before the page's own scripts.
#pragma once

#include <string_view>

namespace orvel {

std::string_view bridge_script();

}  // namespace orvel
