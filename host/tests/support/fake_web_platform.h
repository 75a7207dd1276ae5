// A web platform with no engine behind it: records what the shell asks of it and hands the
// registered scheme handlers to the test, which plays the engine's part.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/web_platform.h"

namespace orvel::testing {

class RecordingLog final : public DebugLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class FakeWebWindow final : public WebWindow {
 public:
  explicit FakeWebWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
};

struct FakePlatformRecord {
  std::vector<std::string> calls;  // "start", "scheme app", "window main", "loop"
  std::vector<WindowSpec> windows;
  std::map<std::string, std::shared_ptr<UriSchemeHandler>> schemes;
  std::map<std::string, SchemeOptions> scheme_options;
  Status fail_window;  // returned by create_window when not ok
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
    windows_.push_back(std::make_unique<FakeWebWindow>(spec.label));
    return static_cast<WebWindow*>(windows_.back().get());
  }
  void run_event_loop() override { record_->calls.push_back("loop"); }
  DebugLog& debug_log() override { return log_; }

 private:
  std::shared_ptr<FakePlatformRecord> record_;
  std::vector<std::unique_ptr<FakeWebWindow>> windows_;
  RecordingLog log_;
};

}  // namespace orvel::testing
