// The fs plug-in on real files in a temporary home: what the page gets back, the refusals
// (outside the scope, relative, "$HOME" written literally, malformed arguments) with nothing
// read or written, links, and watches reported on the page's channel after the quiet time.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gtk/posix_file_system.h"
#include "support/fs_plugin_harness.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CallAnswer;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FsPluginTest : public ::testing::Test {
 protected:
  CallAnswer Call(const std::string& operation, json args, std::string bytes_arg = "",
                  std::string bytes = "") {
    return fs_.Call(operation, std::move(args), std::move(bytes_arg), std::move(bytes));
  }

  std::string Read(const std::string& path) { return ReadAll(path); }

  testing::TempHome home;
  PosixFileSystem files_;
  testing::FsPluginHarness fs_{home.home(), files_};
  testing::MainQueue& main_ = fs_.main;
  std::vector<json>& messages = fs_.messages;
  std::unique_ptr<FsPlugin>& plugin_ = fs_.plugin;
};

TEST_F(FsPluginTest, ReadsAndWritesBytesUnderTheHomeFolderAtAnyDepth) {
  std::string bytes("\x00\x01\x02\xfe\xff\n", 6);
  for (std::string rel : {"a.bin", "1/2/3/4/5/deep.bin"}) {
    SCOPED_TRACE(rel);
    std::string path = home.home() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    CallAnswer w = Call("writeFile", {{"path", path}}, "data", bytes);
    ASSERT_TRUE(w.ok) << w.payload;
    EXPECT_EQ(Read(path), bytes);
    // The answer is the written file as a stat after it shows it.
    CallAnswer s = Call("stat", {{"path", path}});
    ASSERT_TRUE(s.ok) << s.payload;
    json written = json::parse(w.payload);
    json later = json::parse(s.payload);
    for (const char* field : {"size", "mtime", "ino", "isFile"}) {
      EXPECT_EQ(written[field], later[field]) << field;
    }
    EXPECT_EQ(written["size"], bytes.size());
    CallAnswer r = Call("readFile", {{"path", path}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_TRUE(r.bytes);
    EXPECT_EQ(r.payload, bytes);
  }
}

TEST_F(FsPluginTest, ReadsWholeFilesOfEverySize) {
  // Sizes around the read buffer's steps and the point from which its pages are made present
  // before the read.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{(1u << 20) - 1},
        std::size_t{1u << 20}, std::size_t{(5u << 20) + 3}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string path = home.home() + "/sized.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    CallAnswer r = Call("readFile", {{"path", path}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.payload.size(), size);
    EXPECT_TRUE(r.payload == bytes) << "the bytes differ";
  }
}

TEST_F(FsPluginTest, ReadsAFileWhoseSizeIsNotKnownBeforehandToItsEnd) {
  // A file the system reports as empty and that still has content, as files of /proc do.
  Result<std::string> r = files_.read_file("/proc/self/status");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(r->find("Name:"), std::string::npos);
  EXPECT_NE(r->find("VmRSS:"), std::string::npos);
}

// The file is opened before the answer and read while the page takes the answer in: what
// cannot be read as a file is refused with the system's reason, never answered as empty.
TEST_F(FsPluginTest, ReadingAFolderOrAMissingFileIsRefused) {
  home.MakeDir("home/folder");
  struct Case {
    const char* rel;
    const char* reason;
  };
  for (const Case& c : {Case{"folder", "Is a directory"}, Case{"missing.txt", "No such file"}}) {
    SCOPED_TRACE(c.rel);
    CallAnswer r = Call("readFile", {{"path", home.home() + "/" + c.rel}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find(c.reason), std::string::npos) << r.payload;
  }
}

TEST_F(FsPluginTest, ReadsAFileGivenAsAFileUrl) {
  home.MakeFile("home/with space.txt", "hello");
  CallAnswer r = Call("readFile", {{"path", "file://" + home.home() + "/with%20space.txt"}});
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, "hello");
}

TEST_F(FsPluginTest, RefusesPathsOutsideTheScopeAndTouchesNothing) {
  home.MakeFile("outside/secret.txt", "secret");
  const std::string outside = home.Path("outside/secret.txt");
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"another folder", outside, "forbidden path: " + outside},
      {"dot-dot out of home", home.home() + "/../outside/secret.txt", "forbidden path: "},
      {"relative", "outside/secret.txt", "forbidden path: "},
      {"$HOME written literally", "$HOME/a.txt", "forbidden path: "},
      {"a link out of home", home.home() + "/link.txt", "forbidden path: "},
  };
  home.Link("home/link.txt", outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallAnswer r = Call("readFile", {{"path", c.path}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload.rfind(c.expected, 0), 0u) << r.payload;
    CallAnswer w = Call("writeFile", {{"path", c.path}}, "data", "overwritten");
    EXPECT_FALSE(w.ok);
    CallAnswer m = Call("remove", {{"path", c.path}});
    EXPECT_FALSE(m.ok);
  }
  EXPECT_EQ(Read(outside), "secret");
  EXPECT_FALSE(fs::exists(home.home() + "/$HOME"));
  EXPECT_TRUE(fs::is_symlink(home.home() + "/link.txt"));
}

