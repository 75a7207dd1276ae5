/*
 * Serves the host's file operations with system calls and reports failures as an `Error` that
 * names the operation and the path. `OpenForWrite` and `CreateTempFile` both end in a
 * `PosixWritableFile`, which owns the descriptor until it is closed or destroyed. When the caller
 * gives no mode, both take it from `NewFileMode`, which works out the usual permissions once and
 * keeps them for the life of the process. Both metadata queries run through `StatWith`, which
 * copies the statx answer into a plain stat structure for `InfoFrom`.
 */
#include "platform/gtk/posix_host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvel {
namespace {

Error SystemError(std::string_view operation, const std::string& path, int err) {
  return MakeError(std::string(operation) + " " + path + ": " + std::strerror(err));
}

// A time of exactly zero counts as absent. 2 s and 345678901 ns give 2345: the part below a
// millisecond is dropped.
std::optional<std::int64_t> Millis(const struct timespec& t) {
  if (t.tv_sec == 0 && t.tv_nsec == 0) return std::nullopt;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Leaves the creation time alone, because struct stat has no field for it; `StatWith` adds it
// afterwards.
FileInfo InfoFrom(const struct stat& st) {
  FileInfo info;
  info.is_file = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ms = Millis(st.st_mtim);
  info.atime_ms = Millis(st.st_atim);
  info.mode = st.st_mode;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.nlink = st.st_nlink;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.readonly = (st.st_mode & S_IWUSR) == 0;
  return info;
}

Result<FileInfo> StatWith(const std::string& path, bool follow) {
  struct statx sx;
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    FileInfo info = InfoFrom(st);
    // Set only where the file system supplied it; otherwise the field keeps its initial value.
    if (sx.stx_mask & STATX_BTIME) {
      info.birthtime_ms = Millis({sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
    }
    return info;
  }
  return SystemError(follow ? "stat" : "lstat", path, errno);
}

// `fd_` is -1 once closed. Writing or syncing after that gives an error, while closing again
// succeeds without doing anything.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::string_view data) override {
    if (fd_ < 0) return MakeError("write " + path_ + ": the file is closed");
    // A write can be partial or interrupted by a signal; the loop goes on with what is left. Empty
    // data succeeds without a call.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Success of `Append` means only that the kernel has the bytes; this waits until they are on the
  // storage device.
  Status Sync() override {
    if (fd_ < 0) return MakeError("fsync " + path_ + ": the file is closed");
    if (::fsync(fd_) != 0) return SystemError("fsync", path_, errno);
    return {};
  }

  Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Given up before the result is known: the number must not be closed twice, since another
    // thread may already have been handed it for a new file.
    fd_ = -1;
    if (::close(fd) != 0) return SystemError("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

// The mode an ordinary new file would get: 0666 without the umask bits, so a umask of 022 gives
// 0644 and 027 gives 0640. It is worked out at the first call; a later change of the umask is not
// seen.
mode_t NewFileMode() {
  // Read from /proc rather than by setting the umask, which would change it for a moment
  // for every other thread.
  static const mode_t mode = [] {
    // Stays in force if the status file cannot be opened or has no such line.
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned value = 0;
        // The value is written in octal, hence `%o`; a line with another label matches nothing and
        // is skipped.
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          mask = static_cast<mode_t>(value);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

Result<std::vector<DirEntry>> PosixHostFiles::ReadDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SystemError("read folder", path, errno);
  std::vector<DirEntry> entries;
  while (true) {
    // A null from readdir means an error only if errno has changed, so it is reset before each
    // call.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = d->d_type;
    // Asked of the file itself only when the folder entry does not say, which spares a lookup per
    // name elsewhere. Links are not followed.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                          : S_ISLNK(st.st_mode) ? DT_LNK
                                                                : DT_UNKNOWN;
      }
    }
    entry.is_directory = type == DT_DIR;
    entry.is_file = type == DT_REG;
    entry.is_symlink = type == DT_LNK;
    entries.push_back(std::move(entry));
  }
  // closedir may change errno, so the outcome of the last readdir is kept first.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return SystemError("read folder", path, err);
  return entries;
}

Result<std::string> PosixHostFiles::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return SystemError("read", path, EISDIR);
    }
    // Only a hint against repeated growth: the loop reads to the actual end, whatever size was
    // reported.
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<FileInfo> PosixHostFiles::Stat(const std::string& path) { return StatWith(path, true); }

Result<FileInfo> PosixHostFiles::LinkStat(const std::string& path) {
  return StatWith(path, false);
}

// lstat does not follow links, so a dangling link counts as existing, and its name as taken.
bool PosixHostFiles::Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status PosixHostFiles::CreateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return SystemError("create folder", path, errno);
  return {};
}

Status PosixHostFiles::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return {};
}

Status PosixHostFiles::RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return SystemError("remove folder", path, errno);
  return {};
}

Status PosixHostFiles::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return MakeError("rename " + from + " to " + to + ": " + std::strerror(errno));
  }
  return {};
}

// Needed after a rename or creation that must survive a power loss, since the name is stored in
// the folder and not in the file.
Status PosixHostFiles::SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open folder", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SystemError("fsync folder", path, err);
  return {};
}

Result<std::unique_ptr<WritableFile>> PosixHostFiles::OpenForWrite(const std::string& path,
                                                                   const OpenOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (options.create) flags |= O_CREAT;
  if (options.create_new) flags |= O_CREAT | O_EXCL;
  // A given mode still loses the umask bits in open. The default has already lost them, so taking
  // them off again changes nothing.
  mode_t mode = options.mode ? static_cast<mode_t>(*options.mode & 07777) : NewFileMode();
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return SystemError("open", path, errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd));
}

Result<std::unique_ptr<WritableFile>> PosixHostFiles::CreateTempFile(
    const std::string& dir, std::string_view prefix, std::optional<std::uint32_t> mode,
    std::string* path) {
  // The root is a special case so that the path does not start with two slashes: `/tmp` and `x-`
  // give `/tmp/x-XXXXXX`.
  std::string name = (dir == "/" ? "" : dir) + "/" + std::string(prefix) + "XXXXXX";
  // Writes the chosen letters over the six X in `name` itself, and creates the file with mode
  // 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create a temporary file in", dir, errno);
  mode_t bits = mode ? static_cast<mode_t>(*mode & 07777) : NewFileMode();
  // Unlike open, fchmod ignores the umask, so a given mode is applied exactly and the default must
  // have the umask removed beforehand.
  if (::fchmod(fd, bits) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return SystemError("chmod", name, err);
  }
  *path = name;
  // The file object closes the file but does not delete it; the caller renames or removes it by
  // `*path`.
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(name, fd));
}

}  // namespace orvel
