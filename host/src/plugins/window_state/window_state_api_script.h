// The window-state group's page-API script: adds window.__HOST__.windowState.
#pragma once

#include <string_view>

namespace orvel {

std::string_view window_state_api_script();

}  // namespace orvel
