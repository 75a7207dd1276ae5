// The file system of a POSIX system.
#pragma once

#include "platform/file_system.h"

namespace orvel {

class PosixFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& path) const override;
};

}  // namespace orvel
