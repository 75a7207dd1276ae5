/*
 * Answers resources.close by reading the number from the call's arguments and closing it in the
 * table it was given.
 */
#include "runtime/resources_plugin.h"

#include "runtime/command_args.h"

namespace orvel {

bool ResourcesPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                       const CommandScope& scope) {
  if (operation != "close") return false;
  ArgReader args(request.name, request.args);
  std::int64_t rid = args.Integer("rid");
  // Tested before rid is used, so a failed read closes nothing.
  if (!args.ok()) {
    request.responder.reject(args.error());
  } else if (!table_.Close(rid)) {
    request.responder.reject(request.name + ": no resource with handle " + std::to_string(rid));
  } else {
    request.responder.resolve(nullptr);
  }
  return true;
}

}  // namespace orvel
