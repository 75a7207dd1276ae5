/*
 * Answers the program's own commands by name. The Word check resolves at once; the two secret
 * commands share one routine, which checks the argument, then hands the work to the sealer and
 * answers from its callback. A true result means the request was taken, even if it was rejected.
 */
#include "app/handle_app_command.h"

#include <memory>

#include "app/check_word_installed.h"

namespace orvel {
namespace {

void run_secret_command(SecretSealer* sealer, CommandRequest& request, bool seal) {
  const char* field = seal ? "text" : "sealed";
  auto arg = request.args.find(field);
  if (arg == request.args.end() || !arg->is_string()) {
    request.responder.reject(request.name + ": " + field + " must be a string");
    return;
  }
  if (sealer == nullptr) {
    request.responder.reject(request.name + ": no secret service");
    return;
  }
  // The callback may run after this function has returned, so it owns the responder and a copy of
  // the name. The shared pointer keeps the lambda copyable, as std::function requires.
  auto answer = std::make_shared<CommandResponder>(std::move(request.responder));
  std::string name = request.name;
  auto done = [answer, name](Result<std::string> r) {
    // The texts name what failed, never the secret.
    if (r.ok()) {
      answer->resolve(*r);
    } else {
      answer->reject(name + ": " + r.error().message);
    }
  };
  if (seal) {
    sealer->protect(arg->get<std::string>(), done);
  } else {
    sealer->unprotect(arg->get<std::string>(), done);
  }
}

}  // namespace

bool handle_app_command(const AppCommandServices& services, CommandRequest& request) {
  if (request.name == kCheckWordInstalled) {
    request.responder.resolve(check_word_installed(services.env, services.fs));
    return true;
  }
  if (request.name == kSecretProtect || request.name == kSecretUnprotect) {
    run_secret_command(services.sealer, request, request.name == kSecretProtect);
    return true;
  }
  return false;
}

}  // namespace orvel
