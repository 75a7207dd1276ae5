// Whether the WebKitGTK engine is installed: the library may be present while its helper
// programs (the web and network processes it starts for every view) are not, which leaves
// every window blank. Checking them up front turns that into a clear start-up error.
#pragma once

#include <string>

#include "base/result.h"

namespace orvel {

// Checks for the engine's helper programs in `exec_dir`. The error is the text shown to
// the user.
Status check_engine_installed(const std::string& exec_dir);

}  // namespace orvel
