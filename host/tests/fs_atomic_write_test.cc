// Replacing a file's content: whatever step fails, the old file stays whole (or, for a new
// file, nothing is left behind), and no temporary file remains.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gtk/posix_host_files.h"
#include "plugins/fs/atomic_write.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

enum class Fault { kNone, kCreateTemp, kAppendHalf, kSync, kClose, kRename };

// The real files, with one step made to fail. A failing append first writes half of its
// bytes, as a full disk would.
class FaultyFiles final : public HostFiles {
 public:
  explicit FaultyFiles(Fault fault) : fault_(fault) {}

  Result<std::vector<DirEntry>> ReadDir(const std::string& p) override { return real_.ReadDir(p); }
  Result<std::string> ReadFile(const std::string& p) override { return real_.ReadFile(p); }
  Result<FileInfo> Stat(const std::string& p) override { return real_.Stat(p); }
  Result<FileInfo> LinkStat(const std::string& p) override { return real_.LinkStat(p); }
  bool Exists(const std::string& p) override { return real_.Exists(p); }
  Status CreateDir(const std::string& p) override { return real_.CreateDir(p); }
  Status RemoveFile(const std::string& p) override { return real_.RemoveFile(p); }
  Status RemoveDir(const std::string& p) override { return real_.RemoveDir(p); }
  Status SyncDir(const std::string& p) override { return real_.SyncDir(p); }
  Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& p,
                                                     const OpenOptions& o) override {
    return real_.OpenForWrite(p, o);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) return MakeError("rename " + from + ": injected");
    return real_.Rename(from, to);
  }
  Result<std::unique_ptr<WritableFile>> CreateTempFile(const std::string& dir,
                                                       std::string_view prefix,
                                                       std::optional<std::uint32_t> mode,
                                                       std::string* path) override {
    if (fault_ == Fault::kCreateTemp) return MakeError("create temp: injected");
    Result<std::unique_ptr<WritableFile>> f = real_.CreateTempFile(dir, prefix, mode, path);
    if (!f.ok()) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<Faulty>(std::move(*f), fault_));
  }

 private:
  class Faulty final : public WritableFile {
   public:
    Faulty(std::unique_ptr<WritableFile> inner, Fault fault)
        : inner_(std::move(inner)), fault_(fault) {}
    Status Append(std::string_view data) override {
      if (fault_ != Fault::kAppendHalf) return inner_->Append(data);
      (void)inner_->Append(data.substr(0, data.size() / 2));
      return MakeError("write: No space left on device (injected)");
    }
    Status Sync() override {
      return fault_ == Fault::kSync ? MakeError("fsync: injected") : inner_->Sync();
    }
    Status Close() override {
      Status s = inner_->Close();
      return fault_ == Fault::kClose ? MakeError("close: injected") : s;
    }

   private:
    std::unique_ptr<WritableFile> inner_;
    Fault fault_;
  };

  Fault fault_;
  PosixHostFiles real_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

const FaultCase kFaults[] = {
    {"creating the temporary file", Fault::kCreateTemp},
    {"a write that stops half way", Fault::kAppendHalf},
    {"flushing to the disk", Fault::kSync},
    {"closing", Fault::kClose},
    {"the rename", Fault::kRename},
};

TEST(AtomicWrite, AFailureLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::string old_content(100000, 'o');
  const std::string new_content(200000, 'n');
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    std::string path = home.home() + "/doc.txt";
    home.MakeFile("home/doc.txt", old_content);
    FaultyFiles files(c.fault);
    Status s = WriteFileAtomically(files, path, new_content);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
    EXPECT_EQ(Read(path), old_content);
    EXPECT_EQ(Names(home.home()), std::vector<std::string>{"doc.txt"});
  }
}

TEST(AtomicWrite, AFailureCreatesNoNewFile) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    FaultyFiles files(c.fault);
    ASSERT_FALSE(WriteFileAtomically(files, home.home() + "/new.bin", "data").ok());
    EXPECT_TRUE(Names(home.home()).empty());
  }
}

TEST(AtomicWrite, ReplacesTheContentAndKeepsThePermissions) {
  testing::TempHome home;
  std::string path = home.home() + "/script.sh";
  home.MakeFile("home/script.sh", "old and longer than the new content");
  ASSERT_EQ(chmod(path.c_str(), 0750), 0);
  FaultyFiles files(Fault::kNone);
  std::string bytes("\x00\x01\xff new", 8);
  ASSERT_TRUE(WriteFileAtomically(files, path, bytes).ok());
  EXPECT_EQ(Read(path), bytes);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Names(home.home()), std::vector<std::string>{"script.sh"});
}

TEST(AtomicWrite, WritesThroughALinkAndKeepsTheLink) {
  testing::TempHome home;
  home.MakeFile("home/real.txt", "old");
  home.Link("home/alias.txt", home.home() + "/real.txt");
  // The plug-in writes to the resolved path: the link's target is replaced, the link stays.
  FaultyFiles files(Fault::kNone);
  ASSERT_TRUE(WriteFileAtomically(files, home.home() + "/real.txt", "new").ok());
  EXPECT_TRUE(fs::is_symlink(home.home() + "/alias.txt"));
  EXPECT_EQ(Read(home.home() + "/alias.txt"), "new");
}

TEST(AtomicWrite, RefusesToReplaceAFolder) {
  testing::TempHome home;
  home.MakeDir("home/folder");
  FaultyFiles files(Fault::kNone);
  Status s = WriteFileAtomically(files, home.home() + "/folder", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(fs::is_directory(home.home() + "/folder"));
  EXPECT_EQ(Names(home.home()), std::vector<std::string>{"folder"});
}

}  // namespace
}  // namespace orvel
