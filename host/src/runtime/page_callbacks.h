// Runs callbacks of the bridge's registry (window.__HOST_INTERNALS__.runCallback) in the
// top-level document of a window, from any thread. Channels send through it.
//
// Security: a callback only runs while the window's committed top-level document still has
// the origin of the page that registered it; after a navigation to another origin the value
// is dropped, so that a host answer meant for the built-in pages never reaches another page.
// Callback ids are random, so a reload of the same page ignores what was meant for the last.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/web_platform.h"

namespace orvel {

class PageCallbacks : public std::enable_shared_from_this<PageCallbacks> {
 public:
  explicit PageCallbacks(WebPlatform* platform) : platform_(platform) {}

  // Posts runCallback(id, value) for the top document of `window` with `origin` to the main
  // thread, after everything posted before it. Any thread; nothing once detached.
  void run(const std::string& window, const std::string& origin, std::uint32_t id,
           nlohmann::json value);

  // As run(), for several values in one script: runCallback(id, value) for each, in order.
  void run_all(const std::string& window, const std::string& origin, std::uint32_t id,
               const std::vector<nlohmann::json>& values);

  // The application is going away: later and pending runs are dropped.
  void detach();

  // The script text that runs callback `id` with `value` (JSON is valid script; written in
  // ASCII so that no line separator or invalid UTF-8 reaches the script parser).
  static std::string script(std::uint32_t id, const nlohmann::json& value);

 private:
  void post(const std::string& window, const std::string& origin, std::string source);
  void deliver(const std::string& window, const std::string& origin, const std::string& source);

  std::mutex mu_;
  WebPlatform* platform_;
};

}  // namespace orvel
