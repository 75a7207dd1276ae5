// Holds back the changes of a watch until a path has been quiet for the watch's delay: a
// file saved three times in quick succession is reported once, after its last save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_watcher.h"

namespace orvel {

// The waiting changes, by path (not thread-safe; times in milliseconds of any clock that
// does not go back).
class DebounceQueue {
 public:
  explicit DebounceQueue(std::int64_t delay_ms) : delay_ms_(delay_ms) {}

  // A change of `change.path` at `now`; it restarts the path's quiet time. The kind kept is
  // the latest one.
  void Add(const FileChange& change, std::int64_t now);
  // The changes whose path has been quiet for the delay at `now`, oldest first; they leave
  // the queue.
  std::vector<FileChange> TakeDue(std::int64_t now);
  // When the next change falls due; none when the queue is empty.
  std::optional<std::int64_t> NextDue() const;
  bool empty() const { return pending_.empty(); }

 private:
  struct Pending {
    FileChangeKind kind;
    std::int64_t last;    // time of the latest change
    std::uint64_t order;  // first seen, for a stable report order
  };
  std::int64_t delay_ms_;
  std::uint64_t next_order_ = 0;
  std::map<std::string, Pending> pending_;
};

// A DebounceQueue with its own thread, which wakes when the next change falls due and
// passes the due changes to `emit` (on that thread).
class WatchDebouncer {
 public:
  using Emit = std::function<void(std::vector<FileChange>)>;
  WatchDebouncer(std::chrono::milliseconds delay, Emit emit);
  // Stops the thread; changes still waiting are dropped.
  ~WatchDebouncer();
  WatchDebouncer(const WatchDebouncer&) = delete;
  WatchDebouncer& operator=(const WatchDebouncer&) = delete;

  // From any thread.
  void Add(FileChange change);

 private:
  static std::int64_t Now();
  void Run();

  Emit emit_;
  std::mutex mu_;
  std::condition_variable wake_;
  DebounceQueue queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel
