// fs.writeFile over a file layer that fails at one step: whatever step fails, the old file
// stays whole (or, for a new file, nothing is left behind), no temporary file remains, and
// the page gets the error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/forwarding_file_system.h"
#include "support/fs_plugin_harness.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The steps stand in the order a write goes through them; `kNone` lets all of them pass.
enum class Fault { kNone, kCreateTemp, kAppendHalf, kSync, kClose, kRename };

// The real files, with one step of writing a new file made to fail. A failing append first
// writes half of its bytes, as a full disk would.
class FaultyFiles final : public testing::ForwardingFileSystem {
 public:
  explicit FaultyFiles(Fault fault) : fault_(fault) {}

  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                        unsigned mode) const override {
    // Fails before the real file is made. Otherwise the real file is wrapped, so that its later
    // steps can fail in turn.
    if (fault_ == Fault::kCreateTemp) return MakeError("create " + p + ": injected");
    Result<std::unique_ptr<WritableFile>> f = real_.create_new_file(p, mode);
    if (!f.ok()) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<Faulty>(std::move(*f), fault_));
  }
  Status rename(const std::string& from, const std::string& to) const override {
    // Returns before the real rename, so the target is untouched and the temporary file is still
    // there for the caller to clear away.
    if (fault_ == Fault::kRename) return MakeError("rename " + from + ": injected");
    return real_.rename(from, to);
  }

 private:
  class Faulty final : public WritableFile {
   public:
    Faulty(std::unique_ptr<WritableFile> inner, Fault fault)
        : inner_(std::move(inner)), fault_(fault) {}
    Status append(std::string_view data) override {
      // For a failing append of 200000 bytes, 100000 reach the real file before the error is
      // returned, so there is a partial file to clean up.
      if (fault_ != Fault::kAppendHalf) return inner_->append(data);
      (void)inner_->append(data.substr(0, data.size() / 2));
      return MakeError("write: No space left on device (injected)");
    }
    Status sync() override {
      return fault_ == Fault::kSync ? MakeError("fsync: injected") : inner_->sync();
    }
    Status close() override {
      // The real file is closed even when a failure is reported; otherwise the injected fault
      // would leave it open.
      Status s = inner_->close();
      return fault_ == Fault::kClose ? MakeError("close: injected") : s;
    }

   private:
    std::unique_ptr<WritableFile> inner_;
    Fault fault_;
  };

  Fault fault_;
};

// A file that cannot be opened reads as an empty string, so tests compare against content that is
// not empty or look at the folder's names as well.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hidden entries are listed too, so a temporary file left behind shows up whatever its name.
// Sorting is needed because a directory iterator has no fixed order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct FaultCase {
  const char* name;
  Fault fault;
};

// `kNone` is left out because the tests looping over this table expect the write to fail. A new
// fault must be added here to be covered.
const FaultCase kFaults[] = {
    {"creating the temporary file", Fault::kCreateTemp},
    {"a write that stops half way", Fault::kAppendHalf},
    {"flushing to the disk", Fault::kSync},
    {"closing", Fault::kClose},
    {"the rename", Fault::kRename},
};

TEST(FsWriteFile, AFailureLeavesTheOldFileWholeAndNoTemporaryFile) {
  // Half of the new content is as long as the old, 100000 bytes, so a size check could not tell
  // them apart; the different letters do.
  const std::string old_content(100000, 'o');
  const std::string new_content(200000, 'n');
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    // A fresh home for each fault, so that something left by one case cannot change the result of
    // the next.
    testing::TempHome home;
    std::string path = home.home() + "/doc.txt";
    home.MakeFile("home/doc.txt", old_content);
    FaultyFiles files(c.fault);
    testing::FsPluginHarness fs(home.home(), files);
    testing::CallAnswer a = fs.Call("writeFile", {{"path", path}}, "data", new_content);
    ASSERT_FALSE(a.ok);
    // The error must name the path the page asked for, so that the page can tell which write
    // failed.
    EXPECT_NE(a.payload.find(path), std::string::npos) << a.payload;
    EXPECT_EQ(Read(path), old_content);
    EXPECT_EQ(Names(home.home()), std::vector<std::string>{"doc.txt"});
  }
}

TEST(FsWriteFile, AFailureCreatesNoNewFile) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    FaultyFiles files(c.fault);
    testing::FsPluginHarness fs(home.home(), files);
    ASSERT_FALSE(fs.Call("writeFile", {{"path", home.home() + "/new.bin"}}, "data", "data").ok);
    // An empty folder rules out both a partly written `new.bin` and a leftover temporary file.
    EXPECT_TRUE(Names(home.home()).empty());
  }
}

TEST(FsWriteFile, ReplacesTheContentAndKeepsThePermissions) {
  testing::TempHome home;
  std::string path = home.home() + "/script.sh";
  // The old text is longer than the new bytes, so a tail left from writing over it in place would
  // show.
  home.MakeFile("home/script.sh", "old and longer than the new content");
  ASSERT_EQ(chmod(path.c_str(), 0750), 0);
  FaultyFiles files(Fault::kNone);
  testing::FsPluginHarness fs(home.home(), files);
  // The length is given because the first byte is zero and would otherwise end the string at once.
  // The literal has 7 characters, so the 8 bytes include its closing zero: the content has a zero
  // at both ends.
  std::string bytes("\x00\x01\xff new", 8);
  ASSERT_TRUE(fs.Call("writeFile", {{"path", path}}, "data", bytes).ok);
  EXPECT_EQ(Read(path), bytes);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits, including the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Names(home.home()), std::vector<std::string>{"script.sh"});
}

TEST(FsWriteFile, WritesThroughALinkAndKeepsTheLink) {
  testing::TempHome home;
  home.MakeFile("home/real.txt", "old");
  home.Link("home/alias.txt", home.home() + "/real.txt");
  FaultyFiles files(Fault::kNone);
  testing::FsPluginHarness fs(home.home(), files);
  // Renaming a new file onto the alias itself would put a plain file in place of the link, so the
  // write has to land on the link's target.
  ASSERT_TRUE(fs.Call("writeFile", {{"path", home.home() + "/alias.txt"}}, "data", "new").ok);
  // The local `fs` does not hide the namespace here: a name before `::` is looked up among
  // namespaces and types only.
  EXPECT_TRUE(fs::is_symlink(home.home() + "/alias.txt"));
  EXPECT_EQ(Read(home.home() + "/real.txt"), "new");
}

TEST(FsWriteFile, RefusesToReplaceAFolder) {
  testing::TempHome home;
  home.MakeDir("home/folder");
  FaultyFiles files(Fault::kNone);
  testing::FsPluginHarness fs(home.home(), files);
  ASSERT_FALSE(fs.Call("writeFile", {{"path", home.home() + "/folder"}}, "data", "x").ok);
  EXPECT_TRUE(fs::is_directory(home.home() + "/folder"));
  // The refusal must also leave no temporary file beside the folder.
  EXPECT_EQ(Names(home.home()), std::vector<std::string>{"folder"});
}

// The real files, counting the folder syncs; the first new file waits until the test lets
// it go, so that the writes sent meanwhile are all waiting behind it.
class CountingFiles final : public testing::ForwardingFileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                        unsigned mode) const override {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting gives up `mu_`, which lets `Release` take it. Once set, `released_` stays true, so
    // later files are created without a wait.
    cv_.wait(lock, [&] { return released_; });
    return real_.create_new_file(p, mode);
  }
  Status rename(const std::string& from, const std::string& to) const override {
    std::lock_guard<std::mutex> lock(mu_);
    renamed_++;
    return real_.rename(from, to);
  }
  Status sync_directory(const std::string& p) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the outcome is decided, so a sync that fails counts as well.
    synced_.push_back(p);
    // A folder sync makes a rename durable only if it comes after it, so a sync before any rename
    // at all is reported as an error.
    if (renamed_ == 0) return MakeError("sync " + p + ": before any rename");
    return fail_sync_ == p ? MakeError("fsync " + p + ": injected") : real_.sync_directory(p);
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Synced() const {
    std::lock_guard<std::mutex> lock(mu_);
    return synced_;
  }
  // Sets the folder without taking the lock, so it has to be called before the first write is
  // sent.
  void FailSync(const std::string& folder) { fail_sync_ = folder; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  mutable int renamed_ = 0;
  mutable std::vector<std::string> synced_;
  std::string fail_sync_;
};

TEST(FsWriteFile, WritesSentTogetherSyncEachFolderOnceBeforeTheyAreAnswered) {
  testing::TempHome home;
  home.MakeDir("home/a");
  home.MakeDir("home/b");
  const std::string a = home.home() + "/a";
  const std::string b = home.home() + "/b";
  CountingFiles files;
  files.FailSync(b);
  testing::FsPluginHarness fs(home.home(), files);
  std::vector<std::pair<std::string, std::shared_ptr<testing::CallAnswer>>> sent;
  for (int i = 0; i < 10; ++i) {
    // Alternating the folders gives 20 writes, 10 in each, with neighbours in the queue never
    // sharing a folder. Syncing once per run of equal folders would not pass.
    for (const std::string& dir : {a, b}) {
      std::string path = dir + "/f" + std::to_string(i);
      sent.push_back({path, fs.Send("writeFile", {{"path", path}}, "data", "content " + path)});
    }
  }
  // Must come after the loop: released earlier, the first writes could finish on their own and
  // sync their folder more than once.
  files.Release();
  for (auto& [path, answer] : sent) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs.main.RunUntil([&] { return answer->done; }));
    // Answered only after its folder's sync.
    std::vector<std::string> synced = files.Synced();
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_NE(std::find(synced.begin(), synced.end(), folder), synced.end());
    // Holds for folder `b` too: its sync fails after the rename, so the new content is already in
    // place although the write is answered as failed.
    EXPECT_EQ(Read(path), "content " + path);
    if (path.rfind(b, 0) == 0) {
      // The failed sync of its folder is the write's failure: it may not survive a crash.
      EXPECT_FALSE(answer->ok);
      EXPECT_NE(answer->payload.find(path), std::string::npos) << answer->payload;
    } else {
      EXPECT_TRUE(answer->ok) << answer->payload;
    }
  }
  // One sync for each folder.
  std::vector<std::string> synced = files.Synced();
  std::sort(synced.begin(), synced.end());
  // The list is compared with its repeats, so 20 writes must have led to exactly two syncs.
  EXPECT_EQ(synced, (std::vector<std::string>{a, b}));
  // A write sent on its own syncs its folder on its own.
  ASSERT_TRUE(fs.Call("writeFile", {{"path", a + "/alone"}}, "data", "x").ok);
  // The two from the batch and one more for the lone write.
  EXPECT_EQ(files.Synced().size(), 3u);
}

}  // namespace
}  // namespace orvel
