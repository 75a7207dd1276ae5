/*
 * Carries out file operations directly through system calls and turns a failing errno into an
 * `Error` with `os_error`. Opening a plain file for reading or writing hands the descriptor to a
 * small object, which owns it from then on and closes it in its destructor; whole-file and folder
 * reads open and close within one call. Metadata goes through `stat_with`, which serves both the
 * query that follows links and the one that does not. The file system class adds no data of its
 * own: positions and descriptors live in the file objects.
 */
#include "platform/gtk/posix_file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace orvel {
namespace {

// Takes `err` as a value so that a caller can save errno before a cleanup call such as `close`
// changes it.
Error os_error(const std::string& op, const std::string& path, int err) {
  return MakeError(op + " " + path + ": " + strerror(err));
}

// Sizes `buffer` to `size` bytes. A large buffer has its pages made present in one call
// before they are written: the kernel then does not fault them in one at a time.
void prepare_buffer(std::string& buffer, std::size_t size) {
  // Reserved before the address is taken: the final resize stays within this capacity, so the
  // pages made present are the ones the bytes go to.
  buffer.reserve(size);
  constexpr std::size_t kPrefaultFrom = 1 << 20;
  if (size >= kPrefaultFrom) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    // The range is narrowed to whole pages inside the buffer, since madvise needs an aligned
    // start. With 4096-byte pages, 0x100000 bytes at 0x1010 give 0x2000 to 0x101000.
    std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    std::uintptr_t last = (begin + size) & ~(page - 1);
    // Only a hint: an older kernel refuses it and the pages are faulted in as they are used.
#ifdef MADV_POPULATE_WRITE
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
  }
  buffer.resize(size);
}

