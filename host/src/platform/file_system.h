// The host's view of the local file system. Paths are native absolute paths. Errors name the
// operation and the path ("create /home/a/x.json: Permission denied").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel {

// A file being written. Whatever happens, the object closes its descriptor when destroyed.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view data) = 0;
  // The data written so far is on the storage device.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// A file being read from its start, for a reader that takes its content piece by piece instead
// of whole. Whatever happens, the object closes its descriptor when destroyed.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file's length when it was opened: what a reader announces and reads at most.
  virtual std::uint64_t size() const = 0;
  // Up to `count` next bytes into `buffer`; 0 at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t count) = 0;
};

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

struct OpenOptions {
  bool append = false;      // every write goes to the end
  bool truncate = false;    // an existing file is emptied first
  bool create = false;      // a missing file is created
  bool create_new = false;  // fails when the file exists
  unsigned mode = 0666;     // permission bits of a created file, before the umask
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when the metadata of `path` can be read: a file, a folder or anything else. Every
  // error (not found, access denied, invalid path) reads as false.
  virtual bool exists(const std::string& path) const = 0;

  // The whole content of a file.
  virtual Result<std::string> read_file(const std::string& path) const = 0;
  // The file opened for reading. Errors are those of read_file, before anything is read. This
  // one reads the file whole and hands it out from memory; a real file system reads it as the
  // reader asks.
  virtual Result<std::unique_ptr<ReadableFile>> open_for_read(const std::string& path) const;
  // The folder and any missing parents (mode for the ones made); an existing folder is fine.
  virtual Status create_directories(const std::string& path, unsigned mode) const = 0;
  // A new file, which must not exist yet, with permission bits `mode`.
  virtual Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& path,
                                                                unsigned mode) const = 0;
  // Replaces `to` by `from` in one step (both in the same folder).
  virtual Status rename(const std::string& from, const std::string& to) const = 0;
  virtual Status remove_file(const std::string& path) const = 0;
  // The folder's entries (a rename in it) are on the storage device.
  virtual Status sync_directory(const std::string& path) const = 0;

  // The entries of a folder, without "." and "..", in the system's order.
  virtual Result<std::vector<DirEntry>> read_dir(const std::string& path) const = 0;
  // Follows links.
  virtual Result<FileInfo> stat(const std::string& path) const = 0;
  // Does not follow a link at `path`.
  virtual Result<FileInfo> link_stat(const std::string& path) const = 0;
  // One folder, whose parent must exist; an existing one is an error.
  virtual Status create_directory(const std::string& path, unsigned mode) const = 0;
  // An empty folder.
  virtual Status remove_directory(const std::string& path) const = 0;
  virtual Result<std::unique_ptr<WritableFile>> open_for_write(
      const std::string& path, const OpenOptions& options) const = 0;
};

// A path written with Windows separators ("\Program Files\x") in the native form of this
// system; identity on Windows.
std::string native_path_from_windows(std::string path);

}  // namespace orvel
