// The program's own command handler, the only one the application registers.
#pragma once

#include "app/secret_sealer.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "runtime/command_request.h"

namespace orvel {

struct AppCommandServices {
  const Environment& env;
  const FileSystem& fs;
  SecretSealer* sealer = nullptr;  // none: the secret commands fail
};

// The program's commands (exact names):
//   check_word_installed (arguments ignored) -> a JSON boolean
//   secret_protect {text} -> the sealed form of text (a string), sealed for this member
//   secret_unprotect {sealed} -> the text a secret_protect sealed
// The secret commands protect the remembered sign-in's password; where no secret service
// answers they fail, and the page then keeps no password. Every other name: returns false
// without touching the responder.
bool handle_app_command(const AppCommandServices& services, CommandRequest& request);

}  // namespace orvel
