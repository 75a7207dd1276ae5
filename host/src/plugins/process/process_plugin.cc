#include "plugins/process/process_plugin.h"

#include "runtime/app.h"

namespace orvel {

Status ProcessPlugin::initialize(App& app) {
  app_ = &app;
  return {};
}

bool ProcessPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                     const CommandScope&) {
  if (operation != "restart") return false;
  request.responder.resolve(nullptr);
  // After the answer: the loop ends once the current events are handled.
  App* app = app_;
  app->post_to_main([app] { app->request_restart(); });
  return true;
}

}  // namespace orvel
