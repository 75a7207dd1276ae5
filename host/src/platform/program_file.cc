/*
 * Stages a new executable in a hidden temporary file beside the program and swaps it in by rename,
 * which needs both names on one filesystem. Control runs from stage() through repeated append()
 * calls and a look at contents() to install(), which closes the descriptor, so nothing can be
 * appended after that. Until the final rename succeeds, the destructor deletes the temporary file.
 */
#include "platform/program_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel {
namespace {

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error sys_error(const std::string& what, const std::string& path, int err) {
  return MakeError(what + " " + path + ": " + strerror(err));
}

// A rename changes the folder's entries, not the file, so the folder itself must be synced for the
// new name to survive a crash.
Status sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error("open", folder, errno);
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return sys_error("sync", folder, err);
  return {};
}

// Copies `from` to a new file `to` (when a hard link cannot be made).
Status copy_file(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sys_error("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return sys_error("create", to, err);
  }
  char buf[1 << 16];
  Status status;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = sys_error("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write() may take less than asked: if 40000 of 65536 bytes go out, the next round starts at
    // buf + 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        status = sys_error("write", to, errno);
        break;
      }
      done += w;
    }
    if (!status.ok()) break;
  }
  if (status.ok() && ::fsync(out) != 0) status = sys_error("sync", to, errno);
  ::close(in);
  ::close(out);
  // A partial copy is removed, so it can never be taken for a complete program.
  if (!status.ok()) ::unlink(to.c_str());
  return status;
}

class PosixStagedProgram final : public StagedProgram {
 public:
  PosixStagedProgram(std::string program, std::string temp, int fd)
      : program_(std::move(program)), temp_(std::move(temp)), fd_(fd) {}
  ~PosixStagedProgram() override {
    unmap();
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(temp_.c_str());
  }

  Status append(std::string_view data) override {
    // The mapping covers only the old size_, and munmap needs that same length, so it is dropped
    // before size_ grows. Views from an earlier contents() end here.
    unmap();
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sys_error("write", temp_, errno);
      data.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<std::string_view> contents() override {
    // mmap refuses a length of zero, so an empty file is answered without a mapping.
    if (size_ == 0) return std::string_view();
    if (map_ == nullptr) {
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
      if (m == MAP_FAILED) return sys_error("map", temp_, errno);
      map_ = m;
    }
    return std::string_view(static_cast<const char*>(map_), size_);
  }

  Status install() override {
    unmap();
    struct stat old {};
    if (::stat(program_.c_str(), &old) != 0) return sys_error("stat", program_, errno);
    // mkostemp creates the file with mode 0600, so without this the new program could not be
    // executed. The mask drops the file type bits: 0100755 becomes 0755.
    if (::fchmod(fd_, old.st_mode & 07777) != 0) return sys_error("chmod", temp_, errno);
    // Must precede the rename; otherwise a crash could leave the program's name on a file whose
    // data never reached the disk.
    if (::fsync(fd_) != 0) return sys_error("sync", temp_, errno);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;

    // The old program is kept under its second name first, so that it is never missing
    // from both names.
    const std::string previous = program_ + ".previous";
    // link() cannot replace an existing name, so the old program first gets this spare name and is
    // then renamed over ".previous".
    const std::string previous_temp = previous + ".new";
    ::unlink(previous_temp.c_str());
    if (::link(program_.c_str(), previous_temp.c_str()) != 0) {
      if (Status copied = copy_file(program_, previous_temp, old.st_mode & 07777); !copied.ok()) {
        return copied;
      }
    }
    if (::rename(previous_temp.c_str(), previous.c_str()) != 0) {
      int err = errno;
      ::unlink(previous_temp.c_str());
      return sys_error("rename", previous, err);
    }
    if (::rename(temp_.c_str(), program_.c_str()) != 0) {
      return sys_error("rename", program_, errno);
    }
    // From here temp_ no longer names a file, so the destructor must not unlink it, whatever the
    // folder sync returns.
    installed_ = true;
    return sync_folder(folder_of(program_));
  }

 private:
  void unmap() {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
  }

  std::string program_;
  std::string temp_;
  int fd_ = -1;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  bool installed_ = false;
};

}  // namespace

Status ProgramFile::check_replaceable() const {
  std::string folder = folder_of(path_);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return sys_error("stat", path_, errno);
  if (!S_ISREG(st.st_mode)) return MakeError(path_ + " is not a regular file");
  // Renaming over a file takes write and search permission on its folder, not write permission on
  // the file.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return MakeError(
        "the program's folder " + folder +
        " is not writable for this user (installed by a system package?): " + strerror(errno));
  }
  return {};
}

Result<std::unique_ptr<StagedProgram>> ProgramFile::stage() const {
  std::string name = path_.substr(path_.rfind('/') + 1);
  std::string temp = folder_of(path_) + "/." + name + ".download-XXXXXX";
  // Replaces the six X characters in place, so temp holds the real name afterwards. For /opt/orvel
  // the pattern is /opt/.orvel.download-XXXXXX.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return sys_error("create", temp, errno);
  return std::unique_ptr<StagedProgram>(std::make_unique<PosixStagedProgram>(path_, temp, fd));
}

void ProgramFile::forget_previous() const { ::unlink(previous_path().c_str()); }

}  // namespace orvel
