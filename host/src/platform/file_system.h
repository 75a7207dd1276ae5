// The host's view of the local file system. Paths are native absolute paths.
#pragma once

#include <string>

namespace orvel {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when the metadata of `path` can be read: a file, a folder or anything else. Every
  // error (not found, access denied, invalid path) reads as false.
  virtual bool exists(const std::string& path) const = 0;
};

// A path written with Windows separators ("\Program Files\x") in the native form of this
// system; identity on Windows.
std::string native_path_from_windows(std::string path);

}  // namespace orvel
