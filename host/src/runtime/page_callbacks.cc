#include "runtime/page_callbacks.h"

#include "base/url.h"

namespace orvel {

std::string PageCallbacks::script(std::uint32_t id, const nlohmann::json& value) {
  return "window.__HOST_INTERNALS__.runCallback(" + std::to_string(id) + ", " +
         value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) +
         ");";
}

void PageCallbacks::run(const std::string& window, const std::string& origin, std::uint32_t id,
                        nlohmann::json value) {
  std::string source = script(id, value);
  std::lock_guard<std::mutex> lock(mu_);
  if (platform_ == nullptr) return;
  platform_->post_to_main([self = shared_from_this(), window, origin, source = std::move(source)] {
    self->deliver(window, origin, source);
  });
}

void PageCallbacks::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  platform_ = nullptr;
}

void PageCallbacks::deliver(const std::string& window, const std::string& origin,
                            const std::string& source) {
  WebPlatform* platform;
  {
    std::lock_guard<std::mutex> lock(mu_);
    platform = platform_;
  }
  if (platform == nullptr) return;
  WebWindow* w = platform->find_window(window);
  if (w == nullptr) return;
  std::optional<std::string> now = origin_of(w->top_level_uri());
  if (!now || *now != origin) return;
  w->run_script(source);
}

}  // namespace orvel
