// A page call as it reaches the host: the command name, its JSON arguments, who called, and
// the one-shot responder that settles the page's promise.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace orvel {

// Who made a call. Every field comes from the engine (the window of the requesting view,
// the Origin the engine stamped on the request, the committed top-level address), never
// from anything the page sent.
struct PageCaller {
  std::string window_label;  // "main"
  std::string origin;        // "app://localhost", "http://localhost:4096", ...
  std::string url;           // the top-level document's address
};

// Settles the page's promise: once, on the main thread. A responder dropped without an
// answer rejects the call, so that a page never waits forever on a lost request.
class CommandResponder {
 public:
  struct Outcome {
    bool ok;
    std::string payload;  // JSON text of the result, or the error text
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
  PageCaller caller;
  CommandResponder responder;
};

}  // namespace orvel
