// Watching a real folder tree: changes anywhere below it are seen, in folders that exist
// when the watch starts and in those created later, and none after the watch stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/gtk/inotify_file_watcher.h"
#include "plugins/fs/watch_debouncer.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Collects what a watch reports, from its thread.
class Seen {
 public:
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.insert(path);
    cv_.notify_all();
  }
  // Waits until every path in `want` has been seen (or a generous time has passed).
  bool WaitFor(const std::set<std::string>& want) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::includes(paths_.begin(), paths_.end(), want.begin(), want.end());
    });
  }
  std::set<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> paths_;
};

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(InotifyWatch, SeesChangesInExistingAndNewFoldersAtAnyDepth) {
  testing::TempHome home;
  std::string root = home.home() + "/sync";
  home.MakeDir("home/sync/old/deeper");
  InotifyFileWatcher watcher;
  Seen seen;
  auto watch = watcher.Watch(root, /*recursive=*/true, [&](FileChange c) { seen.Add(c.path); });
  ASSERT_TRUE(watch.ok()) << watch.error().message;

  Write(root + "/old/deeper/a.txt", "1");
  // A folder tree made in one go: the file inside may be written before the new folders
  // are watched, and is reported all the same.
  fs::create_directories(root + "/new/x/y");
  Write(root + "/new/x/y/b.txt", "2");
  EXPECT_TRUE(seen.WaitFor({root + "/old/deeper/a.txt", root + "/new", root + "/new/x/y/b.txt"}));

  // The new folders are watched from now on.
  Write(root + "/new/x/c.txt", "3");
  EXPECT_TRUE(seen.WaitFor({root + "/new/x/c.txt"}));
}

TEST(InotifyWatch, WithoutRecursionSeesOnlyTheFolderItself) {
  testing::TempHome home;
  home.MakeDir("home/w/sub");
  std::string root = home.home() + "/w";
  InotifyFileWatcher watcher;
  Seen seen;
  auto watch = watcher.Watch(root, /*recursive=*/false, [&](FileChange c) { seen.Add(c.path); });
  ASSERT_TRUE(watch.ok());
  Write(root + "/sub/inner.txt", "x");
  Write(root + "/top.txt", "x");
  ASSERT_TRUE(seen.WaitFor({root + "/top.txt"}));
  EXPECT_EQ(seen.paths().count(root + "/sub/inner.txt"), 0u);
}

TEST(InotifyWatch, ReportsNothingAfterItStops) {
  testing::TempHome home;
  home.MakeDir("home/w");
  std::string root = home.home() + "/w";
  InotifyFileWatcher watcher;
  Seen seen;
  auto watch = watcher.Watch(root, true, [&](FileChange c) { seen.Add(c.path); });
  ASSERT_TRUE(watch.ok());
  Write(root + "/before.txt", "x");
  ASSERT_TRUE(seen.WaitFor({root + "/before.txt"}));
  watch->reset();
  seen.Clear();
  Write(root + "/after.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(seen.paths().empty());
}

TEST(InotifyWatch, RefusesWhatIsNotAFolder) {
  testing::TempHome home;
  home.MakeFile("home/file.txt");
  InotifyFileWatcher watcher;
  for (const std::string& path : {home.home() + "/missing", home.home() + "/file.txt"}) {
    auto watch = watcher.Watch(path, true, [](FileChange) {});
    ASSERT_FALSE(watch.ok()) << path;
    EXPECT_NE(watch.error().message.find(path), std::string::npos);
  }
}

TEST(WatchDebouncer, ABurstOfWritesComesOutAsOneReportPerPath) {
  testing::TempHome home;
  home.MakeDir("home/w");
  std::string root = home.home() + "/w";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<FileChange>> reports;
  WatchDebouncer debouncer(std::chrono::milliseconds(150), [&](std::vector<FileChange> due) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(std::move(due));
    cv.notify_all();
  });
  InotifyFileWatcher watcher;
  auto watch = watcher.Watch(root, true, [&](FileChange c) { debouncer.Add(std::move(c)); });
  ASSERT_TRUE(watch.ok());
  for (int i = 0; i < 5; ++i) Write(root + "/a.txt", std::string(i + 1, 'x'));

  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !reports.empty(); }));
  std::vector<std::string> paths;
  for (const auto& r : reports) {
    for (const FileChange& c : r) paths.push_back(c.path);
  }
  EXPECT_EQ(paths, std::vector<std::string>{root + "/a.txt"});
}

}  // namespace
}  // namespace orvel
