// The host's file operations on a POSIX system.
#pragma once

#include "platform/host_files.h"

namespace orvel {

// Keeps no state between calls; the default mode for new files is cached for the whole process in
// the implementation.
class PosixHostFiles final : public HostFiles {
 public:
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> LinkStat(const std::string& path) override;
  // True for a dangling link too, whereas `Stat` on the same path fails.
  bool Exists(const std::string& path) override;
  // Makes one level with mode 0777 less the umask; an existing path is an error.
  Status CreateDir(const std::string& path) override;
  Status RemoveFile(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& path,
                                                     const OpenOptions& options) override;
  // `*path` is written only on success. After a failure no temporary file is meant to be kept.
  Result<std::unique_ptr<WritableFile>> CreateTempFile(const std::string& dir,
                                                       std::string_view prefix,
                                                       std::optional<std::uint32_t> mode,
                                                       std::string* path) override;
};

}  // namespace orvel
