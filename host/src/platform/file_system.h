// The host's view of the local file system. Paths are native absolute paths. Errors name the
// operation and the path ("create /home/a/x.json: Permission denied").
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when the metadata of `path` can be read: a file, a folder or anything else. Every
  // error (not found, access denied, invalid path) reads as false.
  virtual bool exists(const std::string& path) const = 0;

  // The whole content of a file.
  virtual Result<std::string> read_file(const std::string& path) const = 0;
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
};

// A path written with Windows separators ("\Program Files\x") in the native form of this
// system; identity on Windows.
std::string native_path_from_windows(std::string path);

}  // namespace orvel
