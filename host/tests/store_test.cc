// The store plug-in: JSON files in the per-user data folder, a round trip across a restart,
// saves at exit, and atomic replacement under every failure the file system can produce.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_write.h"
#include "platform/gtk/posix_file_system.h"
#include "plugins/store/store_plugin.h"
#include "support/forwarding_file_system.h"
#include "support/test_app.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TestApp;

// The real file system, except that one step of a write fails: the step numbered `fail_at`
// (1 creating the temporary file, 2 writing it, 3 syncing it, 4 closing it, 5 renaming it,
// 6 syncing the folder). With `crash` every step from there on fails too, removals included,
// as if the process had died at that point.
class FaultyFileSystem final : public testing::ForwardingFileSystem {
 public:
  int fail_at = 0;
  bool crash = false;
  // Counts the steps tried so far, failed ones included. Mutable because the file system's methods
  // are const.
  mutable int step = 0;
  mutable int renames = 0;

  Result<std::unique_ptr<WritableFile>> create_new_file(const std::string& p,
                                                        unsigned mode) const override {
    if (failing()) return MakeError("create " + p + ": injected failure");
    Result<std::unique_ptr<WritableFile>> f = real_.create_new_file(p, mode);
    if (!f.ok()) return f;
    // The wrapper sends the file's own steps through the same counter; a bare file would skip
    // steps 2 to 4.
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, std::move(*f)));
  }
  Status rename(const std::string& from, const std::string& to) const override {
    if (failing()) return MakeError("rename: injected failure");
    ++renames;
    return real_.rename(from, to);
  }
  Status remove_file(const std::string& p) const override {
    // Removal is not a counted step, so clean-up after a failure does not shift the numbering. It
    // is refused only once a crash has struck; fail_at 0 means no injection, hence the last
    // condition.
    if (crash && step >= fail_at && fail_at > 0) return MakeError("remove: the process is gone");
    return real_.remove_file(p);
  }
  Status sync_directory(const std::string& p) const override {
    if (failing()) return MakeError("sync: injected failure");
    return real_.sync_directory(p);
  }

 private:
  class File final : public WritableFile {
   public:
    // Keeps a plain pointer to the file system, which must therefore outlive the files it creates.
    File(const FaultyFileSystem* fs, std::unique_ptr<WritableFile> f) : fs_(fs), f_(std::move(f)) {}
    Status append(std::string_view data) override {
      if (fs_->failing()) {
        // Half the data reaches the file before the failure.
        (void)f_->append(data.substr(0, data.size() / 2));
        return MakeError("write: injected failure");
      }
      return f_->append(data);
    }
    Status sync() override {
      if (fs_->failing()) return MakeError("sync: injected failure");
      return f_->sync();
    }
    Status close() override {
      if (fs_->failing()) {
        (void)f_->close();
        return MakeError("close: injected failure");
      }
      return f_->close();
    }

   private:
    const FaultyFileSystem* fs_;
    std::unique_ptr<WritableFile> f_;
  };

  // Moves the counter on with each call, so a step must ask exactly once. With fail_at 3, creating
  // (1) and writing (2) pass and syncing (3) fails; closing (4) passes again unless crash is set,
  // in which case it and the later steps fail too.
  bool failing() const {
    ++step;
    return fail_at > 0 && (step == fail_at || (crash && step > fail_at));
  }
};

// A missing file reads as an empty string, the same as an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to be comparable with a
  // written-out list.
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a new application with the store plug-in alone, so a second start over the
  // same folder stands for a restart.
  std::unique_ptr<TestApp> start(const FileSystem& files) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<StorePlugin>(files));
    return std::make_unique<TestApp>(std::move(plugins));
  }
  fs::path folder() const { return fs::path(home.Path("data")) / "com.orvel.desktop"; }

  testing::TempHome home;
  PosixFileSystem files;
};

