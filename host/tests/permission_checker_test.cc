// Decisions on page calls and the file and process scopes of allowed calls.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/permission_checker.h"
#include "temp_home.h"

namespace orvel {
namespace {

using nlohmann::json;

constexpr const char* kRemotePage = "http://localhost:4096/tools/page.html";

std::unique_ptr<PermissionChecker> NewChecker(CaseRule rule = kFileSystemCase) {
  Result<PermissionGrants> grants = LoadBuiltinPermissionGrants();
  EXPECT_TRUE(grants.ok()) << grants.error().message;
  return std::make_unique<PermissionChecker>(std::move(grants.value()),
                                             BaseDirectoriesFromEnvironment(), rule);
}

CallerInfo Local(const char* page = "app://localhost/index.html") { return {"main", page, true}; }
CallerInfo Remote(const char* page = kRemotePage) { return {"main", page, true}; }

TEST(PermissionDecision, Matrix) {
  testing::TempHome t;
  auto checker = NewChecker();
  struct Case {
    const char* name;
    CallerInfo caller;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"local page reads a file", Local(), "fs.readFile", true},
      {"local origin form", Local("app://localhost"), "fs.readFile", true},
      {"local page shows a message", Local(), "dialog.message", true},
      {"local page restarts", Local(), "process.restart", true},
      {"local page spawns", Local(), "shell.spawn", true},
      {"local page stops a watch", Local(), "resources.close", true},
      {"local page runs the app command", Local(), "check_word_installed", true},
      {"local page may not exit", Local(), "process.exit", false},
      {"local page may not execute", Local(), "shell.execute", false},
      {"local page may not set the title", Local(), "window.setTitle", false},
      {"local page may not resize", Local(), "window.setSize", false},
      {"local page may not close the window", Local(), "window.close", false},
      {"local page may not list store keys", Local(), "store.keys", false},
      {"unknown operation", Local(), "fs.nothing", false},
      {"empty command", Local(), "", false},
      {"remote page shows a message", Remote(), "dialog.message", true},
      {"remote page asks where to save", Remote(), "dialog.save", true},
      {"remote page writes", Remote(), "fs.writeFile", true},
      {"remote origin form", Remote("http://localhost:4096"), "dialog.message", true},
      {"remote page may not read", Remote(), "fs.readFile", false},
      {"remote page may not open a folder", Remote(), "dialog.open", false},
      {"remote page may not spawn", Remote(), "shell.spawn", false},
      {"remote page may not run the app command", Remote(), "check_word_installed", false},
      {"another site", Remote("https://example.com/"), "dialog.message", false},
      {"another port", Remote("http://localhost:4097/"), "dialog.message", false},
      {"a longer port", Remote("http://localhost:40960/"), "dialog.message", false},
      {"a look-alike host", Remote("http://localhost:4096.example.com/"), "dialog.message", false},
      {"credentials before the host", Remote("http://localhost:4096@example.com/"),
       "dialog.message", false},
      {"https on the port", Remote("https://localhost:4096/"), "dialog.message", false},
      {"loopback address", Remote("http://127.0.0.1:4096/"), "dialog.message", false},
      {"a look-alike local origin", Local("app://localhost.example.com/"), "fs.readFile", false},
      {"local origin with a suffix", Local("app://localhostx"), "check_word_installed", false},
      {"opaque origin of a sandboxed frame", Local("null"), "dialog.message", false},
      {"no origin", Local(""), "check_word_installed", false},
      {"a frame of the local page",
       {"main", "app://localhost/index.html", false},
       "fs.readFile",
       false},
      {"a frame calling the app command",
       {"main", "app://localhost/index.html", false},
       "check_word_installed",
       false},
      {"a frame of the remote page", {"main", kRemotePage, false}, "dialog.message", false},
      {"another window", {"other", "app://localhost/index.html", true}, "fs.readFile", false},
      {"a window label that only starts like main",
       {"main2", "app://localhost/", true},
       "dialog.message",
       false},
  };
  for (const Case& c : cases) {
    Decision d = checker->Decide(c.caller, c.command);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.command, c.command);
    if (c.allowed) {
      EXPECT_EQ(d.refusal, "") << c.name;
    } else {
      EXPECT_EQ(d.refusal, std::string("Command ") + c.command + " not allowed by ACL") << c.name;
      EXPECT_TRUE(d.scope_allow.empty() && d.scope_deny.empty()) << c.name;
    }
  }
}

