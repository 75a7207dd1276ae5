/*
 * Numbers the messages of one page callback and hands them to PageCallbacks, which runs them in
 * the page. Copies of a Channel share one State, so they draw on the same index counter and
 * closing one closes them all. The mutex covers the closed check, the numbering and the posting
 * together.
 */
#include "runtime/channel.h"

#include <charconv>

namespace orvel {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

Channel::Channel(std::shared_ptr<PageCallbacks> callbacks, std::string window, std::string origin,
                 std::uint32_t id)
    : state_(std::make_shared<State>()) {
  state_->callbacks = std::move(callbacks);
  state_->window = std::move(window);
  state_->origin = std::move(origin);
  state_->id = id;
}

std::optional<std::uint32_t> Channel::ParseArgument(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() <= kChannelPrefix.size() ||
      text.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  const char* begin = text.data() + kChannelPrefix.size();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // The whole rest of the text must be a nonzero 32-bit number: "__CHANNEL__:7" gives 7, while
  // "7x", "-7" or an overflowing number after the prefix gives nothing. The bridge never hands out
  // id 0.
  if (ec != std::errc() || ptr != end || id == 0) return std::nullopt;
  return id;
}

void Channel::send(const nlohmann::json& message) const {
  if (!state_) return;
  // The index is taken and the delivery posted under one lock, so that two threads sending
  // at once cannot post out of index order.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return;
  state_->callbacks->run(state_->window, state_->origin, state_->id,
                         {{"index", state_->next++}, {"message", message}});
}

void Channel::send_all(const std::vector<nlohmann::json>& messages) const {
  if (!state_ || messages.empty()) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return;
  std::vector<nlohmann::json> values;
  values.reserve(messages.size());
  for (const nlohmann::json& message : messages) {
    // The batch gets consecutive indexes because the lock is held throughout: with next at 5,
    // three messages take 5, 6 and 7.
    values.push_back({{"index", state_->next++}, {"message", message}});
  }
  state_->callbacks->run_all(state_->window, state_->origin, state_->id, std::move(values));
}

void Channel::close() const {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  // The end notice takes an index of its own, so after messages 0 and 1 it carries 2 and the page
  // can tell that nothing before it is outstanding.
  state_->callbacks->run(state_->window, state_->origin, state_->id,
                         {{"index", state_->next++}, {"end", true}});
}

}  // namespace orvel
