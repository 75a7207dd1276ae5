#include "platform/gtk/posix_file_system.h"

#include <sys/stat.h>

#include <algorithm>

namespace orvel {

bool PosixFileSystem::exists(const std::string& path) const {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string native_path_from_windows(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace orvel