TEST(PermissionDecision, CollectsTheScopesOfTheMatchingGrants) {
  testing::TempHome t;
  auto checker = NewChecker();
  const json home = {{"path", "$HOME/**"}};
  const json sidecar = {{"name", "binaries/node"}, {"sidecar", true}, {"args", true}};
  // The local page holds fs.writeFile twice, with and without a scope: only the scope counts.
  EXPECT_EQ(checker->Decide(Local(), "fs.writeFile").scope_allow, std::vector<json>{home});
  EXPECT_EQ(checker->Decide(Local(), "fs.readDir").scope_allow, std::vector<json>{home});
  EXPECT_EQ(checker->Decide(Local(), "shell.kill").scope_allow, std::vector<json>{sidecar});
  EXPECT_TRUE(checker->Decide(Local(), "fs.unwatch").scope_allow.empty());
  EXPECT_TRUE(checker->Decide(Local(), "dialog.save").scope_allow.empty());
  // The remote page's writing grant has no scope: it reaches only what was picked or dropped.
  EXPECT_TRUE(checker->Decide(Remote(), "fs.writeFile").scope_allow.empty());
}

class FileScope : public ::testing::Test {
 protected:
  void SetUp() override {
    t.MakeFile("home/notes.txt");
    t.MakeFile("home/a/b/c/d/e/deep.txt");
    t.MakeFile("home/$HOME/literal.txt");
    t.MakeFile("HOME/notes.txt");
    t.MakeFile("outside/secret.txt");
    t.MakeFile("outside/report.docx");
    t.MakeFile("sync/entry.txt");
    t.MakeFile("sync/sub/nested.txt");
    t.MakeFile("syncx/entry.txt");
    t.MakeFile("dropped/one/two/three.txt");
    t.MakeFile("loose/file.txt");
    t.MakeFile("loose/other.txt");
    t.Link("home/link-out", t.Path("outside"));
    t.Link("home/link-in", "a/b");
    t.Link("outside/to-home", t.Path("home"));
    t.Link("home/loop", "loop");
    checker = NewChecker();
  }

  // Whether `path` passes for a call of `command` from `caller`.
  bool Passes(const PermissionChecker& c, const std::string& path,
              const char* command = "fs.readFile", CallerInfo caller = Local()) {
    Decision d = c.Decide(caller, command);
    EXPECT_TRUE(d.allowed) << command;
    return c.CheckPath(d, path).ok();
  }

  testing::TempHome t;
  std::unique_ptr<PermissionChecker> checker;
};

TEST_F(FileScope, HomeFolderAndEverythingBelowIt) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {t.home(), true},
      {t.Path("home/notes.txt"), true},
      {t.Path("home/a/b/c/d/e/deep.txt"), true},
      {t.Path("home/new/folder/to-create.txt"), true},
      {"file://" + t.Path("home/notes.txt"), true},
      // A folder that happens to be called "$HOME" is just a name.
      {t.Path("home/$HOME/literal.txt"), true},
      {t.Path("home/link-in/c/d/e/deep.txt"), true},
      // A link elsewhere that leads into the home folder reaches the home folder.
      {t.Path("outside/to-home/notes.txt"), true},
      {t.Path("outside/secret.txt"), false},
      {t.root(), false},
      {"/etc/passwd", false},
      {t.home() + "/../outside/secret.txt", false},
      {t.home() + "/a/../../outside/secret.txt", false},
      {"file://" + t.home() + "/%2e%2e/outside/secret.txt", false},
      {"file://example.com" + t.Path("home/notes.txt"), false},
      {t.Path("home/link-out/secret.txt"), false},
      {t.Path("home/link-out"), false},
      {t.Path("home/loop/x"), false},
      // Another letter case is another folder on this file system.
      {t.Path("HOME/notes.txt"), false},
      {t.Path("Home/notes.txt"), false},
      {"$HOME/notes.txt", false},
      {"$HOME", false},
      {t.root() + "/$HOME/notes.txt", false},
      {"notes.txt", false},
      {"./notes.txt", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Passes(*checker, c.path), c.allowed) << c.path;
}

