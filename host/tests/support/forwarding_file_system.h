// The machine's own files behind the file-system interface, every call passed on: a test's
// fake derives from it and overrides only the calls it changes. Reading a file whole or as a
// stream stays the interface's default (read_file), as it was for every fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/gtk/posix_file_system.h"

namespace orvel::testing {

class ForwardingFileSystem : public FileSystem {
 public:
  bool exists(const std::string& p) const override { return real_.exists(p); }
  Result<std::string> read_file(const std::string& p) const override { return real_.read_file(p); }
  Status create_directories(const std::string& p, unsigned m) const override {
    return real_.create_directories(p, m);
  }
  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                        unsigned mode) const override {
    return real_.create_new_file(p, mode);
  }
  Status rename(const std::string& from, const std::string& to) const override {
    return real_.rename(from, to);
  }
  Status remove_file(const std::string& p) const override { return real_.remove_file(p); }
  Status sync_directory(const std::string& p) const override { return real_.sync_directory(p); }
  Result<std::vector<DirEntry>> read_dir(const std::string& p) const override {
    return real_.read_dir(p);
  }
  Result<FileInfo> stat(const std::string& p) const override { return real_.stat(p); }
  Result<FileInfo> link_stat(const std::string& p) const override { return real_.link_stat(p); }
  Status create_directory(const std::string& p, unsigned m) const override {
    return real_.create_directory(p, m);
  }
  Status remove_directory(const std::string& p) const override { return real_.remove_directory(p); }
  Result<std::unique_ptr<WritableFile>> open_for_write(const std::string& p,
                                                       const OpenOptions& o) const override {
    return real_.open_for_write(p, o);
  }

 protected:
  PosixFileSystem real_;
};

}  // namespace orvel::testing
