// A host plug-in: a named group of operations ("<name>.<operation>") with its own start-up,
// page scripts and exit work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/page_script.h"
#include "platform/web_platform.h"
#include "runtime/command_gate.h"
#include "runtime/command_request.h"

namespace orvel {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The group name of its operations ("store" for "store.load").
  virtual const std::string& name() const = 0;

  // Runs once: while the application is built, in registration order, or at once for a
  // plug-in registered later. An error stops the start-up.
  virtual Status initialize(App& app) { return {}; }

  // Scripts every window created after initialisation gets, after the shell's own.
  virtual std::vector<PageScript> page_scripts() const { return {}; }

  // May change a window's spec just before the window is created (in registration order).
  virtual void prepare_window(App& app, WindowSpec& spec) {}
  // The window is about to close; window.state() still answers.
  virtual void on_window_closing(App& app, WebWindow& window) {}
  // The window's top-level document was replaced or its engine process ended: whatever was
  // started for that document is its no more.
  virtual void on_document_ended(App& app, WebWindow& window) {}

  // Runs `operation` (the part after "<name>.") of a call the gate has allowed, within
  // `scope`. Returns false, without touching the responder, when the plug-in has no such
  // operation. When it returns true the responder has been answered or moved out to answer
  // later (on the main thread).
  virtual bool handle_operation(std::string_view operation, CommandRequest& request,
                                const CommandScope& scope) {
    return false;
  }

  // Runs on the exit event (the last window closed), in registration order.
  virtual void on_exit(App& app) {}
};

// A plug-in whose name is fixed at construction.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace orvel