TEST_F(FsPluginTest, RefusesMalformedArguments) {
  struct Case {
    const char* operation;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"readFile", json::object(), "fs.readFile: argument `path` is missing"},
      {"readFile", {{"path", 42}}, "fs.readFile: argument `path` must be a string"},
      {"readDir", {{"path", json::array()}}, "fs.readDir: argument `path` must be a string"},
      {"mkdir",
       {{"path", "/x"}, {"options", "yes"}},
       "fs.mkdir: argument `options` must be an object"},
      {"mkdir",
       {{"path", "/x"}, {"options", {{"recursive", 1}}}},
       "fs.mkdir: argument `options.recursive` must be true or false"},
      {"unwatch", {{"rid", "one"}}, "fs.unwatch: argument `rid` must be an integer"},
      {"unwatch", {{"rid", 99}}, "fs.unwatch: no watch with handle 99"},
      {"write", {{"rid", 5}}, "fs.write: argument `data` must be sent as bytes"},
      {"watch", {{"path", home.home()}}, "Command fs.watch: argument onEvent is not a channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    CallAnswer a = Call(c.operation, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.error);
  }
  // Bytes that are not the data argument.
  CallAnswer w = Call("writeFile", {{"path", home.home() + "/x"}}, "other", "x");
  EXPECT_EQ(w.payload, "fs.writeFile: argument `data` must be sent as bytes");
  EXPECT_FALSE(fs::exists(home.home() + "/x"));
}