TEST_F(FileScope, RefusalsNameThePath) {
  Decision d = checker->Decide(Local(), "fs.readFile");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {t.Path("outside/secret.txt"), "forbidden path: " + t.Path("outside/secret.txt")},
      {t.home() + "/../outside/secret.txt", "forbidden path: " + t.home() +
                                                "/../outside/secret.txt (resolves to " +
                                                t.Path("outside/secret.txt") + ")"},
      {t.Path("home/link-out/secret.txt"), "forbidden path: " + t.Path("home/link-out/secret.txt") +
                                               " (resolves to " + t.Path("outside/secret.txt") +
                                               ")"},
      {"$HOME/notes.txt", "forbidden path: $HOME/notes.txt: not an absolute path"},
      {"", "forbidden path: empty path"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = checker->CheckPath(d, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }
  Result<std::string> ok = checker->CheckPath(d, t.home() + "/a/../notes.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), t.Path("home/notes.txt"));
}

TEST_F(FileScope, LetterCaseIsIgnoredWhereTheFileSystemIgnoresIt) {
  auto ignoring = NewChecker(CaseRule::kIgnore);
  EXPECT_TRUE(Passes(*ignoring, t.Path("HoMe/not-there.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("HoMe/not-there.txt")));
}

TEST_F(FileScope, PickedFolderReachesItsDirectEntriesForThisRunOnly) {
  ASSERT_TRUE(checker->AddPickedFolder(t.Path("sync")).ok());
  EXPECT_TRUE(Passes(*checker, t.Path("sync")));
  EXPECT_TRUE(Passes(*checker, t.Path("sync/entry.txt")));
  EXPECT_TRUE(Passes(*checker, t.Path("sync/sub"), "fs.readDir"));
  EXPECT_FALSE(Passes(*checker, t.Path("sync/sub/nested.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("syncx/entry.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("sync/../outside/secret.txt")));
  EXPECT_FALSE(Passes(*checker, t.root()));
  // A restart starts from the built-in grants alone.
  auto restarted = NewChecker();
  EXPECT_FALSE(Passes(*restarted, t.Path("sync/entry.txt")));
}

TEST_F(FileScope, SavedFileIsWritableByTheRemotePageForThisRunOnly) {
  const std::string report = t.Path("outside/report.docx");
  EXPECT_FALSE(Passes(*checker, report, "fs.writeFile", Remote()));
  EXPECT_FALSE(Passes(*checker, t.Path("home/notes.txt"), "fs.writeFile", Remote()));
  ASSERT_TRUE(checker->AddSavedFile(report).ok());
  EXPECT_TRUE(Passes(*checker, report, "fs.writeFile", Remote()));
  EXPECT_TRUE(Passes(*checker, "file://" + report, "fs.open", Remote()));
  EXPECT_TRUE(Passes(*checker, report, "fs.writeFile"));
  EXPECT_FALSE(Passes(*checker, t.Path("outside/secret.txt"), "fs.writeFile", Remote()));
  EXPECT_FALSE(Passes(*checker, report + "/x", "fs.writeFile", Remote()));
  auto restarted = NewChecker();
  EXPECT_FALSE(Passes(*restarted, report, "fs.writeFile", Remote()));
  EXPECT_FALSE(Passes(*restarted, report, "fs.writeFile"));
}

TEST_F(FileScope, PickedFileIsReachableItselfOnly) {
  ASSERT_TRUE(checker->AddPickedFile(t.Path("loose/file.txt")).ok());
  EXPECT_TRUE(Passes(*checker, t.Path("loose/file.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("loose/other.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("loose")));
}

TEST_F(FileScope, DroppedFolderReachesEverythingBelowIt) {
  ASSERT_TRUE(checker->AddDropped("file://" + t.Path("dropped")).ok());
  ASSERT_TRUE(checker->AddDropped(t.Path("loose/file.txt")).ok());
  EXPECT_TRUE(Passes(*checker, t.Path("dropped")));
  EXPECT_TRUE(Passes(*checker, t.Path("dropped/one/two/three.txt")));
  EXPECT_TRUE(Passes(*checker, t.Path("loose/file.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("loose/other.txt")));
  EXPECT_FALSE(Passes(*checker, t.Path("droppedx")));
}

TEST_F(FileScope, AdditionsAreStoredResolved) {
  // A picked folder given through a link is the folder the link leads to.
  t.Link("sync-link", t.Path("sync"));
  ASSERT_TRUE(checker->AddPickedFolder(t.Path("sync-link")).ok());
  EXPECT_TRUE(Passes(*checker, t.Path("sync/entry.txt")));
  // An entry of a picked folder that links out of it does not pass for an entry.
  t.Link("sync/escape", t.Path("outside/secret.txt"));
  EXPECT_FALSE(Passes(*checker, t.Path("sync/escape")));
}

TEST_F(FileScope, EntriesAreCheckedAtTheirOwnPlaceAndOnlyInFinalForm) {
  // The entries a recursive remove meets: a link is judged where it lies, not where it leads.
  ASSERT_TRUE(checker->AddPickedFolder(t.Path("sync")).ok());
  t.Link("home/out", t.Path("outside"));
  Decision d = checker->Decide(Local(), "fs.remove");
  const std::vector<std::string> accepted = {t.Path("home/out"), t.Path("home/a/b/c"),
                                             t.Path("sync/sub")};
  for (const std::string& entry : accepted) {
    EXPECT_TRUE(checker->CheckEntry(d, entry).ok()) << entry;
  }
  const std::vector<std::string> rejected = {t.Path("sync/sub/deeper"),
                                             t.Path("outside/secret.txt"),
                                             t.Path("home/../outside"),
                                             t.Path("home/a/"),
                                             t.Path("home//a"),
                                             "home/a",
                                             "$HOME/a",
                                             ""};
  for (const std::string& entry : rejected) {
    Status s = checker->CheckEntry(d, entry);
    ASSERT_FALSE(s.ok()) << entry;
    EXPECT_EQ(s.message(), "forbidden path: " + entry);
  }
}

TEST_F(FileScope, AdditionsRefuseWhatIsNotAnAbsolutePath) {
  const char* rejected[] = {"", "sync", "$HOME/sync", "file://example.com/sync"};
  for (const char* path : rejected) {
    EXPECT_FALSE(checker->AddPickedFolder(path).ok()) << path;
    EXPECT_FALSE(checker->AddSavedFile(path).ok()) << path;
    EXPECT_FALSE(checker->AddDropped(path).ok()) << path;
  }
}

TEST_F(FileScope, DeniedEntriesWinOverAllowedOnesAndAdditions) {
  Decision d;
  d.command = "fs.readFile";
  d.allowed = true;
  d.scope_allow = {{{"path", "$HOME/**"}}};
  d.scope_deny = {{{"path", "$HOME/a/**"}}, {{"path", t.Path("sync/entry.txt")}}};
  ASSERT_TRUE(checker->AddPickedFolder(t.Path("sync")).ok());
  EXPECT_TRUE(checker->CheckPath(d, t.Path("home/notes.txt")).ok());
  EXPECT_FALSE(checker->CheckPath(d, t.Path("home/a/b/c/d/e/deep.txt")).ok());
  EXPECT_FALSE(checker->CheckPath(d, t.Path("home/link-in/c")).ok());
  EXPECT_FALSE(checker->CheckPath(d, t.Path("sync/entry.txt")).ok());
}

TEST_F(FileScope, PatternsWithUnknownVariablesMatchNothing) {
  Decision d;
  d.allowed = true;
  d.scope_allow = {{{"path", "$NOWHERE/**"}},
                   {{"path", "relative/**"}},
                   {{"path", ""}},
                   {{"name", "not a path entry"}}};
  EXPECT_FALSE(checker->CheckPath(d, t.Path("home/notes.txt")).ok());
  EXPECT_FALSE(checker->CheckPath(d, t.Path("relative/x")).ok());
}

TEST_F(FileScope, RefusedDecisionsCheckNoPath) {
  Decision d = checker->Decide(Remote(), "fs.readFile");
  ASSERT_TRUE(checker->AddPickedFile(t.Path("loose/file.txt")).ok());
  Result<std::string> r = checker->CheckPath(d, t.Path("loose/file.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Command fs.readFile not allowed by ACL");
}

TEST(SidecarScope, OnlyTheSidecarNodeStarts) {
  testing::TempHome t;
  auto checker = NewChecker();
  Decision spawn = checker->Decide(Local(), "shell.spawn");
  ASSERT_TRUE(spawn.allowed);
  EXPECT_TRUE(checker->CheckSidecar(spawn, "binaries/node", true).ok());
  struct Case {
    const char* program;
    bool sidecar;
  };
  const Case refused[] = {
      {"node", true},
      {"binaries/node", false},
      {"/usr/bin/node", true},
      {"binaries/Node", true},
      {"binaries/node ", true},
      {"binaries/../binaries/node", true},
      {"sh", false},
      {"", true},
  };
  for (const Case& c : refused) {
    Status s = checker->CheckSidecar(spawn, c.program, c.sidecar);
    ASSERT_FALSE(s.ok()) << c.program;
    EXPECT_EQ(s.message(), std::string("forbidden program: ") + c.program);
  }
  // shell.open carries no process scope, so it starts nothing.
  EXPECT_FALSE(
      checker->CheckSidecar(checker->Decide(Local(), "shell.open"), "binaries/node", true).ok());
  EXPECT_FALSE(
      checker->CheckSidecar(checker->Decide(Remote(), "shell.spawn"), "binaries/node", true).ok());
}

TEST(BaseDirectories, HomeComesFromTheEnvironment) {
  testing::TempHome t;
  EXPECT_EQ(BaseDirectoriesFromEnvironment().at("HOME"), t.home());
  setenv("HOME", "relative/home", 1);
  // Not absolute: the user database's home folder stands in.
  EXPECT_NE(BaseDirectoriesFromEnvironment().at("HOME"), "relative/home");
}

}  // namespace
}  // namespace orvel
