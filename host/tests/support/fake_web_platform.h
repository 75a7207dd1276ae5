// A web platform with no engine behind it: records what the shell asks of it and hands the
// registered scheme handlers to the test, which plays the engine's part.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/web_platform.h"

namespace orvel::testing {

class RecordingLog final : public DebugLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The values the page's callback `id` was run with, in order, read from the scripts a window
// ran: one value per runCallback(id, value) script, several from a script that runs one
// callback for each value of a list.
inline std::vector<nlohmann::json> CallbackValues(const std::vector<std::string>& scripts,
                                                  std::uint32_t id) {
  const std::string one = "window.__HOST_INTERNALS__.runCallback(" + std::to_string(id) + ", ";
  const std::string list_start = "for (const value of ";
  const std::string list_end = "]) { try { run(" + std::to_string(id) + ", value);";
  std::vector<nlohmann::json> values;
  for (const std::string& s : scripts) {
    if (s.rfind(one, 0) == 0) {
      values.push_back(nlohmann::json::parse(s.substr(one.size(), s.size() - one.size() - 2)));
      continue;
    }
    std::size_t from = s.find(list_start);
    std::size_t to = s.rfind(list_end);
    if (from == std::string::npos || to == std::string::npos) continue;
    from += list_start.size();
    for (nlohmann::json& v : nlohmann::json::parse(s.substr(from, to + 1 - from))) {
      values.push_back(std::move(v));
    }
  }
  return values;
}

class FakeWebWindow final : public WebWindow {
 public:
  FakeWebWindow(std::string label, std::string uri)
      : uri(std::move(uri)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::string top_level_uri() const override { return uri; }
  void run_script(const std::string& source) override { scripts_run.push_back(source); }
  WindowState state() const override { return current; }

  std::string uri;  // the committed top-level document; a test may "navigate"
  std::vector<std::string> scripts_run;
  WindowState current;  // what state() answers; a test may change it

 private:
  std::string label_;
};

struct FakePlatformRecord {
  std::vector<std::string> calls;  // "start", "scheme app", "window main", "loop"
  std::vector<WindowSpec> windows;
  std::map<std::string, std::shared_ptr<UriSchemeHandler>> schemes;
  std::map<std::string, SchemeOptions> scheme_options;
  Status fail_window;  // returned by create_window when not ok
  std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}};
  WindowObserver* observer = nullptr;
  // post_to_main, not yet run. Workers may post while the test runs them.
  std::mutex posted_mu;
  std::vector<std::function<void()>> posted;
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(posted_mu);
    posted.push_back(std::move(task));
  }
  // Runs what was posted, in order, until nothing is left; returns how many ran.
  int run_posted() {
    int ran = 0;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(posted_mu);
        if (posted.empty()) return ran;
        task = std::move(posted.front());
        posted.erase(posted.begin());
      }
      task();
      ++ran;
    }
  }
  // Runs posted tasks until `done` holds (or five seconds pass); returns `done()`.
  bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (run_posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
};

class FakeWebPlatform final : public WebPlatform {
 public:
  explicit FakeWebPlatform(std::shared_ptr<FakePlatformRecord> record)
      : record_(std::move(record)) {}

  Status start(const EngineSettings&) override {
    record_->calls.push_back("start");
    return {};
  }
  Status register_scheme(const std::string& scheme, const SchemeOptions& options,
                         std::shared_ptr<UriSchemeHandler> handler) override {
    record_->calls.push_back("scheme " + scheme);
    record_->schemes[scheme] = std::move(handler);
    record_->scheme_options[scheme] = options;
    return {};
  }
  Result<WebWindow*> create_window(const WindowSpec& spec) override {
    record_->calls.push_back("window " + spec.label);
    if (!record_->fail_window.ok()) return MakeError(record_->fail_window.message());
    record_->windows.push_back(spec);
    windows_.push_back(std::make_unique<FakeWebWindow>(spec.label, spec.url));
    FakeWebWindow* w = windows_.back().get();
    w->current = {spec.x.value_or(0), spec.y.value_or(0), spec.width,   spec.height,
                  spec.maximized,     spec.fullscreen,    spec.visible, spec.decorations};
    return static_cast<WebWindow*>(w);
  }
  std::vector<ScreenRect> monitors() override { return record_->monitors; }
  void set_window_observer(WindowObserver* observer) override { record_->observer = observer; }
  // The window closes as the user would close it.
  void close_window(const std::string& label) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label() != label) continue;
      if (record_->observer != nullptr) record_->observer->window_closing(**it);
      windows_.erase(it);
      return;
    }
  }
  WebWindow* find_window(const std::string& label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  void quit_event_loop() override { record_->calls.push_back("quit"); }
  void post_to_main(std::function<void()> task) override { record_->post(std::move(task)); }
  void run_event_loop() override { record_->calls.push_back("loop"); }
  DebugLog& debug_log() override { return log_; }

 private:
  std::shared_ptr<FakePlatformRecord> record_;
  std::vector<std::unique_ptr<FakeWebWindow>> windows_;
  RecordingLog log_;
};

}  // namespace orvel::testing
