// Folder watching with Linux inotify: one inotify instance and one thread per watch.
#pragma once

#include "platform/file_watcher.h"

namespace orvel {

class InotifyFileWatcher final : public FileWatcher {
 public:
  Result<std::unique_ptr<FileWatch>> Watch(const std::string& folder, bool recursive,
                                           Sink sink) override;
};

}  // namespace orvel
