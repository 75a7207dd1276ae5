// The sidecar part of the "shell" host plug-in: starts the programs installed beside the
// program (only those the call's scope names as sidecars), streams their output to the
// page's channel, writes their standard input and ends them.
//
// The page's channel receives, in order: {event: "Stdout" | "Stderr", payload: text} for
// each line of output (its newline kept; a last unfinished line at the end of the stream),
// then {event: "Terminated", payload: {code, signal}} once, after the last output. A failure
// to read or wait comes as {event: "Error", payload: text}.
//
// Only children this plug-in started can be written to or ended, found by their process id;
// every one still running is ended when the program exits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "runtime/command_gate.h"
#include "runtime/command_request.h"

namespace orvel {

// Sends one message on a page's channel. Any thread.
using SidecarChannel = std::function<void(const nlohmann::json&)>;

struct SidecarServices {
  ChildLauncher* launcher = nullptr;
  // Where the sidecars are installed: the program's own folder ("binaries/node" lies in it).
  std::string program_dir;
  // The page's channel that argument `name` of a call names; an error when it is none.
  // Left empty, the application's.
  std::function<Result<SidecarChannel>(const CommandRequest&, std::string_view name)> open_channel;
};

class ShellSidecar {
 public:
  explicit ShellSidecar(SidecarServices services);
  ~ShellSidecar();
  ShellSidecar(const ShellSidecar&) = delete;
  ShellSidecar& operator=(const ShellSidecar&) = delete;

  SidecarServices& services() { return services_; }

  // Handles "spawn", "stdinWrite" and "kill"; false for any other operation (the responder
  // untouched).
  bool Handle(std::string_view operation, CommandRequest& request, const CommandScope& scope);

  // Ends every child still running (the program is exiting).
  void KillAll();

  // The children still running, by process id.
  std::size_t running() const { return children_.size(); }

 private:
  void Spawn(CommandRequest& request, const CommandScope& scope);
  void StdinWrite(CommandRequest& request);
  void Kill(CommandRequest& request);

  SidecarServices services_;
  std::map<int, std::unique_ptr<ChildProcess>> children_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orvel
