// The "fs" host plug-in: file operations for the page, each path checked against the scope of
// the call's grants (and the paths the member picked, saved or dropped) before anything is
// read or written.
//
// Every operation runs on the plug-in's file worker, one after another in the order the page
// asked, and is answered on the main thread. A watch has its own threads (the system's watch
// and the debounce) and reports on the page's channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_watcher.h"
#include "runtime/plugin.h"
#include "runtime/resource_table.h"

namespace orvel {

struct FsSettings {
  // How long a watched path must stay quiet before its changes are reported.
  int watch_delay_ms = 2000;
};

// Sends one message on a page's channel. Any thread.
using ChannelSend = std::function<void(const nlohmann::json&)>;

struct FsServices {
  const FileSystem* files = nullptr;
  FileWatcher* watcher = nullptr;
  // Left empty, these three are the application's (tests put their own).
  ResourceTable* resources = nullptr;  // numbers the watches and open files
  std::function<void(std::function<void()>)> post_to_main;
  // The page's channel that argument `name` of a call names; an error when it is none.
  std::function<Result<ChannelSend>(const CommandRequest&, std::string_view name)> open_channel;
};

class SerialWorker;

class FsPlugin final : public NamedPlugin {
 public:
  explicit FsPlugin(FsServices services, FsSettings settings = {});
  ~FsPlugin() override;
  const FsSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;
  // Stops every watch and finishes the file work already asked for.
  void on_exit(App& app) override;

 private:
  struct Watch;
  using Work = std::function<Result<nlohmann::json>()>;

  // Runs `work` on the worker and answers with its result, on the main thread.
  void Run(CommandRequest& request, Work work);
  void ReadFile(CommandRequest& request, const CommandScope& scope);
  void WriteFile(CommandRequest& request, const CommandScope& scope);
  void Remove(CommandRequest& request, const CommandScope& scope);
  void StartWatch(CommandRequest& request, const CommandScope& scope);
  void Open(CommandRequest& request, const CommandScope& scope);
  void Write(CommandRequest& request);
  // Closes an open file after the work already asked for.
  void CloseFile(std::int64_t rid);
  // Syncs the folders of the files replaced since the last time, each folder once, and then
  // answers their writes. Worker only.
  void SyncReplacedFolders();

  FsSettings settings_;
  FsServices services_;
  std::unique_ptr<SerialWorker> worker_;
  // Expires with the plug-in: answers that come back after it are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Watches and open files by their numbers in the resource table; main thread only.
  std::map<std::int64_t, std::unique_ptr<Watch>> watches_;
  // Written and closed on the worker, in order with the other file work.
  std::map<std::int64_t, std::shared_ptr<WritableFile>> open_files_;
  // Whole-file writes that the page asked for and the worker has not begun. While one is
  // waiting, the writes before it leave their folders' syncs to the last of them.
  std::atomic<int> writes_waiting_{0};
  // Files replaced whose folders are still to be synced, with their answers; worker only.
  struct ReplacedFile {
    std::string path;
    std::string folder;
    std::shared_ptr<CommandResponder> responder;
  };
  std::vector<ReplacedFile> replaced_;
};

}  // namespace orvel
