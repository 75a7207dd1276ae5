// The program's own command handler, the only one the application registers.
#pragma once

#include "platform/environment.h"
#include "platform/file_system.h"
#include "runtime/command_request.h"

namespace orvel {

struct AppCommandServices {
  const Environment& env;
  const FileSystem& fs;
};

// Handles `check_word_installed` (exact name; arguments ignored) and answers it with a JSON
// boolean. Every other name: returns false without touching the responder.
bool handle_app_command(const AppCommandServices& services, CommandRequest& request);

}  // namespace orvel
