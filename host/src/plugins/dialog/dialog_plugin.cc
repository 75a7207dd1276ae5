/*
 * Answers the page's dialog commands: each handler reads the arguments into a spec, passes it to
 * the native dialogs and settles the command from their callback. Argument errors are rejected
 * first, while the request still holds its responder; after that the responder belongs to the
 * callback. Chosen paths are registered with the permission checker before the page receives them.
 * initialize has to succeed before any command, because the handlers use both service pointers
 * without testing them.
 */
#include "plugins/dialog/dialog_plugin.h"

#include "runtime/app.h"
#include "runtime/command_args.h"

namespace orvel {
namespace {

using json = nlohmann::json;

std::optional<MessageKind> KindFrom(const std::string& name) {
  if (name == "info") return MessageKind::kInfo;
  if (name == "warning") return MessageKind::kWarning;
  if (name == "error") return MessageKind::kError;
  return std::nullopt;
}

}  // namespace

DialogPlugin::DialogPlugin(DialogServices services, DialogSettings settings)
    : NamedPlugin("dialog"), services_(services), settings_(settings) {}

Status DialogPlugin::initialize(App& app) {
  if (services_.dialogs == nullptr) return MakeError("the dialog services are missing");
  if (services_.checker == nullptr) services_.checker = &app.permission_checker();
  return {};
}

bool DialogPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                    const CommandScope& scope) {
  if (operation == "message") {
    Message(request);
  } else if (operation == "open") {
    Open(request);
  } else if (operation == "save") {
    Save(request);
  } else {
    // The request is untouched here, so its responder can still be used by the caller.
    return false;
  }
  return true;
}

void DialogPlugin::Message(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  MessageDialogSpec spec;
  spec.message = args.String("message");
  ArgReader options = args.Object("options");
  spec.title = options.OptionalString("title").value_or("");
  std::string kind = options.OptionalString("kind").value_or("info");
  spec.ok_label = options.OptionalString("okLabel").value_or("");
  if (!args.ok()) return request.responder.reject(args.error());
  // A missing kind has already become "info", so only a name that was given and matches none
  // exactly, such as "Info", is refused.
  std::optional<MessageKind> k = KindFrom(kind);
  if (!k) {
    return request.responder.reject(request.name +
                                    ": argument `options.kind` must be \"info\", \"warning\" or "
                                    "\"error\"");
  }
  spec.kind = *k;
  // Shared ownership keeps the responder alive in the callback after this call has returned and
  // the request is gone.
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  services_.dialogs->ShowMessage(spec, [responder] { responder->resolve(nullptr); });
}

void DialogPlugin::Open(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  ArgReader options = args.Object("options");
  OpenDialogSpec spec;
  spec.title = options.OptionalString("title").value_or("");
  spec.directory = options.Bool("directory", false);
  spec.multiple = options.Bool("multiple", false);
  spec.default_path = options.OptionalString("defaultPath").value_or("");
  if (!args.ok()) return request.responder.reject(args.error());
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  PermissionChecker* checker = services_.checker;
  // Expires with the plug-in, which holds the only lasting reference; the callback tests it before
  // using the copied checker pointer.
  std::weak_ptr<int> life = life_;
  bool directory = spec.directory, multiple = spec.multiple;
  services_.dialogs->ChooseOpen(spec, [=](std::vector<std::string> paths) {
    if (life.expired()) return;
    if (paths.empty()) return responder->resolve(nullptr);
    // Stops at the first failure: if the second of three paths is refused, the first stays
    // registered, the third is not tried and the page gets only the error.
    for (const std::string& p : paths) {
      Status s = directory ? checker->AddPickedFolder(p) : checker->AddPickedFile(p);
      if (!s.ok()) return responder->reject(s.message());
    }
    // The empty case has returned above, so front() exists. With `multiple`, a single choice is
    // still answered as a list of one.
    if (!multiple) return responder->resolve(paths.front());
    responder->resolve(paths);
  });
}

void DialogPlugin::Save(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  ArgReader options = args.Object("options");
  SaveDialogSpec spec;
  spec.title = options.OptionalString("title").value_or("");
  spec.default_path = options.OptionalString("defaultPath").value_or("");
  if (!args.ok()) return request.responder.reject(args.error());
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  PermissionChecker* checker = services_.checker;
  std::weak_ptr<int> life = life_;
  services_.dialogs->ChooseSave(spec, [=](std::optional<std::string> path) {
    if (life.expired()) return;
    if (!path) return responder->resolve(nullptr);
    // Registered before the answer, so a refusal reaches the page as an error instead of a path.
    if (Status s = checker->AddSavedFile(*path); !s.ok()) return responder->reject(s.message());
    responder->resolve(*path);
  });
}

}  // namespace orvel
