// Replacing the program's own executable with a downloaded one, the way this system installs
// an update: the new file is written beside the old one, made executable and renamed over it,
// so that at every moment the program's name holds either the old program or the new one. The
// old one stays as "<name>.previous" until the next start has come up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel {

// A downloaded program held beside the running one until it is verified. Destroyed without
// install(), it removes its file: nothing unverified stays behind.
class StagedProgram {
 public:
  virtual ~StagedProgram() = default;
  virtual Status append(std::string_view data) = 0;
  // The whole file as written so far, mapped (valid until the object goes).
  virtual Result<std::string_view> contents() = 0;
  // Syncs the file, gives it the old program's permission bits, keeps the old program as
  // "<name>.previous" and renames the new one over the program's name. On failure the
  // program's name still holds the old program and the staged file is removed.
  virtual Status install() = 0;
};

class ProgramFile {
 public:
  // `path`: the absolute path of the program's executable.
  explicit ProgramFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  std::string previous_path() const { return path_ + ".previous"; }

  // Whether this user may replace the file (its folder writable: not a system package's
  // program); the error says why not.
  Status check_replaceable() const;
  // A new, empty staged file in the program's folder.
  Result<std::unique_ptr<StagedProgram>> stage() const;
  // The start came up: the program kept from before the last update is no longer needed.
  void forget_previous() const;

 private:
  std::string path_;
};

}  // namespace orvel
