// The host side of a page's core.Channel: messages to one channel of the page that passed it
// in its arguments. The page receives them in onmessage, one per send, in the order sent.
//
// A plug-in gets one with App::channel(request, "onEvent") and may keep it and send from any
// thread (a worker's progress, a child's output); every message is posted to the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/page_callbacks.h"

namespace orvel {

class Channel {
 public:
  // A channel that sends nowhere.
  Channel() = default;
  Channel(std::shared_ptr<PageCallbacks> callbacks, std::string window, std::string origin,
          std::uint32_t id);

  // The callback id of a channel argument as the bridge sends it ("__CHANNEL__:<id>").
  static std::optional<std::uint32_t> ParseArgument(const nlohmann::json& value);

  // Sends one message (any JSON value). Any thread. Dropped after close().
  void send(const nlohmann::json& message) const;
  // Sends several messages in one run of the page's script: the page still receives each one,
  // in order. For senders of many small messages, where a script run per message would cost
  // the page more than the messages do. Any thread. Dropped after close().
  void send_all(const std::vector<nlohmann::json>& messages) const;
  // Tells the page the channel is done (it forgets the callback). Any thread.
  void close() const;

  std::uint32_t id() const { return state_ ? state_->id : 0; }

 private:
  struct State {
    std::shared_ptr<PageCallbacks> callbacks;
    std::string window;
    std::string origin;
    std::uint32_t id = 0;
    std::mutex mu;
    std::uint64_t next = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvel
