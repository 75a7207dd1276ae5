// The core page-API script: defines window.__HOST__ with the core namespaces (`core` with
// `Channel` and `invoke`, `path`). Runs right after the bridge; the plug-ins' API scripts add
// their namespaces after it.
#pragma once

#include <string_view>

namespace orvel {

std::string_view core_api_script();

}  // namespace orvel
