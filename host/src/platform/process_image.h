// The program's own executable, and starting it over in the same process.
#pragma once

#include <string>

#include "base/result.h"

namespace orvel {

// The absolute path of the program's executable, as it was when first asked (call it early:
// once an update has renamed a new program over that path, the system names the running one
// a deleted file). Empty when the system does not say.
const std::string& program_path();

// Replaces the running program by a fresh start of the executable at program_path() (a newly
// installed version, after an update), with the same environment and no arguments. Returns
// only on failure, with the reason.
Status restart_program();

}  // namespace orvel
