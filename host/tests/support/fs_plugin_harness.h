// Runs the fs plug-in as the built-in page would call it, over a given file system: calls go
// through the built-in permission gate of window main (home folder: the test's), and what the
// plug-in posts to the main thread waits in a queue that the test runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_call.h"
#include "platform/gtk/inotify_file_watcher.h"
#include "plugins/fs/fs_plugin.h"
#include "runtime/resources_plugin.h"

namespace orvel::testing {

// Stands in for the main loop: tasks posted from the plug-in's threads wait here until the
// test runs them.
class MainQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs posted tasks until `done` holds; false after `timeout_ms`.
  bool RunUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_until(lock, end, [&] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

class FsPluginHarness {
 public:
  FsPluginHarness(const std::string& home, const FileSystem& files, int watch_delay_ms = 300,
                  HttpClient* http = nullptr, std::string download_root = "") {
    gate_ = BuiltinGate(home);
    FsServices services;
    services.files = &files;
    services.watcher = &watcher_;
    services.http = http;
    services.resources = &resources;
    services.post_to_main = [this](std::function<void()> t) { main.Post(std::move(t)); };
    // Any argument present stands for a channel; its messages are collected.
    services.open_channel = [this](const CommandRequest& r,
                                   std::string_view name) -> Result<ChannelSend> {
      if (!r.args.contains(name)) {
        return MakeError("Command " + r.name + ": argument " + std::string(name) +
                         " is not a channel");
      }
      return ChannelSend([this](const nlohmann::json& m) { messages.push_back(m); });
    };
    plugin = std::make_unique<FsPlugin>(
        std::move(services),
        FsSettings{.watch_delay_ms = watch_delay_ms, .download_root = std::move(download_root)});
  }

  // Calls fs.<operation> (or "resources.close") and waits for the answer.
  CallAnswer Call(const std::string& operation, nlohmann::json args, std::string bytes_arg = "",
                  std::string bytes = "") {
    std::string name = operation;
    auto answer = Send(operation, std::move(args), std::move(bytes_arg), std::move(bytes));
    EXPECT_TRUE(main.RunUntil([&] { return answer->done; })) << name << " was not answered";
    return *answer;
  }

  // Makes the call without waiting: its answer is filled in while `main` runs.
  std::shared_ptr<CallAnswer> Send(const std::string& operation, nlohmann::json args,
                                   std::string bytes_arg = "", std::string bytes = "") {
    bool core = operation.find('.') != std::string::npos;
    PageCall call = MakePageCall(*gate_, core ? operation : "fs." + operation, std::move(args),
                                 std::move(bytes_arg), std::move(bytes));
    CommandRequest& r = call.request;
    Plugin& target = core ? static_cast<Plugin&>(resources_plugin_) : *plugin;
    EXPECT_TRUE(
        target.handle_operation(r.name.substr(r.name.find('.') + 1), r, call.verdict.scope));
    return call.answer;
  }

  // Where the plug-in's calls are checked: the test adds picked folders here.
  PermissionChecker& checker() { return gate_->checker(); }

  MainQueue main;
  std::vector<nlohmann::json> messages;  // on the channels of watches
  ResourceTable resources;
  std::unique_ptr<FsPlugin> plugin;

 private:
  ResourcesPlugin resources_plugin_{resources};
  InotifyFileWatcher watcher_;
  std::shared_ptr<PermissionGate> gate_;
};

}  // namespace orvel::testing
