// The "fs" host plug-in: file operations for the page, each path checked against the scope of
// the call's grants (and the paths the member picked, saved or dropped) before anything is
// read or written.
//
// Every operation runs on one of the plug-in's file threads and is answered on the main thread.
// Operations on one path, or on a folder and a path below it, run one after another in the
// order the page asked; the others run side by side. A watch has its own threads (the system's
// watch and the debounce) and reports on the page's channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_watcher.h"
#include "platform/http_client.h"
#include "runtime/plugin.h"
#include "runtime/resource_table.h"

namespace orvel {

struct FsSettings {
  // How long a watched path must stay quiet before its changes are reported.
  int watch_delay_ms = 2000;
  // The only place downloads into open files may come from: addresses that begin with it and
  // "/". Left empty, it is the backend root URL of the application's context.
  std::string download_root;
};

// Sends one message on a page's channel. Any thread.
using ChannelSend = std::function<void(const nlohmann::json&)>;

struct FsServices {
  const FileSystem* files = nullptr;
  FileWatcher* watcher = nullptr;
  // Downloads into open files; none: every download is refused.
  HttpClient* http = nullptr;
  // Left empty, these three are the application's (tests put their own).
  ResourceTable* resources = nullptr;  // numbers the watches and open files
  std::function<void(std::function<void()>)> post_to_main;
  // The page's channel that argument `name` of a call names; an error when it is none.
  std::function<Result<ChannelSend>(const CommandRequest&, std::string_view name)> open_channel;
};

class PathOrderedPool;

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

  // Runs `work` on a file thread, in order with the other work on `path` (the page's argument)
  // and on the paths above and below it, and answers with its result, on the main thread.
  void Run(CommandRequest& request, const std::string& path, Work work);
  void Run(std::shared_ptr<CommandResponder> responder, const std::string& path, Work work);
  void ReadFile(CommandRequest& request, const CommandScope& scope);
  void WriteFile(CommandRequest& request, const CommandScope& scope);
  void Remove(CommandRequest& request, const CommandScope& scope);
  void StartWatch(CommandRequest& request, const CommandScope& scope);
  void Open(CommandRequest& request, const CommandScope& scope);
  void Write(CommandRequest& request);
  void Download(CommandRequest& request);
  void DownloadFile(CommandRequest& request, const CommandScope& scope);
  void DownloadGroup(CommandRequest& request);
  // Fetches `get` and writes its body as the new file `path`; answers `responder` on the main
  // thread with { status, size, sha256, info } (or the failure).
  void FetchNewFile(std::shared_ptr<CommandResponder> responder, const CommandScope& scope,
                    const std::string& path, HttpRequest get,
                    std::shared_ptr<std::atomic<bool>> going);
  // The GET of a download call: its `url` under the download root and its plain `headers`.
  Result<HttpRequest> BackendRequest(const CommandRequest& request, const std::string& url) const;
  class NewFileDownload;
  // A whole-file write (writeFile's), answered with shape(the file's information after it).
  struct WholeWrite {
    std::string path;
    std::shared_ptr<std::string> data;
    bool append = false;
    bool create = true;
    bool create_new = false;
    std::optional<std::int64_t> mode;
  };
  void WriteWhole(std::shared_ptr<CommandResponder> responder, const CommandScope& scope,
                  WholeWrite w, std::function<nlohmann::json(nlohmann::json)> shape);
  // Closes an open file after the work already asked for.
  void CloseFile(std::int64_t rid);
  // Files replaced whose folders are still to be synced, with their answers.
  struct ReplacedFile {
    std::string path;
    std::string folder;
    std::shared_ptr<CommandResponder> responder;
    nlohmann::json info;  // the answer: the file's information after the write
  };
  // Syncs the folders of `done`, each folder once, and then answers their writes. File
  // threads only.
  void SyncReplacedFolders(std::vector<ReplacedFile> done);

  // The file threads: enough for the syncs of writes sent side by side to overlap.
  static constexpr std::size_t kFileThreads = 8;
  // The largest body downloadFile holds whole until it is written; a larger one is written
  // beside its file as it arrives.
  static constexpr std::size_t kWholeDownloadBytes = 1024 * 1024;

  FsSettings settings_;
  FsServices services_;
  std::unique_ptr<PathOrderedPool> worker_;
  // Expires with the plug-in: answers that come back after it are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // Watches and open files by their numbers in the resource table; main thread only.
  std::map<std::int64_t, std::unique_ptr<Watch>> watches_;
  // Open files by their numbers, with the path they were opened with (their work is in order
  // with that path's); main thread only. Written and closed on the file threads.
  struct OpenFile {
    std::string path;
    std::shared_ptr<WritableFile> file;
    // Set while a download writes into the file: no other work reaches it meanwhile, and a
    // close waits for the download's end (which it cuts short).
    std::shared_ptr<std::atomic<bool>> downloading;
    bool close_when_downloaded = false;
  };
  std::map<std::int64_t, OpenFile> open_files_;
  // Groups of whole-file downloads by their numbers, each with the flag that stops them all
  // when the group is closed; main thread only.
  std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> download_groups_;
  // Whether the page may write into or download into open file `rid` (found at `it`) now;
  // otherwise the call is refused.
  bool MayUseFile(CommandRequest& request, std::int64_t rid,
                  std::map<std::int64_t, OpenFile>::iterator it);
  // Whole-file writes by the folder of their path as the page named it: how many are sent and
  // not yet done, and the files they replaced that wait for the folder's sync. While one is
  // unfinished, the others leave the folder's sync to the last of them.
  struct FolderWrites {
    int unfinished = 0;
    std::vector<ReplacedFile> replaced;
  };
  std::mutex writes_mu_;
  std::map<std::string, FolderWrites> folder_writes_;
};

}  // namespace orvel