TEST_F(FsPluginTest, ListsStatsAndTestsEntries) {
  home.MakeFile("home/dir/file.txt", "12345");
  home.MakeDir("home/dir/sub");
  home.Link("home/dir/link", home.home() + "/dir/file.txt");
  CallAnswer list = Call("readDir", {{"path", home.home() + "/dir"}});
  ASSERT_TRUE(list.ok) << list.payload;
  std::map<std::string, json> by_name;
  for (const json& e : list.value()) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file.txt"]["isFile"], true);
  EXPECT_EQ(by_name["sub"]["isDirectory"], true);
  EXPECT_EQ(by_name["link"]["isSymlink"], true);
  home.Link("home/dir/broken", home.home() + "/dir/none");
  list = Call("readDir", {{"path", home.home() + "/dir"}});
  ASSERT_TRUE(list.ok) << list.payload;
  for (const json& e : list.value()) by_name[e["name"]] = e;

  CallAnswer st = Call("stat", {{"path", home.home() + "/dir/file.txt"}});
  ASSERT_TRUE(st.ok) << st.payload;
  json info = st.value();
  // The listing carries what a stat of each entry gives, a link's target's included; an entry
  // that cannot be looked at carries neither.
  for (const char* name : {"file.txt", "link"}) {
    EXPECT_EQ(by_name[name]["size"], 5) << name;
    EXPECT_EQ(by_name[name]["mtime"], info["mtime"]) << name;
  }
  EXPECT_TRUE(by_name["sub"]["mtime"].is_number());
  EXPECT_FALSE(by_name["broken"].contains("size"));
  EXPECT_FALSE(by_name["broken"].contains("mtime"));
  EXPECT_EQ(info["size"], 5);
  EXPECT_EQ(info["isFile"], true);
  EXPECT_TRUE(info["mtime"].is_number());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LT(std::abs(info["mtime"].get<std::int64_t>() - now_ms), 60000);

  EXPECT_EQ(Call("exists", {{"path", home.home() + "/dir/sub"}}).value(), true);
  EXPECT_EQ(Call("exists", {{"path", home.home() + "/dir/none"}}).value(), false);
  CallAnswer missing = Call("stat", {{"path", home.home() + "/none"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.payload.find("No such file"), std::string::npos) << missing.payload;
}

// A write asked to make a new file leaves whatever is already there as it was.
TEST_F(FsPluginTest, AWriteOfANewFileRefusesAnythingThatExists) {
  home.MakeFile("home/file.txt", "old");
  home.MakeDir("home/folder");
  home.Link("home/dangling.txt", home.home() + "/nowhere.txt");
  struct Case {
    const char* rel;
    bool written;
  };
  for (const Case& c : {Case{"file.txt", false}, Case{"folder", false}, Case{"dangling.txt", false},
                        Case{"new.txt", true}}) {
    SCOPED_TRACE(c.rel);
    const std::string path = home.home() + "/" + c.rel;
    CallAnswer w =
        Call("writeFile", {{"path", path}, {"options", {{"createNew", true}}}}, "data", "new");
    EXPECT_EQ(w.ok, c.written) << w.payload;
    if (c.written) {
      EXPECT_EQ(Read(path), "new");
    }
  }
  EXPECT_EQ(Read(home.home() + "/file.txt"), "old");
  EXPECT_TRUE(fs::is_directory(home.home() + "/folder"));
  EXPECT_TRUE(fs::is_symlink(home.home() + "/dangling.txt"));
  EXPECT_FALSE(fs::exists(home.home() + "/nowhere.txt"));
  // It cannot be asked to add to a file, nor to write only a file that exists.
  for (json options : {json{{"createNew", true}, {"append", true}},
                       json{{"createNew", true}, {"create", false}}}) {
    CallAnswer w = Call("writeFile", {{"path", home.home() + "/other.txt"}, {"options", options}},
                        "data", "x");
    EXPECT_FALSE(w.ok) << options.dump();
  }
  EXPECT_FALSE(fs::exists(home.home() + "/other.txt"));
}

TEST_F(FsPluginTest, MakesFoldersRecursivelyAndAnExistingOneIsNoError) {
  std::string deep = home.home() + "/a/b/c";
  EXPECT_FALSE(Call("mkdir", {{"path", deep}}).ok);  // parents missing
  for (int i = 0; i < 2; ++i) {
    CallAnswer a = Call("mkdir", {{"path", deep}, {"options", {{"recursive", true}}}});
    EXPECT_TRUE(a.ok) << a.payload;
  }
  EXPECT_TRUE(fs::is_directory(deep));
  home.MakeFile("home/plain");
  EXPECT_FALSE(
      Call("mkdir", {{"path", home.home() + "/plain/x"}, {"options", {{"recursive", true}}}}).ok);
}

TEST_F(FsPluginTest, RemovesALinkNotWhatItPointsTo) {
  home.MakeFile("home/keep/data.txt", "keep");
  home.Link("home/alias", home.home() + "/keep");
  CallAnswer a = Call("remove", {{"path", home.home() + "/alias"}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.home() + "/alias")));
  EXPECT_EQ(Read(home.home() + "/keep/data.txt"), "keep");
}

TEST_F(FsPluginTest, RemovesAFolderOnlyWhenAskedToRecurse) {
  home.MakeFile("home/tree/x/y.txt");
  EXPECT_FALSE(Call("remove", {{"path", home.home() + "/tree"}}).ok);
  EXPECT_TRUE(fs::exists(home.home() + "/tree/x/y.txt"));
  CallAnswer a =
      Call("remove", {{"path", home.home() + "/tree"}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_FALSE(fs::exists(home.home() + "/tree"));
}

TEST_F(FsPluginTest, RecursiveRemoveDeletesNothingWhenAnEntryBelowIsOutOfReach) {
  // A folder picked in the dialog reaches its direct entries only: sync/sub may go when it is
  // empty, but what lies deeper in it may not, so removing it with everything in it must fail
  // as a whole.
  home.MakeFile("picked/sync/sub/direct.txt", "direct");
  home.MakeFile("picked/sync/sub/deeper/deep.txt", "deep");
  ASSERT_TRUE(fs_.checker().AddPickedFolder(home.Path("picked/sync")).ok());
  const std::string sub = home.Path("picked/sync/sub");
  EXPECT_FALSE(Call("readFile", {{"path", sub + "/deeper/deep.txt"}}).ok);

  CallAnswer a = Call("remove", {{"path", sub}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "forbidden path: " + sub + " (it holds entries out of reach)");
  EXPECT_EQ(Read(sub + "/direct.txt"), "direct");
  EXPECT_EQ(Read(sub + "/deeper/deep.txt"), "deep");
}

TEST_F(FsPluginTest, RecursiveRemoveInScopeTakesLinksNotTheirTargets) {
  // A link inside the tree pointing out of the home folder is the tree's own entry: it goes,
  // and what it points to stays.
  home.MakeFile("outside/kept.txt", "kept");
  home.MakeFile("home/tree/a/b/c.txt");
  home.Link("home/tree/a/out", home.Path("outside"));
  home.Link("home/tree/file-link", home.Path("outside/kept.txt"));
  CallAnswer a =
      Call("remove", {{"path", home.home() + "/tree"}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.home() + "/tree")));
  EXPECT_EQ(Read(home.Path("outside/kept.txt")), "kept");
}

TEST_F(FsPluginTest, OpensAFileAndAppendsToIt) {
  std::string path = home.home() + "/log.txt";
  CallAnswer o = Call(
      "open", {{"path", path}, {"options", {{"write", true}, {"create", true}, {"append", true}}}});
  ASSERT_TRUE(o.ok) << o.payload;
  std::int64_t rid = o.value();
  EXPECT_EQ(Call("write", {{"rid", rid}}, "data", "one ").value(), 4);
  EXPECT_EQ(Call("write", {{"rid", rid}}, "data", "two").value(), 3);
  EXPECT_TRUE(Call("resources.close", {{"rid", rid}}).ok);
  EXPECT_FALSE(Call("write", {{"rid", rid}}, "data", "three").ok);
  EXPECT_EQ(Call("resources.close", {{"rid", rid}}).payload,
            "resources.close: no resource with handle " + std::to_string(rid));
  EXPECT_EQ(Read(path), "one two");
}

// The entries of the home folder other than `except`: what a write left beside its file.
std::vector<std::string> Others(const std::string& dir, const std::string& except) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != except) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST_F(FsPluginTest, AReplacingFileTakesItsNameWithItsLastPieceOnly) {
  const std::string path = home.home() + "/video.bin";
  const json replace = {{"write", true}, {"create", true}, {"replace", true}};
  // How the handle ends: with its last piece, closed before by the page, or with the plug-in
  // (the program's end).
  enum class End { kLastPiece, kClose, kExit };
  for (End end : {End::kLastPiece, End::kClose, End::kExit}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "old content";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    CallAnswer o = Call("open", {{"path", path}, {"options", replace}});
    ASSERT_TRUE(o.ok) << o.payload;
    std::int64_t rid = o.value();
    EXPECT_EQ(Call("write", {{"rid", rid}}, "data", "new ").value(), 4);
    EXPECT_EQ(Call("write", {{"rid", rid}}, "data", "piece").value(), 5);
    // Written so far, beside the file under a hidden name; the file is as it was.
    EXPECT_EQ(Read(path), "old content");
    std::vector<std::string> beside = Others(home.home(), "video.bin");
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0].rfind(".video.bin.", 0), 0u) << beside[0];
    EXPECT_EQ(Read(home.home() + "/" + beside[0]), "new piece");
    if (end == End::kLastPiece) {
      CallAnswer last = Call("write", {{"rid", rid}, {"options", {{"last", true}}}}, "data", "s");
      ASSERT_TRUE(last.ok) << last.payload;
      EXPECT_EQ(last.value(), 1);
      EXPECT_EQ(Read(path), "new pieces");
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      // The last piece closed the handle.
      EXPECT_FALSE(Call("write", {{"rid", rid}}, "data", "more").ok);
    } else if (end == End::kClose) {
      EXPECT_TRUE(Call("resources.close", {{"rid", rid}}).ok);
      EXPECT_FALSE(Call("write", {{"rid", rid}, {"options", {{"last", true}}}}, "data", "s").ok);
      // The file is closed on the worker after the work before it: a call behind it waits.
      EXPECT_TRUE(Call("exists", {{"path", path}}).ok);
      EXPECT_EQ(Read(path), "old content");
    } else {
      plugin_.reset();
      EXPECT_EQ(Read(path), "old content");
    }
    EXPECT_EQ(Others(home.home(), "video.bin"), std::vector<std::string>{});
    if (!plugin_) break;
  }
}

