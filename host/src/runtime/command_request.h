// A page call as it reaches the host: the command name, its JSON arguments, who called, and
// the one-shot responder that settles the page's promise.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/file_system.h"

namespace orvel {

// Who made a call. Every field comes from the engine (the window of the requesting view,
// the Origin the engine stamped on the request, the committed top-level address), never
// from anything the page sent.
struct PageCaller {
  std::string window_label;  // "main"
  std::string origin;        // "app://localhost", "http://localhost:4096", ...
  std::string url;           // the top-level document's address
  // The call comes from the window's top-level document: the door has checked that the
  // request's Origin is exactly that document's origin. Calls without it are refused.
  bool top_frame = false;
};

// Settles the page's promise: once, on the main thread. A responder dropped without an
// answer rejects the call, so that a page never waits forever on a lost request.
class CommandResponder {
 public:
  struct Outcome {
    bool ok;
    std::string payload;  // JSON text of the result, the raw bytes, or the error text
    bool bytes = false;   // payload is a byte result (resolve_bytes)
    // A byte result that is an open file (resolve_file): its content, not `payload`.
    std::shared_ptr<ReadableFile> file = nullptr;
  };
  using Sink = std::function<void(Outcome)>;

  CommandResponder() = default;
  CommandResponder(std::string command, Sink sink);
  CommandResponder(CommandResponder&& other) noexcept;
  CommandResponder& operator=(CommandResponder&&) noexcept;
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;
  ~CommandResponder();

  void resolve(const nlohmann::json& value);
  // Resolves with raw bytes: the page receives a Uint8Array, carried as the response body
  // (no JSON array of numbers, no base64).
  void resolve_bytes(std::string bytes);
  // Resolves with the content of an open file, read as the page takes it in: the same for the
  // page as resolve_bytes, without the whole content held first.
  void resolve_file(std::shared_ptr<ReadableFile> file);
  void reject(const std::string& message);
  bool answered() const { return !sink_; }

 private:
  void send(Outcome outcome);

  std::string command_;
  Sink sink_;
};

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  // A byte argument travels apart from the JSON arguments, as the raw request body: `bytes`
  // holds it and `bytes_arg` names the argument it stands for (which `args` then lacks).
  // Empty name: the call has no byte argument.
  std::string bytes_arg;
  std::string bytes;
  PageCaller caller;
  CommandResponder responder;
};

}  // namespace orvel