TEST_F(StoreTest, RoundTripAcrossARestart) {
  {
    auto app = start(files);
    testing::Answer rid = app->call("store.load", {{"path", "credentials.json"}});
    ASSERT_TRUE(rid.ok) << rid.payload;
    json id = rid.json();
    // A second load of the same file is the same store.
    EXPECT_EQ(app->call("store.load", {{"path", "credentials.json"}}).json(), id);
    EXPECT_EQ(app->call("store.get", {{"rid", id}, {"key", "saved_credentials"}}).json(),
              (json{{"exists", false}, {"value", nullptr}}));
    json entry = {{"username", "alice"}, {"protectedPassword", "ss1:xyz"}};
    EXPECT_TRUE(
        app->call("store.set", {{"rid", id}, {"key", "saved_credentials"}, {"value", entry}}).ok);
    // A null value is still an entry: the delete of this key below answers true, while the delete
    // of a key never set answers false.
    EXPECT_TRUE(app->call("store.set", {{"rid", id}, {"key", "other"}, {"value", nullptr}}).ok);
    EXPECT_EQ(app->call("store.delete", {{"rid", id}, {"key", "gone"}}).json(), false);
    EXPECT_EQ(app->call("store.delete", {{"rid", id}, {"key", "other"}}).json(), true);
    testing::Answer saved = app->call("store.save", {{"rid", id}});
    ASSERT_TRUE(saved.ok) << saved.payload;
    EXPECT_EQ(saved.payload, "null");

    fs::path file = folder() / "credentials.json";
    EXPECT_EQ(json::parse(read(file)), (json{{"saved_credentials", entry}}));
    // Readable by the member only, in a folder of the member only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"credentials.json"});
  }
  auto again = start(files);
  json id = again->call("store.load", {{"path", "credentials.json"}}).json();
  EXPECT_EQ(again->call("store.get", {{"rid", id}, {"key", "saved_credentials"}})
                .json()["value"]["username"],
            "alice");
}

TEST_F(StoreTest, ChangedStoresAreSavedAtExit) {
  auto app = start(files);
  json a = app->call("store.load", {{"path", "a.json"}}).json();
  // The folder sub does not exist yet, so the save at exit has to create it.
  json b = app->call("store.load", {{"path", "sub/b.json"}}).json();
  json c = app->call("store.load", {{"path", "c.json"}}).json();
  app->call("store.set", {{"rid", a}, {"key", "k"}, {"value", 1}});
  app->call("store.set", {{"rid", b}, {"key", "k"}, {"value", {1, 2}}});
  app->call("store.get", {{"rid", c}, {"key", "k"}});
  // No store.save was called, so the files checked below can come only from the exit.
  app->exit();
  EXPECT_EQ(json::parse(read(folder() / "a.json")), (json{{"k", 1}}));
  EXPECT_EQ(json::parse(read(folder() / "sub" / "b.json")), (json{{"k", {1, 2}}}));
  // A store that never changed is not written.
  EXPECT_FALSE(fs::exists(folder() / "c.json"));
}

