// The file system of a POSIX system.
#pragma once

#include "platform/file_system.h"

namespace orvel {

// Stateless: the methods are const and the class adds no fields, so one instance can serve many
// paths. Relative paths resolve against the working directory, except in `create_directories`,
// which refuses them.
class PosixFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& path) const override;
  Result<std::string> read_file(const std::string& path) const override;
  // The size is fixed at opening; later growth is not read, whereas `read_file` goes on to the
  // actual end.
  Result<std::unique_ptr<ReadableFile>> open_for_read(const std::string& path) const override;
  Status create_directories(const std::string& path, unsigned mode) const override;
  // Fails if the path exists, so an existing file is never overwritten.
  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                        unsigned mode) const override;
  Status rename(const std::string& from, const std::string& to) const override;
  Status remove_file(const std::string& path) const override;
  Status sync_directory(const std::string& path) const override;
  Result<std::vector<DirEntry>> read_dir(const std::string& path) const override;
  Result<FileInfo> stat(const std::string& path) const override;
  // Describes a link itself; `stat` describes its target.
  Result<FileInfo> link_stat(const std::string& path) const override;
  Status create_directory(const std::string& path, unsigned mode) const override;
  Status remove_directory(const std::string& path) const override;
  Result<std::unique_ptr<WritableFile>> open_for_write(const std::string& path,
                                                       const OpenOptions& options) const override;
};

}  // namespace orvel
