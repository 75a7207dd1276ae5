#include "platform/gtk/posix_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace orvel {
namespace {

Error os_error(const std::string& op, const std::string& path, int err) {
  return MakeError(op + " " + path + ": " + strerror(err));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status sync() override {
    if (::fsync(fd_) != 0) return os_error("sync", path_, errno);
    return {};
  }
  Status close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

bool PosixFileSystem::exists(const std::string& path) const {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> PosixFileSystem::read_file(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("read", path, errno);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status PosixFileSystem::create_directories(const std::string& path, unsigned mode) const {
  if (path.empty() || path[0] != '/') return MakeError("create folder " + path + ": not absolute");
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return os_error("create folder", part, errno);
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error("create folder", path, errno);
  if (!S_ISDIR(st.st_mode)) return MakeError("create folder " + path + ": not a folder");
  return {};
}

Result<std::unique_ptr<WritableFile>> PosixFileSystem::create_new_file(const std::string& path,
                                                                       unsigned mode) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return os_error("create", path, errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd));
}

Status PosixFileSystem::rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename", from + " to " + to, errno);
  return {};
}

Status PosixFileSystem::remove_file(const std::string& path) const {
  if (::unlink(path.c_str()) != 0) return os_error("remove", path, errno);
  return {};
}

Status PosixFileSystem::sync_directory(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("sync", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error("sync", path, err);
  return {};
}

std::string native_path_from_windows(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace orvel