// Owns `fd_`; -1 means closed. The destructor drops an error from its close, so a writer that must
// know about it calls `close()` first.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status append(std::string_view data) override {
    // write may take fewer bytes than asked, so the rest is offered again. After an error, part of
    // `data` may already be in the file.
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
    // Cleared before the call, so that neither a second `close()` nor the destructor closes the
    // same number again, even after an error; it may by then belong to another open file.
    fd_ = -1;
    if (::close(fd) != 0) return os_error("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

// Both parts zero count as no time, so a file stamped exactly at the epoch has none either. 1 s
// and 500000000 ns give 1500; -1 s and 500000000 ns give -500.
std::optional<std::int64_t> millis(std::int64_t sec, std::uint32_t nsec) {
  if (sec == 0 && nsec == 0) return std::nullopt;
  return sec * 1000 + nsec / 1000000;
}

// With `follow` false a symbolic link is described itself, not its target. statx is used because
// plain stat carries no creation time.
Result<FileInfo> stat_with(const std::string& path, bool follow) {
  struct statx sx;
  int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return os_error(follow ? "stat" : "lstat", path, errno);
  }
  FileInfo info;
  info.is_file = S_ISREG(sx.stx_mode);
  info.is_directory = S_ISDIR(sx.stx_mode);
  info.is_symlink = S_ISLNK(sx.stx_mode);
  info.size = sx.stx_size;
  info.mtime_ms = millis(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  info.atime_ms = millis(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Not every file system records a creation time; the mask tells whether the field was filled in.
  if (sx.stx_mask & STATX_BTIME)
    info.birthtime_ms = millis(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  info.mode = sx.stx_mode;
  info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.ino = sx.stx_ino;
  info.nlink = sx.stx_nlink;
  info.uid = sx.stx_uid;
  info.gid = sx.stx_gid;
  // Looks at the owner's write bit alone, not at whether this process may write.
  info.readonly = (sx.stx_mode & S_IWUSR) == 0;
  return info;
}

}  // namespace

// Entries keep the order the system gives, unsorted. A link to a folder is reported as a link, and
// a pipe, socket or device has all three flags false.
Result<std::vector<DirEntry>> PosixFileSystem::read_dir(const std::string& path) const {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_error("read folder", path, errno);
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it is
    // zero before the call.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    // Some file systems leave the type out of the entry. If the lookup fails too, the entry is
    // still listed, with no flag set.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    entries.push_back({std::string(name), type == DT_DIR, type == DT_REG, type == DT_LNK});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error("read folder", path, err);
  return entries;
}

Result<FileInfo> PosixFileSystem::stat(const std::string& path) const {
  return stat_with(path, true);
}

Result<FileInfo> PosixFileSystem::link_stat(const std::string& path) const {
  return stat_with(path, false);
}

// Makes one level and fails if the path exists, unlike `create_directories`.
Status PosixFileSystem::create_directory(const std::string& path, unsigned mode) const {
  if (::mkdir(path.c_str(), mode) != 0) return os_error("create folder", path, errno);
  return {};
}

Status PosixFileSystem::remove_directory(const std::string& path) const {
  if (::rmdir(path.c_str()) != 0) return os_error("remove folder", path, errno);
  return {};
}

Result<std::unique_ptr<WritableFile>> PosixFileSystem::open_for_write(
    const std::string& path, const OpenOptions& options) const {
  int flags = O_WRONLY | O_CLOEXEC;
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (options.create) flags |= O_CREAT;
  // Fails if the path exists, even as a dangling link, and creates the file without `create` being
  // set.
  if (options.create_new) flags |= O_CREAT | O_EXCL;
  // The mask drops file type bits, such as those in `FileInfo::mode`. The mode counts only when a
  // file is created, and the umask is taken off it.
  int fd = ::open(path.c_str(), flags, options.mode & 07777);
  if (fd < 0) return os_error("open", path, errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd));
}

namespace {

// Owns `fd_` and never hands out more than the size given at construction, so a length announced
// from `size()` is not exceeded.
class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(std::string path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), left_(size), size_(size) {}
  ~PosixReadableFile() override { ::close(fd_); }

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(char* buffer, std::size_t count) override {
    // With 10 bytes left and a buffer of 8, the calls return 8, then 2, then 0. A file cut short
    // meanwhile returns 0 earlier.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
    if (count == 0) return std::size_t{0};
    while (true) {
      ssize_t n = ::read(fd_, buffer, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error("read", path_, errno);
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_;
  std::uint64_t left_;  // a file that grows meanwhile is read as long as it was
  std::uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<ReadableFile>> PosixFileSystem::open_for_read(
    const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("read", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("read", path, err);
  }
  // Opening a folder for reading succeeds, so it is refused here rather than at the first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_error("read", path, EISDIR);
  }
  // Anything but a plain file has no length to announce: it is read whole first.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileSystem::open_for_read(path);
  }
  return std::unique_ptr<ReadableFile>(
      std::make_unique<PosixReadableFile>(path, fd, static_cast<std::uint64_t>(st.st_size)));
}

// Follows links, so a dangling link does not exist here. Any other failure of stat, such as a
// parent that may not be searched, also gives false.
bool PosixFileSystem::exists(const std::string& path) const {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> PosixFileSystem::read_file(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("read", path, errno);
  std::string out;
  // Read into one buffer of the file's size: growing a string by appending copies the bytes
  // read so far at every step, and a fresh buffer faulted in page by page costs more than the
  // read itself on a machine where page faults are slow.
  struct stat st;
  // A file that reports size 0, as many under /proc do, keeps an empty buffer and is read through
  // `spill` from the start.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    prepare_buffer(out, static_cast<std::size_t>(st.st_size));
  }
  std::size_t used = 0;
  char spill[64 * 1024];
  while (true) {
    // Once the buffer is full the end is found with a small read: a file that was not
    // known to grow must not cost a buffer twice its size. One that grows while it is read
    // is read to its end.
    const bool full = used == out.size();
    // For a file of 100 bytes read in one go, the first read fills `out` and the second, into
    // `spill`, returns 0 and ends the loop.
    ssize_t n =
        full ? ::read(fd, spill, sizeof spill) : ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error("read", path, err);
    }
    if (n == 0) break;
    if (full) {
      out.append(spill, static_cast<std::size_t>(n));
    }
    // After an append this keeps `used` equal to `out.size()`, so the following reads go through
    // `spill` as well.
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zeros left at the end when the file turned out shorter than its reported size.
  out.resize(used);
  return out;
}

// Makes each prefix that ends before a slash or at the end: `/a/b` gives `/a`, then `/a/b`.
// Folders made before a failure stay.
Status PosixFileSystem::create_directories(const std::string& path, unsigned mode) const {
  if (path.empty() || path[0] != '/') return MakeError("create folder " + path + ": not absolute");
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // EEXIST may also mean a plain file is in the way. In the middle of the path the next mkdir
    // then fails; at the end the check below finds it.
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

// Replaces an existing file at `to` in one step; a move to another file system fails.
Status PosixFileSystem::rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename", from + " to " + to, errno);
  return {};
}

Status PosixFileSystem::remove_file(const std::string& path) const {
  if (::unlink(path.c_str()) != 0) return os_error("remove", path, errno);
  return {};
}

// Makes created, renamed or removed names in the folder durable, which syncing a file itself does
// not promise.
Status PosixFileSystem::sync_directory(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("sync", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return os_error("sync", path, err);
  return {};
}

// Replaces backslashes only: `a\b.txt` becomes `a/b.txt`, while a drive prefix stays as it is.
std::string native_path_from_windows(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace orvel
