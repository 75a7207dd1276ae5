#include "app/handle_app_command.h"

#include "app/check_word_installed.h"

namespace orvel {

bool handle_app_command(const AppCommandServices& services, CommandRequest& request) {
  if (request.name != kCheckWordInstalled) return false;
  request.responder.resolve(check_word_installed(services.env, services.fs));
  return true;
}

}  // namespace orvel
