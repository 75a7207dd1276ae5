// Starting the program over in the same process.
#pragma once

#include "base/result.h"

namespace orvel {

// Replaces the running program by a fresh start of its own executable, with the same
// environment and no arguments. Returns only on failure, with the reason.
Status restart_program();

}  // namespace orvel