TEST_F(StoreTest, RefusesNamesOutsideItsFolderAndMalformedCalls) {
  auto app = start(files);
  // The rule is stricter than staying inside the folder: ./x.json and a//b.json would both resolve
  // within it and are still refused.
  for (const char* name : {"/etc/passwd", "../outside.json", "a/../../b.json", "", "./x.json",
                           "a//b.json", "dir/", ".."}) {
    SCOPED_TRACE(name);
    testing::Answer a = app->call("store.load", {{"path", name}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, std::string("store.load: ") + name + " is not a relative file name");
  }
  // The names are refused before anything is written: not even the store folder has been made.
  EXPECT_FALSE(fs::exists(folder()));
  // No such file exists, which is not an error. The cases below need this id as a valid one, so
  // that only the argument under test is wrong.
  json id = app->call("store.load", {{"path", "x.json"}}).json();

  struct Case {
    const char* op;
    json args;
    std::string text;
  };
  // Two messages separate a rid of the wrong kind (missing, text, negative or fractional) from a
  // well-formed one that belongs to no store, such as 999.
  const std::vector<Case> cases = {
      {"store.load", json::object(), "store.load: path must be a string"},
      {"store.load", {{"path", 5}}, "store.load: path must be a string"},
      {"store.get", {{"key", "k"}}, "store.get: rid must be the id of a loaded store"},
      {"store.get",
       {{"rid", "1"}, {"key", "k"}},
       "store.get: rid must be the id of a loaded store"},
      {"store.get", {{"rid", -1}, {"key", "k"}}, "store.get: rid must be the id of a loaded store"},
      {"store.get", {{"rid", 999}, {"key", "k"}}, "store.get: no loaded store has the id 999"},
      {"store.get", {{"rid", id}}, "store.get: key must be a string"},
      {"store.set", {{"rid", id}, {"key", 1}, {"value", 1}}, "store.set: key must be a string"},
      {"store.set", {{"rid", id}, {"key", "k"}}, "store.set: value is missing"},
      {"store.save", {{"rid", 1.5}}, "store.save: rid must be the id of a loaded store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    testing::Answer a = app->call(c.op, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.text);
  }
  // Operations of the group that are not granted, from a page that is not built in.
  EXPECT_EQ(app->call("store.keys", {{"rid", id}}).payload,
            "Command store.keys not allowed by ACL");
  EXPECT_EQ(app->call("store.load", {{"path", "x.json"}}, "http://localhost:4096").payload,
            "Command store.load not allowed by ACL");
}

TEST_F(StoreTest, ADamagedFileIsReportedAndLeftAsItIs) {
  fs::create_directories(folder());
  // The first text is cut off; the other two are valid JSON but not objects. A store needs an
  // object at the top, so all three get the same message.
  for (const char* content : {"{\"a\": 1", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(content);
    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before the application starts. Opening it also empties the file of the round before.
    std::ofstream(folder() / "broken.json") << content;
    auto app = start(files);
    testing::Answer a = app->call("store.load", {{"path", "broken.json"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "store.load broken.json: " + (folder() / "broken.json").string() +
                             " does not hold a JSON object");
    // Changed stores are saved at exit, so this shows that a failed load leaves none behind that
    // could overwrite the damaged file.
    app->exit();
    EXPECT_EQ(read(folder() / "broken.json"), content);
  }
}

// Every step of a save failing, once or for good (a crash): the old file stays whole until
// the new one has replaced it in one step, and a failed save says so.
TEST_F(StoreTest, ASaveThatFailsLeavesTheOldFileWhole) {
  const std::string old_text = "{\n  \"saved_credentials\": \"old\"\n}\n";
  for (bool crash : {false, true}) {
    for (int step = 1; step <= 6; ++step) {
      SCOPED_TRACE((crash ? "crash at step " : "failure at step ") + std::to_string(step));
      // Each of the twelve rounds starts from the old file alone, since a crash round may leave a
      // temporary file behind.
      fs::remove_all(folder());
      fs::create_directories(folder());
      std::ofstream(folder() / "credentials.json") << old_text;
      FaultyFileSystem faulty;
      auto app = start(faulty);
      json id = app->call("store.load", {{"path", "credentials.json"}}).json();
      app->call("store.set",
                {{"rid", id}, {"key", "saved_credentials"}, {"value", std::string(4096, 'n')}});
      // The counter may have moved before the save, so the failing step is set relative to it:
      // with the counter at 2 and a wanted step of 3, fail_at is 5 and the third step of the save
      // fails.
      faulty.fail_at = faulty.step + step;
      faulty.crash = crash;
      testing::Answer a = app->call("store.save", {{"rid", id}});

      std::string now = read(folder() / "credentials.json");
      bool renamed = faulty.renames > 0;
      // The rename is step 5, so only a failure at step 6 comes after it. In the rounds before
      // that, the name still leads to the old file.
      EXPECT_EQ(renamed, step == 6);
      if (renamed) {
        EXPECT_EQ(json::parse(now)["saved_credentials"], std::string(4096, 'n'));
      } else {
        EXPECT_EQ(now, old_text);
      }
      // The folder sync failing after the rename is still reported.
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.payload.rfind(
                    "store.save: write " + (folder() / "credentials.json").string() + ": ", 0),
                0u)
          << a.payload;
      // After a crash removals fail too, so a temporary file may remain and the folder is not
      // checked.
      if (!crash) {
        // The temporary file is gone again.
        EXPECT_EQ(names_in(folder()), std::vector<std::string>{"credentials.json"});
      }
      // Turns the injection off before the application is destroyed at the end of the round, so
      // that nothing it writes then is refused.
      faulty.fail_at = 0;
    }
  }
}

TEST(AtomicWrite, ReplacesAndCreates) {
  testing::TempHome home;
  PosixFileSystem files;
  fs::path p = fs::path(home.root()) / "f.json";
  ASSERT_TRUE(write_file_atomically(files, p.string(), "one").ok());
  ASSERT_TRUE(write_file_atomically(files, p.string(), std::string(1 << 20, 'x')).ok());
  EXPECT_EQ(read(p).size(), 1u << 20);
  // The folder named no does not exist, and the writer reports that instead of creating it.
  Status missing = write_file_atomically(files, (fs::path(home.root()) / "no" / "f").string(), "x");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace orvel
