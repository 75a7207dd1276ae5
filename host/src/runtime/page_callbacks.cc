#include "runtime/page_callbacks.h"

#include "base/url.h"

namespace orvel {
namespace {

// JSON is valid script; written in ASCII so that no line separator or invalid UTF-8 reaches
// the script parser.
std::string script_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string PageCallbacks::script(std::uint32_t id, const nlohmann::json& value) {
  return "window.__HOST_INTERNALS__.runCallback(" + std::to_string(id) + ", " +
         script_value(value) + ");";
}

void PageCallbacks::run(const std::string& window, const std::string& origin, std::uint32_t id,
                        nlohmann::json value) {
  post(window, origin, script(id, value));
}

void PageCallbacks::run_all(const std::string& window, const std::string& origin, std::uint32_t id,
                            const std::vector<nlohmann::json>& values) {
  if (values.empty()) return;
  // Each value runs on its own, as it would in a script of its own: a callback that throws
  // does not keep the later values from their callback (the error is still reported).
  std::string list;
  for (const nlohmann::json& value : values) {
    list += list.empty() ? "[" : ",";
    list += script_value(value);
  }
  post(window, origin,
       "(() => { const run = window.__HOST_INTERNALS__.runCallback; for (const value of " + list +
           "]) { try { run(" + std::to_string(id) +
           ", value); } catch (e) { setTimeout(() => { throw e; }); } } })();");
}

void PageCallbacks::post(const std::string& window, const std::string& origin, std::string source) {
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
