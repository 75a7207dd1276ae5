// The host's file operations for the page (the fs plug-in), behind one interface so that the
// plug-in's logic can be run over a fault-injecting file layer in tests. Paths are native
// absolute paths that the permission checker has already resolved. Every error names the
// operation and the path ("open /home/a/x: Permission denied").
//
// Thread safety: every method may be called from any thread; the plug-in calls them from its
// file worker, never from the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel {

struct DirEntry {
  std::string name;  // no path
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;  // the entry itself is a link (its target is not followed)
};

struct FileInfo {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  // Milliseconds since the Unix epoch; absent when the system keeps no such time.
  std::optional<std::int64_t> mtime_ms, atime_ms, birthtime_ms;
  std::uint32_t mode = 0;  // permission and type bits
  std::uint64_t dev = 0, ino = 0, nlink = 0;
  std::uint32_t uid = 0, gid = 0;
  bool readonly = false;  // the owner may not write it
};

// A file open for writing. Closing is explicit so that its error is seen; the destructor
// closes one that was left open and ignores the error.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  // Flushes the file's data to the disk.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

struct OpenOptions {
  bool append = false;    // every write goes to the end
  bool truncate = false;  // an existing file is emptied first
  bool create = false;    // a missing file is created
  bool create_new = false;  // fails when the file exists
  std::optional<std::uint32_t> mode;  // permission bits of a created file
};

class HostFiles {
 public:
  virtual ~HostFiles() = default;

  // The entries of a folder, without "." and "..", in the system's order.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Follows links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a link at `path`.
  virtual Result<FileInfo> LinkStat(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // One folder; its parent must exist. An existing folder is an error.
  virtual Status CreateDir(const std::string& path) = 0;
  // A file or a link (never the link's target).
  virtual Status RemoveFile(const std::string& path) = 0;
  // An empty folder.
  virtual Status RemoveDir(const std::string& path) = 0;
  // Replaces `to` in one step when both lie in the same folder.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries (a rename into it) to the disk.
  virtual Status SyncDir(const std::string& path) = 0;
  virtual Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& path,
                                                             const OpenOptions& options) = 0;
  // A new, empty file in `dir` whose name begins with `prefix`, open for writing, with the
  // permission bits `mode` (none: those of any new file, after the umask); its path is
  // stored in `*path`.
  virtual Result<std::unique_ptr<WritableFile>> CreateTempFile(const std::string& dir,
                                                               std::string_view prefix,
                                                               std::optional<std::uint32_t> mode,
                                                               std::string* path) = 0;
};

}  // namespace orvel
