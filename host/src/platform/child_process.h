// Child processes of the program: started with an argument list and extra environment, their
// standard output and error streamed back, their standard input written, ended on request.
//
// Every callback runs on the main thread. A child's output pieces arrive in the order the
// child wrote them (each stream on its own), and its exit is reported once, after the last
// piece of both streams.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel {

struct ChildExit {
  std::optional<int> code;    // the exit code; none when a signal ended the child
  std::optional<int> signal;  // the signal that ended it
};

struct ChildEvents {
  std::function<void(std::string bytes)> on_stdout;
  std::function<void(std::string bytes)> on_stderr;
  std::function<void(std::string message)> on_error;  // reading or waiting failed
  std::function<void(ChildExit)> on_exit;
};

struct ChildSpec {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the program's own environment.
  std::map<std::string, std::string> env;
};

class ChildProcess {
 public:
  // Destroying the handle does not end the child; Kill does.
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Queues `bytes` for the child's standard input; `done` runs (on the main thread) once
  // they are written or the write failed.
  virtual void Write(std::string bytes, std::function<void(Status)> done) = 0;
  // Ends the child and everything it started (its process group) at once. Errors: the
  // child has already ended.
  virtual Status Kill() = 0;
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Starts the child. Errors: the program cannot be started (missing, not executable). The
  // child ends when the program itself ends, even if the program is killed.
  virtual Result<std::unique_ptr<ChildProcess>> Launch(const ChildSpec& spec,
                                                       ChildEvents events) = 0;
};

}  // namespace orvel
