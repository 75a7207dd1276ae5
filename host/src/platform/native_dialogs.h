// The desktop's own dialogs: a message box, a folder or file chooser and a save chooser.
// Each shows a dialog over the program's window without blocking the event loop and calls
// its callback once, on the main thread, when the member closes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

enum class MessageKind { kInfo, kWarning, kError };

struct MessageDialogSpec {
  std::string message;
  std::string title;  // empty: the program's name
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label;  // empty: the desktop's own "OK"
};

struct OpenDialogSpec {
  std::string title;
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  std::string default_path;  // a folder to start in; empty: the desktop's choice
};

struct SaveDialogSpec {
  std::string title;
  // A suggested file name, or an absolute path (its folder and name are both suggested).
  std::string default_path;
};

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // Only on the main thread.
  virtual void ShowMessage(const MessageDialogSpec& spec, std::function<void()> done) = 0;
  // The chosen absolute paths; empty when cancelled.
  virtual void ChooseOpen(const OpenDialogSpec& spec,
                          std::function<void(std::vector<std::string>)> done) = 0;
  // The chosen absolute path; none when cancelled.
  virtual void ChooseSave(const SaveDialogSpec& spec,
                          std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace orvel
