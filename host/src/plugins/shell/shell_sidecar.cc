/*
 * Runs child programs for the page and relays their output. A spawn call is checked, gets its
 * channel and event handlers, and only then launches; the child is kept in `children_` under its
 * process id, where write and kill calls find it. Output bytes pass through one line framer per
 * stream to the channel. The exit event flushes both framers, reports the end and removes the
 * entry.
 */
#include "plugins/shell/shell_sidecar.h"

#include "plugins/shell/line_framer.h"
#include "runtime/command_args.h"

namespace orvel {
namespace {

using json = nlohmann::json;

// Arguments and variables reach a program as C strings, which end at the first NUL: "a\0b" would
// arrive as "a".
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Why an environment or argument list cannot be passed to a program, or empty.
std::string BadProcessInput(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  for (const std::string& a : args) {
    if (HasNul(a)) return "argument `args` holds a NUL character";
  }
  for (const auto& [name, value] : env) {
    // The system passes variables as NAME=value text, so name "A=B" with value "c" would read back
    // as A with value "B=c".
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name)) {
      return "argument `options.env` has an invalid variable name";
    }
    if (HasNul(value)) return "argument `options.env` holds a NUL character";
  }
  return {};
}

// What one child's output goes through on its way to the page.
struct ChildStream {
  SidecarChannel send;
  // One framer per stream, so half a line from stdout is not joined to bytes from stderr.
  LineFramer out, err;
};

}  // namespace

ShellSidecar::ShellSidecar(SidecarServices services) : services_(std::move(services)) {}

ShellSidecar::~ShellSidecar() { KillAll(); }

bool ShellSidecar::Handle(std::string_view operation, CommandRequest& request,
                          const CommandScope& scope) {
  if (operation == "spawn") {
    Spawn(request, scope);
  } else if (operation == "stdinWrite") {
    StdinWrite(request);
  } else if (operation == "kill") {
    Kill(request);
  } else {
    return false;
  }
  return true;
}

// Forgets the children at once, without waiting for their exit events. Relies on Kill not running
// on_exit inside the call, since that handler erases from the map being walked.
void ShellSidecar::KillAll() {
  for (auto& [pid, child] : children_) (void)child->Kill();
  children_.clear();
}

void ShellSidecar::Spawn(CommandRequest& request, const CommandScope& scope) {
  ArgReader args(request.name, request.args);
  std::string program = args.String("program");
  std::vector<std::string> argv = args.StringList("args");
  ArgReader options = args.Object("options");
  bool sidecar = options.Bool("sidecar", false);
  std::map<std::string, std::string> env = options.StringMap("env");
  if (!args.ok()) return request.responder.reject(args.error());
  if (std::string bad = BadProcessInput(argv, env); !bad.empty()) {
    return request.responder.reject(request.name + ": " + bad);
  }
  // The program must be a sidecar the scope names, checked before anything starts.
  if (Status s = scope.check_sidecar(program, sidecar); !s.ok()) {
    return request.responder.reject(s.message());
  }
  if (services_.launcher == nullptr) {
    return request.responder.reject(request.name + ": this program starts no child processes");
  }
  if (services_.program_dir.empty()) {
    return request.responder.reject(request.name + ": the program's own folder is unknown");
  }
  // Opened before the launch, so a bad `onEvent` is refused with no child started. `open_channel`
  // must be filled by now; the plug-in's initialize does that when it was left empty.
  Result<SidecarChannel> channel = services_.open_channel(request, "onEvent");
  if (!channel.ok()) return request.responder.reject(channel.error().message);

  // The child's events may come after this plug-in is gone (the program is closing): they
  // are dropped then.
  auto stream = std::make_shared<ChildStream>();
  stream->send = std::move(*channel);
  // The handlers are built before the launch but the process id is known only after it, so it
  // reaches them through this shared box.
  auto pid_box = std::make_shared<int>(0);
  std::weak_ptr<int> life = life_;
  auto lines = [stream, life](bool out, std::vector<std::string> pieces) {
    if (life.expired()) return;
    for (std::string& line : pieces) {
      stream->send({{"event", out ? "Stdout" : "Stderr"}, {"payload", std::move(line)}});
    }
  };
  ChildEvents events;
  // After the bytes "ab\ncd", "ab\n" is sent and "cd" waits in the framer for more bytes or the
  // exit.
  events.on_stdout = [stream, lines](std::string bytes) { lines(true, stream->out.Push(bytes)); };
  events.on_stderr = [stream, lines](std::string bytes) { lines(false, stream->err.Push(bytes)); };
  events.on_error = [stream, life](std::string message) {
    if (life.expired()) return;
    stream->send({{"event", "Error"}, {"payload", std::move(message)}});
  };
  // Unfinished lines must go out before Terminated. The erase reads the id from the box, so this
  // event has to come after Spawn has stored the child: with the initial 0 it would remove
  // nothing.
  events.on_exit = [this, stream, lines, pid_box, life](ChildExit exit) {
    if (life.expired()) return;
    lines(true, stream->out.Finish());
    lines(false, stream->err.Finish());
    json payload = {{"code", exit.code ? json(*exit.code) : json(nullptr)},
                    {"signal", exit.signal ? json(*exit.signal) : json(nullptr)}};
    stream->send({{"event", "Terminated"}, {"payload", payload}});
    children_.erase(*pid_box);
  };

  ChildSpec spec;
  spec.program = services_.program_dir + "/" + program;
  spec.args = std::move(argv);
  spec.env = std::move(env);
  Result<std::unique_ptr<ChildProcess>> child = services_.launcher->Launch(spec, std::move(events));
  if (!child.ok()) return request.responder.reject(child.error().message);
  int pid = (*child)->pid();
  *pid_box = pid;
  children_[pid] = std::move(child.value());
  request.responder.resolve(pid);
}

void ShellSidecar::StdinWrite(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  std::int64_t pid = args.Integer("pid");
  if (args.ok() && request.bytes_arg != "buffer") {
    return request.responder.reject(request.name + ": argument `buffer` must be sent as bytes");
  }
  if (!args.ok()) return request.responder.reject(args.error());
  auto it = children_.find(static_cast<int>(pid));
  if (pid <= 0 || it == children_.end()) {
    return request.responder.reject(request.name + ": no running child process with id " +
                                    std::to_string(pid) + " was started by this program");
  }
  // The answer is given when the write completes, which may be after `request` is gone, so the
  // responder moves into a shared holder that the callback keeps.
  auto responder = std::make_shared<CommandResponder>(std::move(request.responder));
  it->second->Write(std::move(request.bytes), [responder](Status s) {
    if (s.ok()) {
      responder->resolve(nullptr);
    } else {
      responder->reject(s.message());
    }
  });
}

void ShellSidecar::Kill(CommandRequest& request) {
  ArgReader args(request.name, request.args);
  std::int64_t pid = args.Integer("pid");
  if (!args.ok()) return request.responder.reject(args.error());
  auto it = children_.find(static_cast<int>(pid));
  if (pid <= 0 || it == children_.end()) {
    return request.responder.reject(request.name + ": no running child process with id " +
                                    std::to_string(pid) + " was started by this program");
  }
  // Success does not remove the entry: on_exit does that later, after the page has been sent
  // Terminated.
  if (Status s = it->second->Kill(); !s.ok()) return request.responder.reject(s.message());
  request.responder.resolve(nullptr);
}

}  // namespace orvel