TEST_F(FsPluginTest, AReplacingFileIsNewOnlyWhenAskedToCreate) {
  const std::string path = home.home() + "/new.bin";
  CallAnswer refused =
      Call("open", {{"path", path}, {"options", {{"write", true}, {"replace", true}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Call("open", {{"path", path},
                             {"options", {{"write", true}, {"replace", true}, {"append", true}}}})
                   .ok);
  CallAnswer o =
      Call("open",
           {{"path", path}, {"options", {{"write", true}, {"create", true}, {"replace", true}}}});
  ASSERT_TRUE(o.ok) << o.payload;
  EXPECT_FALSE(fs::exists(path));
  std::int64_t rid = o.value();
  ASSERT_TRUE(Call("write", {{"rid", rid}, {"options", {{"last", true}}}}, "data", "made").ok);
  EXPECT_EQ(Read(path), "made");
  EXPECT_EQ(Others(home.home(), "new.bin"), std::vector<std::string>{});
}

TEST_F(FsPluginTest, WatchReportsChangesBelowTheFolderAfterTheQuietTime) {
  home.MakeDir("home/sync/sub");
  std::string root = home.home() + "/sync";
  CallAnswer w =
      Call("watch", {{"path", root}, {"options", {{"recursive", true}}}, {"onEvent", "ch"}});
  ASSERT_TRUE(w.ok) << w.payload;
  std::int64_t rid = w.value();
  for (int i = 0; i < 3; ++i) std::ofstream(root + "/sub/a.txt") << i;
  fs::create_directories(root + "/new");
  std::ofstream(root + "/new/b.txt") << "b";

  auto seen = [&](const std::string& path) {
    for (const json& m : messages) {
      for (const json& p : m["paths"]) {
        if (p == path) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(
      main_.RunUntil([&] { return seen(root + "/sub/a.txt") && seen(root + "/new/b.txt"); }));
  int reports_of_a = 0;
  for (const json& m : messages) {
    EXPECT_TRUE(m["type"].is_string());
    EXPECT_FALSE(m.contains("info"));
    for (const json& p : m["paths"]) reports_of_a += p == root + "/sub/a.txt";
  }
  EXPECT_EQ(reports_of_a, 1);

  EXPECT_TRUE(Call("resources.close", {{"rid", rid}}).ok);
  messages.clear();
  std::ofstream(root + "/late.txt") << "x";
  main_.RunUntil([] { return false; }, 600);
  EXPECT_TRUE(messages.empty());
}

// Asked for it, a watch says beside each reported path what the path is as the change falls
// due: what a stat gives, or null for a path that is gone.
TEST_F(FsPluginTest, WatchReportsWhatEachChangedPathIsWhenAsked) {
  home.MakeFile("home/sync/gone.txt", "x");
  std::string root = home.home() + "/sync";
  CallAnswer w = Call(
      "watch",
      {{"path", root}, {"options", {{"recursive", true}, {"withInfo", true}}}, {"onEvent", "ch"}});
  ASSERT_TRUE(w.ok) << w.payload;
  std::ofstream(root + "/kept.txt") << "123";
  fs::remove(root + "/gone.txt");
  std::map<std::string, json> info;
  ASSERT_TRUE(main_.RunUntil([&] {
    for (const json& m : messages) {
      EXPECT_EQ(m["info"].size(), m["paths"].size());
      for (std::size_t i = 0; i < m["paths"].size() && i < m["info"].size(); ++i) {
        info[m["paths"][i]] = m["info"][i];
      }
    }
    return info.count(root + "/kept.txt") && info.count(root + "/gone.txt");
  }));
  CallAnswer st = Call("stat", {{"path", root + "/kept.txt"}});
  ASSERT_TRUE(st.ok) << st.payload;
  EXPECT_EQ(info[root + "/kept.txt"]["size"], 3);
  EXPECT_EQ(info[root + "/kept.txt"]["mtime"], st.value()["mtime"]);
  EXPECT_EQ(info[root + "/kept.txt"]["isFile"], true);
  EXPECT_TRUE(info[root + "/gone.txt"].is_null());
}

TEST_F(FsPluginTest, WatchReportsPathsUnderTheFolderAsThePageNamedIt) {
  home.MakeDir("real");
  home.Link("home/view", home.Path("real"));
  // The linked folder is outside home: reachable only through the link, whose target is
  // refused. A folder inside home reached through a link inside home is fine.
  home.MakeDir("home/data");
  home.Link("home/shortcut", home.home() + "/data");
  CallAnswer w = Call(
      "watch",
      {{"path", home.home() + "/shortcut"}, {"options", {{"recursive", true}}}, {"onEvent", "ch"}});
  ASSERT_TRUE(w.ok) << w.payload;
  std::ofstream(home.home() + "/data/f.txt") << "x";
  ASSERT_TRUE(main_.RunUntil([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0]["paths"][0], home.home() + "/shortcut/f.txt");
  EXPECT_FALSE(Call("watch", {{"path", home.home() + "/view"}, {"onEvent", "ch"}}).ok);
}

// Answers each address from a table, on a thread of its own per request as the real client
// does; records what was asked. An address it does not know fails as a network error would.
class FakeHttp final : public HttpClient {
 public:
  struct Answer {
    long status = 200;
    std::vector<std::string> pieces;
    bool hold = false;  // waits after the first piece until released
    std::optional<std::uint64_t> length = std::nullopt;  // the announced length, if any
  };
  ~FakeHttp() override {
    Release();
    for (std::thread& t : threads_) t.join();
  }
  void get(HttpRequest request, std::shared_ptr<HttpResponseSink> sink) override {
    // Asked from the plug-in's file threads, several at once.
    std::lock_guard<std::mutex> lock(asked_mu_);
    asked.push_back(request);
    auto it = answers.find(request.url);
    std::optional<Answer> answer;
    if (it != answers.end()) answer = it->second;
    threads_.emplace_back([this, answer, sink] {
      if (!answer) return sink->done(MakeError("connection refused"));
      bool go = sink->head({answer->status, answer->length});
      for (std::size_t i = 0; go && i < answer->pieces.size(); ++i) {
        go = sink->body(answer->pieces[i]);
        if (answer->hold && i == 0) {
          std::unique_lock<std::mutex> lock(mu_);
          released_cv_.wait(lock, [this] { return released_; });
        }
      }
      sink->done(Status::Ok());
    });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

  std::map<std::string, Answer> answers;
  std::vector<HttpRequest> asked;

 private:
  std::mutex asked_mu_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// Downloads from the backend straight into a file opened to replace another: the body of a
// 2xx answer is written with its SHA-256, anything else writes nothing, and only addresses
// under the backend's root are fetched, with headers that cannot bend the request.
class FsDownloadTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "http://backend.test:8862";
  CallAnswer Call(const std::string& operation, json args, std::string bytes_arg = "",
                  std::string bytes = "") {
    return fs_.Call(operation, std::move(args), std::move(bytes_arg), std::move(bytes));
  }
  std::int64_t OpenReplacing(const std::string& path) {
    CallAnswer o =
        Call("open",
             {{"path", path}, {"options", {{"write", true}, {"create", true}, {"replace", true}}}});
    EXPECT_TRUE(o.ok) << o.payload;
    return o.ok ? o.value().get<std::int64_t>() : -1;
  }
  std::string Read(const std::string& path) { return ReadAll(path); }

  testing::TempHome home;
  PosixFileSystem files_;
  FakeHttp http_;
  testing::FsPluginHarness fs_{home.home(), files_, 300, &http_, kRoot};
};

TEST_F(FsDownloadTest, WritesA2xxBodyWithItsDigestAndNothingOfOtherAnswers) {
  const std::string url = std::string(kRoot) + "/sync/download?path=a.bin";
  const std::string gone = std::string(kRoot) + "/sync/download?path=gone.bin";
  http_.answers[url] = {200, {"a", "bc"}};
  http_.answers[gone] = {404, {"not found"}};
  const std::string path = home.home() + "/a.bin";
  std::int64_t rid = OpenReplacing(path);
  CallAnswer d =
      Call("download", {{"rid", rid}, {"url", url}, {"headers", {{"Authorization", "Bearer t"}}}});
  ASSERT_TRUE(d.ok) << d.payload;
  EXPECT_EQ(d.value(),
            (json{{"status", 200},
                  {"size", 3},
                  {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  ASSERT_EQ(http_.asked.size(), 1u);
  EXPECT_FALSE(http_.asked[0].follow_redirects);
  EXPECT_EQ(http_.asked[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer t"}}));
  // Nothing under the name until the page's last piece.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(Call("write", {{"rid", rid}, {"options", {{"last", true}}}}, "data", "").ok);
  EXPECT_EQ(Read(path), "abc");

  const std::string other = home.home() + "/gone.bin";
  rid = OpenReplacing(other);
  d = Call("download", {{"rid", rid}, {"url", gone}});
  ASSERT_TRUE(d.ok) << d.payload;
  EXPECT_EQ(d.value(), (json{{"status", 404}, {"size", 0}}));
  EXPECT_TRUE(Call("resources.close", {{"rid", rid}}).ok);
  EXPECT_TRUE(Call("exists", {{"path", other}}).ok);  // after the close on the file's worker
  EXPECT_FALSE(fs::exists(other));

  // A network failure rejects.
  rid = OpenReplacing(home.home() + "/b.bin");
  d = Call("download", {{"rid", rid}, {"url", std::string(kRoot) + "/sync/download?path=b"}});
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.payload.find("connection refused"), std::string::npos) << d.payload;
}

// A download of a whole new file: written as a write that makes a new file, never over what
// is there, and only a 2xx body within the limit.
TEST_F(FsDownloadTest, ADownloadOfANewFileWritesOnlyWhereNothingIs) {
  const std::string url = std::string(kRoot) + "/sync/download?path=n";
  const std::string gone = std::string(kRoot) + "/sync/download?path=gone";
  http_.answers[url] = {200, {"a", "bc"}};
  http_.answers[gone] = {404, {"not found"}};
  const std::string path = home.home() + "/sub/n.txt";
  fs::create_directories(home.home() + "/sub");
  CallAnswer d = Call("downloadFile", {{"path", path}, {"url", url}, {"headers", {{"X-A", "1"}}}});
  ASSERT_TRUE(d.ok) << d.payload;
  EXPECT_EQ(d.value()["status"], 200);
  EXPECT_EQ(d.value()["size"], 3);
  EXPECT_EQ(d.value()["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.value()["info"]["size"], 3);
  EXPECT_EQ(Read(path), "abc");
  EXPECT_FALSE(http_.asked.back().follow_redirects);

  // Something there already (the member's own file) stays as it is.
  std::ofstream(home.home() + "/mine.txt") << "mine";
  d = Call("downloadFile", {{"path", home.home() + "/mine.txt"}, {"url", url}});
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.payload.find("exists"), std::string::npos) << d.payload;
  EXPECT_EQ(Read(home.home() + "/mine.txt"), "mine");

  // Another answer writes nothing.
  d = Call("downloadFile", {{"path", home.home() + "/other.bin"}, {"url", gone}});
  ASSERT_TRUE(d.ok) << d.payload;
  EXPECT_EQ(d.value(), (json{{"status", 404}, {"size", 0}}));
  EXPECT_FALSE(fs::exists(home.home() + "/other.bin"));

  // A download of a group that is closed meanwhile writes nothing.
  const std::string slow = std::string(kRoot) + "/sync/download?path=slow";
  http_.answers[slow] = {200, {"first", "second"}, true};
  CallAnswer group = Call("downloadGroup", json::object());
  ASSERT_TRUE(group.ok) << group.payload;
  auto held =
      fs_.Send("downloadFile",
               {{"path", home.home() + "/slow.bin"}, {"url", slow}, {"group", group.value()}});
  EXPECT_TRUE(Call("resources.close", {{"rid", group.value()}}).ok);
  http_.Release();
  ASSERT_TRUE(fs_.main.RunUntil([&] { return held->done; }));
  EXPECT_FALSE(held->ok);
  EXPECT_NE(held->payload.find("stopped"), std::string::npos) << held->payload;
  EXPECT_FALSE(fs::exists(home.home() + "/slow.bin"));
  EXPECT_FALSE(Call("downloadFile",
                    {{"path", home.home() + "/slow.bin"}, {"url", slow}, {"group", group.value()}})
                   .ok);

  // Outside the grants, or from elsewhere: refused, and nothing is asked for.
  std::size_t asked = http_.asked.size();
  EXPECT_FALSE(Call("downloadFile", {{"path", home.Path("outside.txt")}, {"url", url}}).ok);
  EXPECT_FALSE(Call("downloadFile", {{"path", path + "2"}, {"url", "http://elsewhere.test/x"}}).ok);
  EXPECT_EQ(http_.asked.size(), asked);
  EXPECT_FALSE(fs::exists(home.Path("outside.txt")));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The names in a folder, hidden ones (a download's temporary file) included.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls `done` until it holds, for a state that no task of the main loop announces.
bool WaitUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A body larger than the host holds whole is written beside its file as it arrives and takes
// the name only once it is whole: one request, the same answer as for a small body.
TEST_F(FsDownloadTest, ALargeBodyOfANewFileIsWrittenBesideItAndTakesItsNameWhole) {
  const std::string mib(1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"announced", {mib + mib + mib, mib + mib}, 5 * mib.size()},
      {"unannounced", {mib + mib + mib, mib + mib}, std::nullopt},
      {"grows past the limit", {"ab", mib, "cd", mib}, std::nullopt},
      {"just over the limit", {mib, "z"}, mib.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = home.home() + "/large-" + std::to_string(&c - cases.data());
    fs::create_directories(dir);
    const std::string url =
        std::string(kRoot) + "/sync/download?path=" + std::to_string(&c - cases.data());
    http_.answers[url] = {200, c.pieces, false, c.length};
    std::string whole;
    for (const std::string& p : c.pieces) whole += p;
    std::size_t asked = http_.asked.size();
    CallAnswer d = Call("downloadFile", {{"path", dir + "/big.bin"}, {"url", url}});
    ASSERT_TRUE(d.ok) << d.payload;
    EXPECT_EQ(http_.asked.size(), asked + 1);
    EXPECT_EQ(d.value()["status"], 200);
    EXPECT_EQ(d.value()["size"], whole.size());
    EXPECT_EQ(d.value()["sha256"], Sha256Hex(whole));
    EXPECT_EQ(d.value()["info"]["size"], whole.size());
    EXPECT_TRUE(Read(dir + "/big.bin") == whole);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"big.bin"});
  }
}

// While a large body arrives, a file that appears under its name is kept and the body goes;
// a download whose group is closed writes nothing. Neither leaves its temporary file behind.
TEST_F(FsDownloadTest, ALargeBodyNeverReplacesAFileThatCameMeanwhile) {
  const std::string big(3 * 1024 * 1024, 'x');
  const std::string raced = std::string(kRoot) + "/sync/download?path=raced";
  const std::string cut = std::string(kRoot) + "/sync/download?path=cut";
  http_.answers[raced] = {200, {big, big}, true};
  http_.answers[cut] = {200, {big, big}, true};
  const std::string dir = home.home() + "/held";
  fs::create_directories(dir);
  CallAnswer group = Call("downloadGroup", json::object());
  ASSERT_TRUE(group.ok) << group.payload;
  auto first = fs_.Send("downloadFile", {{"path", dir + "/raced.bin"}, {"url", raced}});
  auto second = fs_.Send("downloadFile",
                         {{"path", dir + "/cut.bin"}, {"url", cut}, {"group", group.value()}});
  // Both have begun writing beside their names.
  ASSERT_TRUE(WaitUntil([&] { return Names(dir).size() == 2; }));
  std::ofstream(dir + "/raced.bin") << "mine";
  EXPECT_TRUE(Call("resources.close", {{"rid", group.value()}}).ok);
  http_.Release();
  ASSERT_TRUE(fs_.main.RunUntil([&] { return first->done && second->done; }));
  EXPECT_FALSE(first->ok);
  EXPECT_NE(first->payload.find("exists"), std::string::npos) << first->payload;
  EXPECT_FALSE(second->ok);
  EXPECT_NE(second->payload.find("stopped"), std::string::npos) << second->payload;
  EXPECT_EQ(Read(dir + "/raced.bin"), "mine");
  EXPECT_TRUE(WaitUntil([&] { return Names(dir) == std::vector<std::string>{"raced.bin"}; }))
      << ::testing::PrintToString(Names(dir));
}

// Several new files in one call: each is fetched and written as a call of its own would be,
// with the call's headers, and each answer stands in the place of its file.
TEST_F(FsDownloadTest, SeveralNewFilesInOneCallAnswerEachInItsPlace) {
  const std::string large(2 * 1024 * 1024, 'L');
  auto url = [](const std::string& name) {
    return std::string(kRoot) + "/sync/download?path=" + name;
  };
  http_.answers[url("small")] = {200, {"a", "bc"}};
  http_.answers[url("large")] = {200, {large}};
  http_.answers[url("gone")] = {404, {"not found"}};
  http_.answers[url("there")] = {200, {"new"}};
  const std::string dir = home.home() + "/many";
  fs::create_directories(dir);
  std::ofstream(dir + "/there.txt") << "mine";
  const json files = json::array({
      {{"path", dir + "/small.txt"}, {"url", url("small")}},
      {{"path", dir + "/large.bin"}, {"url", url("large")}},
      {{"path", dir + "/gone.txt"}, {"url", url("gone")}},
      {{"path", dir + "/there.txt"}, {"url", url("there")}},
      {{"path", home.Path("outside.txt")}, {"url", url("small")}},
      {{"path", dir + "/refused.txt"}, {"url", url("unknown")}},
  });
  CallAnswer d = Call("downloadFile", {{"files", files}, {"headers", {{"X-A", "1"}}}});
  ASSERT_TRUE(d.ok) << d.payload;
  const json& a = d.value();
  ASSERT_EQ(a.size(), files.size()) << a.dump();
  EXPECT_EQ(a[0]["sha256"], Sha256Hex("abc"));
  EXPECT_EQ(a[0]["info"]["size"], 3);
  EXPECT_EQ(a[1]["sha256"], Sha256Hex(large));
  EXPECT_EQ(a[1]["info"]["size"], large.size());
  EXPECT_EQ(a[2], (json{{"status", 404}, {"size", 0}}));
  for (std::size_t i : {3u, 4u, 5u}) EXPECT_TRUE(a[i].contains("error")) << i << ": " << a[i];
  EXPECT_NE(a[3]["error"].get<std::string>().find("exists"), std::string::npos) << a[3];
  EXPECT_NE(a[5]["error"].get<std::string>().find("connection refused"), std::string::npos) << a[5];
  EXPECT_EQ(Read(dir + "/small.txt"), "abc");
  EXPECT_TRUE(Read(dir + "/large.bin") == large);
  EXPECT_EQ(Read(dir + "/there.txt"), "mine");
  EXPECT_FALSE(fs::exists(home.Path("outside.txt")));
  EXPECT_TRUE(WaitUntil([&] {
    return Names(dir) == std::vector<std::string>{"large.bin", "small.txt", "there.txt"};
  })) << ::testing::PrintToString(Names(dir));
  for (const HttpRequest& r : http_.asked) {
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
  }
  // The file out of reach was never asked for.
  EXPECT_EQ(http_.asked.size(), files.size() - 1);

  // One address off the backend, or a malformed entry, refuses the whole call: nothing is
  // asked for.
  std::size_t asked = http_.asked.size();
  const json refused[] = {
      {{"files", json::array({{{"path", dir + "/x"}, {"url", url("small")}},
                              {{"path", dir + "/y"}, {"url", "http://elsewhere.test/y"}}})}},
      {{"files", json::array({{{"path", dir + "/x"}}})}},
      {{"files", "x"}},
      {{"files", json::array({{{"path", dir + "/x"}, {"url", url("small")}}})},
       {"headers", {{"X-A", "v\r\nHost: evil"}}}},
  };
  for (const json& args : refused) EXPECT_FALSE(Call("downloadFile", args).ok) << args.dump();
  EXPECT_EQ(http_.asked.size(), asked);
  EXPECT_FALSE(fs::exists(dir + "/x"));
  CallAnswer none = Call("downloadFile", {{"files", json::array()}});
  ASSERT_TRUE(none.ok) << none.payload;
  EXPECT_EQ(none.value(), json::array());
}

TEST_F(FsDownloadTest, FetchesOnlyUnderTheBackendRootWithPlainHeaders) {
  std::int64_t rid = OpenReplacing(home.home() + "/x.bin");
  const json refused[] = {
      {{"url", "http://elsewhere.test/sync/download"}},
      {{"url", std::string(kRoot) + ".evil.test/x"}},
      {{"url", std::string(kRoot) + "@evil.test/x"}},
      {{"url", kRoot}},
      {{"url", std::string(kRoot) + "/a b"}},
      {{"url", std::string(kRoot) + "/a\r\nX: y"}},
      {{"url", std::string(kRoot) + "/x"}, {"headers", {{"X-A", "v\r\nHost: evil"}}}},
      {{"url", std::string(kRoot) + "/x"}, {"headers", {{"Bad Name", "v"}}}},
      {{"url", std::string(kRoot) + "/x"}, {"headers", {{"X-A", 1}}}},
      {{"url", std::string(kRoot) + "/x"}, {"headers", "X-A: v"}},
  };
  for (json args : refused) {
    args["rid"] = rid;
    EXPECT_FALSE(Call("download", args).ok) << args.dump();
  }
  EXPECT_TRUE(http_.asked.empty());
  EXPECT_FALSE(Call("download", {{"rid", 999}, {"url", std::string(kRoot) + "/x"}}).ok);
}

TEST_F(FsDownloadTest, NothingElseReachesTheFileWhileADownloadWritesAndACloseStopsIt) {
  const std::string url = std::string(kRoot) + "/sync/download?path=slow.bin";
  http_.answers[url] = {200, {"first", "second"}, true};
  const std::string path = home.home() + "/slow.bin";
  std::int64_t rid = OpenReplacing(path);
  auto d = fs_.Send("download", {{"rid", rid}, {"url", url}});
  CallAnswer w = Call("write", {{"rid", rid}}, "data", "x");
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.payload.find("a download is writing"), std::string::npos) << w.payload;
  EXPECT_FALSE(Call("download", {{"rid", rid}, {"url", url}}).ok);
  EXPECT_TRUE(Call("resources.close", {{"rid", rid}}).ok);
  http_.Release();
  ASSERT_TRUE(fs_.main.RunUntil([&] { return d->done; }));
  EXPECT_FALSE(d->ok);
  EXPECT_NE(d->payload.find("closed"), std::string::npos) << d->payload;
  // The file was closed once the download had ended: nothing of it is left.
  ASSERT_TRUE(
      WaitUntil([&] { return fs::directory_iterator(home.home()) == fs::directory_iterator(); }));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace orvel
