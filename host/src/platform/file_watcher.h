// Change notification for a folder tree (the fs plug-in's watch). The watcher reports raw
// changes as the system sees them, from its own thread; the plug-in debounces them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvel {

enum class FileChangeKind { kCreate, kModify, kRemove, kRename, kOther };

struct FileChange {
  std::string path;  // absolute, below (or equal to) the watched folder
  FileChangeKind kind = FileChangeKind::kOther;
};

// A running watch; destroying it stops the watch and joins its thread, after which the sink
// is never called again.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  using Sink = std::function<void(FileChange)>;
  // Watches `folder` (absolute, resolved), and with `recursive` every folder below it,
  // including folders created later. `sink` is called on the watcher's own thread, once per
  // change, in the order seen. Errors: the folder cannot be watched (missing, not a folder,
  // out of watch slots).
  virtual Result<std::unique_ptr<FileWatch>> Watch(const std::string& folder, bool recursive,
                                                   Sink sink) = 0;
};

}  // namespace orvel
