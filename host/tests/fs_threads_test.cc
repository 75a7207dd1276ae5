// The fs plug-in's file threads: work on one path, or on a folder and a path below it, keeps
// the order it was sent in; work on other paths runs beside it, so that one write waiting for
// the disk does not hold up the writes of other files.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/posix_file_system.h"
#include "plugins/fs/path_ordered_pool.h"
#include "support/forwarding_file_system.h"
#include "support/fs_plugin_harness.h"
#include "temp_home.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Marks reached by tasks on other threads; a wait gives up after a generous time, so that
// work that is wrongly kept in line fails the test instead of hanging it.
class Marks {
 public:
  void Reach(const std::string& mark) {
    std::lock_guard<std::mutex> lock(mu_);
    reached_.insert(mark);
    order_.push_back(mark);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& mark) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reached_.count(mark) > 0; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> reached_;
  std::vector<std::string> order_;
};

TEST(PathOrder, APathStaysInOrderWithItselfAndTheFoldersOnItsWay) {
  struct Case {
    const char* a;
    const char* b;
    bool ordered;
  };
  const Case cases[] = {
      {"/h/a.txt", "/h/a.txt", true},    {"/h/d", "/h/d/e/f.txt", true},
      {"/h/d/e/f.txt", "/h/d", true},    {"/", "/h/a.txt", true},
      {"/h/a.txt", "/h/b.txt", false},   {"/h/d", "/h/dd/f.txt", false},
      {"/h/d/f.txt", "/h/d.txt", false}, {"", "/h/a.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(PathsOverlap(c.a, c.b), c.ordered);
  }
}

TEST(PathOrderedPool, OtherPathsRunBesideAWaitingTaskAndOverlappingOnesAfterIt) {
  Marks marks;
  std::mutex mu;
  std::condition_variable cv;
  bool folder_may_end = false;
  {
    PathOrderedPool pool(4);
    pool.post("/h/d", [&] {
      marks.Reach("folder begins");
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 10s, [&] { return folder_may_end; });
      marks.Reach("folder ends");
    });
    pool.post("/h/d/f.txt", [&] { marks.Reach("file in the folder"); });
    pool.post("/h/d", [&] { marks.Reach("folder again"); });
    pool.post("/h/other.txt", [&] { marks.Reach("other file"); });
    // The other file does not wait for the folder's task.
    EXPECT_TRUE(marks.WaitFor("other file"));
    {
      std::lock_guard<std::mutex> lock(mu);
      folder_may_end = true;
    }
    cv.notify_all();
    pool.drain();
  }
  std::vector<std::string> order = marks.Order();
  auto at = [&](const std::string& m) { return std::find(order.begin(), order.end(), m); };
  ASSERT_EQ(order.size(), 5u);
  EXPECT_LT(at("other file"), at("folder ends"));
  EXPECT_LT(at("folder ends"), at("file in the folder"));
  EXPECT_LT(at("file in the folder"), at("folder again"));
}

// The real files; the first new file of `slow` waits until a new file of `fast` has been
// begun, as a write held up by its disk sync would.
class WaitingFiles final : public testing::ForwardingFileSystem {
 public:
  WaitingFiles(std::string slow, std::string fast)
      : slow_(std::move(slow)), fast_(std::move(fast)) {}

  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                        unsigned mode) const override {
    // The temporary file beside the target: ".<name>.<random>.tmp".
    if (p.find(fast_) != std::string::npos) marks_.Reach("fast");
    if (p.find(slow_) != std::string::npos && !marks_.WaitFor("fast")) {
      return MakeError("create " + p + ": the other write never began");
    }
    return real_.create_new_file(p, mode);
  }

 private:
  std::string slow_;
  std::string fast_;
  mutable Marks marks_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FsThreads, AWriteHeldUpByItsDiskLeavesTheWritesOfOtherFilesGoing) {
  testing::TempHome home;
  home.MakeDir("home/d");
  const std::string slow = home.home() + "/d/slow.bin";
  const std::string fast = home.home() + "/d/fast.bin";
  WaitingFiles files("slow.bin", "fast.bin");
  testing::FsPluginHarness fs(home.home(), files);
  auto first = fs.Send("writeFile", {{"path", slow}}, "data", "slow");
  auto second = fs.Send("writeFile", {{"path", fast}}, "data", "fast");
  ASSERT_TRUE(fs.main.RunUntil([&] { return first->done && second->done; }, 20000));
  EXPECT_TRUE(first->ok) << first->payload;
  EXPECT_TRUE(second->ok) << second->payload;
  EXPECT_EQ(Read(slow), "slow");
  EXPECT_EQ(Read(fast), "fast");
}

TEST(FsThreads, CallsOnOnePathSentTogetherKeepTheirOrder) {
  testing::TempHome home;
  PosixFileSystem files;
  testing::FsPluginHarness fs(home.home(), files);
  const std::string dir = home.home() + "/made";
  const std::string file = dir + "/f.txt";
  // Made, written twice, read, removed with its folder, looked for: all sent at once.
  std::vector<std::shared_ptr<testing::CallAnswer>> sent = {
      fs.Send("mkdir", {{"path", dir}}),
      fs.Send("writeFile", {{"path", file}}, "data", "one"),
      fs.Send("writeFile", {{"path", file}}, "data", "two"),
      fs.Send("readFile", {{"path", file}}),
      fs.Send("remove", {{"path", dir}, {"options", {{"recursive", true}}}}),
      fs.Send("exists", {{"path", file}}),
  };
  ASSERT_TRUE(fs.main.RunUntil(
      [&] { return std::all_of(sent.begin(), sent.end(), [](auto& a) { return a->done; }); }));
  for (auto& a : sent) EXPECT_TRUE(a->ok) << a->payload;
  EXPECT_EQ(sent[3]->payload, "two");
  EXPECT_EQ(sent[5]->payload, "false");
}

}  // namespace
}  // namespace orvel
