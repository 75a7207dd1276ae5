/*
 * Reports changes in a folder, and optionally in the folders below it, to a callback. Watch()
 * checks the folder and opens two descriptors; Start() registers the watches and launches a thread
 * that sleeps in poll(), reads events in batches and passes each to Handle(). An event names its
 * folder only by watch descriptor, so paths_ maps descriptors back to paths and must follow
 * folders as they come and go. The sink runs on that thread, and destroying the watch wakes and
 * joins it.
 */
#include "platform/gtk/inotify_file_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace orvel {
namespace {

// With IN_ONLYDIR and IN_DONT_FOLLOW, adding a watch fails on a file or a symbolic link, so a
// folder swapped for a link between listing and watching is not followed.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

// An empty name stands for the folder itself. Join("/", "a") gives "/a" rather than "//a", and
// Join("/a", "b") gives "/a/b".
std::string Join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return (dir == "/" ? "" : dir) + "/" + std::string(name);
}

bool IsPlainDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class InotifyWatch final : public FileWatch {
 public:
  InotifyWatch(int inotify, int wake, std::string root, bool recursive, FileWatcher::Sink sink)
      : inotify_(inotify),
        wake_(wake),
        root_(std::move(root)),
        recursive_(recursive),
        sink_(std::move(sink)) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(wake_, &one, sizeof one);
      (void)ignored;
      // The thread polls both descriptors, so it has to end before they are closed. No sink call
      // outlasts this join, and the sink must not destroy its own watch, as a thread cannot join
      // itself.
      thread_.join();
    }
    ::close(inotify_);
    ::close(wake_);
  }

  // Adds the root's watch (and, when recursive, every folder below it) before the thread
  // starts, so that changes made right after Watch() returns are seen.
  Status Start() {
    int wd = ::inotify_add_watch(inotify_, root_.c_str(), kMask);
    if (wd < 0) return MakeError("watch " + root_ + ": " + std::strerror(errno));
    paths_[wd] = root_;
    if (recursive_) AddTree(root_, /*report=*/false);
    thread_ = std::thread([this] { Run(); });
    return {};
  }

 private:
  // Watches every folder below `dir` (not following links). With `report`, the entries
  // found are reported as created: they may have appeared before their folder was watched.
  void AddTree(const std::string& dir, bool report) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    // Subfolders are collected first so that the directory stream is closed before the recursion:
    // a deep tree then needs one open stream at a time, not one per level.
    std::vector<std::string> subdirs;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = Join(dir, name);
      if (report) sink_({path, FileChangeKind::kCreate});
      // Some file systems leave the type as DT_UNKNOWN; only then is the extra lstat() needed.
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && IsPlainDir(path))) {
        subdirs.push_back(std::move(path));
      }
    }
    ::closedir(d);
    for (const std::string& sub : subdirs) {
      // The watch is added before the folder is listed, so an entry created in between is not
      // missed. With `report` it can be reported twice, by the listing and by its own event.
      int wd = ::inotify_add_watch(inotify_, sub.c_str(), kMask);
      if (wd < 0) continue;  // gone already, or out of watch slots: the rest still works
      paths_[wd] = sub;
      AddTree(sub, report);
    }
  }

  // Stops watching `dir` and everything below it (moved out of the tree).
  void RemoveTree(const std::string& dir) {
    // The slash keeps siblings out: removing "/a/b" also drops "/a/b/c" but leaves "/a/bc".
    std::string prefix = dir + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second == dir || it->second.compare(0, prefix.size(), prefix) == 0) {
        ::inotify_rm_watch(inotify_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Handle(const struct inotify_event& ev) {
    // Tested before the lookup because an overflow event carries descriptor -1, which is not in
    // paths_.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Changes were lost: report the whole folder as changed.
      sink_({root_, FileChangeKind::kOther});
      return;
    }
    auto it = paths_.find(ev.wd);
    // Events still queued for a folder that RemoveTree() dropped end here, as does the IN_IGNORED
    // that inotify_rm_watch() itself causes.
    if (it == paths_.end()) return;
    if (ev.mask & IN_IGNORED) {
      paths_.erase(it);
      return;
    }
    std::string dir = it->second;
    // The name is padded with NULs up to ev.len, so its length comes from the terminator. A length
    // of 0 means the event is about the watched folder itself.
    std::string path = Join(dir, ev.len > 0 ? std::string_view(ev.name) : std::string_view());
    bool is_dir = ev.mask & IN_ISDIR;

    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below the root reports its own removal to its parent too; only the root's
      // own end is news.
      if (dir == root_) sink_({root_, FileChangeKind::kRemove});
      return;
    }
    // A rename within the tree arrives as two kRename reports, one with the old path and one with
    // the new. Events outside the cases below, such as an unmount, stay kOther.
    FileChangeKind kind = FileChangeKind::kOther;
    if (ev.mask & IN_CREATE) {
      kind = FileChangeKind::kCreate;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      kind = FileChangeKind::kRename;
    } else if (ev.mask & IN_DELETE) {
      kind = FileChangeKind::kRemove;
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      kind = FileChangeKind::kModify;
    }
    sink_({path, kind});

    if (!recursive_ || !is_dir) return;
    // When a folder moves within the tree, IN_MOVED_FROM has already dropped its old paths, and
    // this walks it again under the new one.
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      int wd = ::inotify_add_watch(inotify_, path.c_str(), kMask);
      if (wd >= 0) {
        paths_[wd] = path;
        AddTree(path, /*report=*/true);
      }
    } else if (ev.mask & IN_MOVED_FROM) {
      RemoveTree(path);
    }
  }

  void Run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so events still queued at shutdown are dropped.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      while (true) {
        ssize_t len = ::read(inotify_, buf, sizeof buf);
        // The descriptor is non-blocking: an emptied queue gives -1 and leads back to poll(). A
        // blocking read would wait here and miss the wake-up.
        if (len <= 0) break;
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(p);
          Handle(*ev);
          p += sizeof(struct inotify_event) + ev->len;
        }
      }
    }
  }

  int inotify_;
  int wake_;
  std::string root_;
  bool recursive_;
  FileWatcher::Sink sink_;
  std::map<int, std::string> paths_;  // watch descriptor to folder; only the thread uses it
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatch>> InotifyFileWatcher::Watch(const std::string& folder,
                                                             bool recursive, Sink sink) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    return MakeError("watch " + folder + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return MakeError("watch " + folder + ": not a folder");
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return MakeError("watch " + folder + ": " + std::strerror(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved because close() may overwrite errno.
    int err = errno;
    ::close(inotify);
    return MakeError("watch " + folder + ": " + std::strerror(err));
  }
  auto watch = std::make_unique<InotifyWatch>(inotify, wake, folder, recursive, std::move(sink));
  // `watch` already owns both descriptors, so a failed start closes them on return.
  if (Status s = watch->Start(); !s.ok()) return Error{s.message()};
  return std::unique_ptr<FileWatch>(std::move(watch));
}

}  // namespace orvel
