// The "dialog" host plug-in: the desktop's message box, folder or file chooser and save
// chooser. A cancelled chooser answers null. What the member picks becomes reachable for the
// rest of the run: a picked file, a picked folder with its direct entries, the file chosen
// to save to.
#pragma once

#include "platform/native_dialogs.h"
#include "runtime/permission_checker.h"
#include "runtime/plugin.h"

namespace orvel {

struct DialogSettings {};

struct DialogServices {
  NativeDialogs* dialogs = nullptr;
  // Receives the picked paths; when null, the checker the application was built with.
  PermissionChecker* checker = nullptr;
};

class DialogPlugin final : public NamedPlugin {
 public:
  explicit DialogPlugin(DialogServices services, DialogSettings settings = {});
  const DialogSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

 private:
  void Message(CommandRequest& request);
  void Open(CommandRequest& request);
  void Save(CommandRequest& request);

  DialogServices services_;
  DialogSettings settings_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orvel
