/*
 * Answers resolveDirectory by mapping one of three fixed names to a folder built from values held
 * since construction, and settles the responder at once. A false return means the operation is not
 * handled here and leaves the responder untouched for the router to answer. True means the call
 * was resolved or rejected.
 */
#include "runtime/path_plugin.h"

namespace orvel {

PathPlugin::PathPlugin(HostDirectories directories, std::string identifier)
    : NamedPlugin("path"),
      directories_(std::move(directories)),
      identifier_(std::move(identifier)) {}

bool PathPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                  const CommandScope&) {
  if (operation != "resolveDirectory") return false;
  auto it = request.args.find("directory");
  if (it == request.args.end() || !it->is_string()) {
    request.responder.reject("path.resolveDirectory: directory must be a string");
    return true;
  }
  const std::string& name = it->get_ref<const std::string&>();
  std::string folder;
  if (name == "Home") {
    folder = directories_.home;
  } else if (name == "AppData") {
    // An unknown data folder leaves this empty and is rejected below, rather than giving "/" plus
    // the identifier.
    if (!directories_.data.empty()) folder = directories_.data + "/" + identifier_;
  } else if (name == "Resource") {
    folder = directories_.resource;
  } else {
    request.responder.reject("path.resolveDirectory: unknown directory " + name);
    return true;
  }
  if (folder.empty()) {
    request.responder.reject("path.resolveDirectory: the " + name + " folder is unknown");
    return true;
  }
  request.responder.resolve(folder);
  return true;
}

}  // namespace orvel
