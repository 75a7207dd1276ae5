/*
 * Carries one command's answer to a sink, which is held only while an answer is owed. Each way of
 * answering builds an outcome and goes through send, which takes the sink out, so a second answer
 * is dropped. Moving hands the debt to the new object; destroying or overwriting a responder that
 * still owes an answer sends an error.
 */
#include "runtime/command_request.h"

namespace orvel {

CommandResponder::CommandResponder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

CommandResponder::CommandResponder(CommandResponder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {
  // A moved-from std::function may still hold a target; without this both objects could answer.
  other.sink_ = nullptr;
}

CommandResponder& CommandResponder::operator=(CommandResponder&& other) noexcept {
  if (this != &other) {
    if (sink_) send({false, "Command " + command_ + " was dropped without an answer"});
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

CommandResponder::~CommandResponder() {
  if (sink_) send({false, "Command " + command_ + " was dropped without an answer"});
}

void CommandResponder::resolve(const nlohmann::json& value) {
  // Invalid UTF-8 in a result is replaced rather than thrown: nothing may throw across the
  // page boundary.
  send({true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void CommandResponder::resolve_bytes(std::string bytes) {
  send({true, std::move(bytes), /*bytes=*/true});
}

void CommandResponder::resolve_file(std::shared_ptr<ReadableFile> file) {
  send({true, std::string(), /*bytes=*/true, std::move(file)});
}

void CommandResponder::reject(const std::string& message) { send({false, message}); }

void CommandResponder::send(Outcome outcome) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  // Cleared before the call, so an answer given from inside the sink does nothing.
  sink_ = nullptr;
  sink(std::move(outcome));
}

}  // namespace orvel
