// Page calls: the door (ipc scheme) that decides who is calling, the router's refusals, and
// the program's one command, check_word_installed, on real files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/check_word_installed.h"
#include "app/handle_app_command.h"
#include "platform/gtk/posix_environment.h"
#include "platform/gtk/posix_file_system.h"
#include "runtime/command_router.h"
#include "runtime/ipc_scheme_handler.h"
#include "runtime/permission_gate.h"
#include "runtime/plugin_registry.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

const PosixEnvironment kEnv;
const PosixFileSystem kFs;

bool handle(CommandRequest& r) { return handle_app_command(AppCommandServices{kEnv, kFs}, r); }

// A gate that allows everything: shows what happens behind the gate.
class OpenGate final : public CommandGate {
 public:
  bool knows(std::string_view) const override { return true; }
  GateVerdict check(const PageCaller&, std::string_view) const override { return {true, {}, {}}; }
};

// The gate over the permission sets built into the program.
std::shared_ptr<PermissionGate> builtin_gate() {
  Result<std::shared_ptr<PermissionGate>> gate =
      PermissionGate::CreateBuiltin(BaseDirectoriesFromEnvironment());
  EXPECT_TRUE(gate.ok()) << (gate.ok() ? "" : gate.error().message);
  return gate.ok() ? *gate : PermissionGate::GrantingNothing();
}

struct Answer {
  bool ok = false;
  std::string payload;
};

Answer call(CommandRouter& router, const std::string& name, nlohmann::json args,
            const std::string& origin = "app://localhost") {
  Answer answer;
  CommandRequest r;
  r.name = name;
  r.args = std::move(args);
  r.caller = {"main", origin, origin + "/index.html", /*top_frame=*/true};
  r.responder = CommandResponder(name, [&](CommandResponder::Outcome o) {
    answer = {o.ok, o.payload};
  });
  router.dispatch(std::move(r));
  return answer;
}

class WordFolders : public ::testing::Test {
 protected:
  // Makes "<dir>\Microsoft Office\root\Office16\WINWORD.EXE" (as a folder when asked).
  fs::path make_word(const std::string& dir, bool as_folder = false) {
    fs::path office = fs::path(home.root()) / dir / "Microsoft Office" / "root" / "Office16";
    fs::create_directories(office);
    if (as_folder) {
      fs::create_directories(office / "WINWORD.EXE");
    } else {
      std::ofstream(office / "WINWORD.EXE") << "MZ";
    }
    return fs::path(home.root()) / dir;
  }

  testing::TempHome home;
};

TEST_F(WordFolders, AnswersFromTheTwoProgramFolders) {
  struct Case {
    const char* name;
    bool first_set, second_set;  // variables set to their folders
    bool first_has, second_has;  // WINWORD.EXE present there
    bool as_folder;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"both variables unset", false, false, false, false, false, false},
      {"neither file present", true, true, false, false, false, false},
      {"first present", true, true, true, false, false, true},
      {"only the second present", true, true, false, true, false, true},
      {"second present, first variable unset", false, true, false, true, false, true},
      {"a folder named WINWORD.EXE", true, true, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome per_case;
    fs::path first = fs::path(per_case.root()) / "pf";
    fs::path second = fs::path(per_case.root()) / "pf86";
    fs::create_directories(first);
    fs::create_directories(second);
    auto word = [&](const fs::path& dir) {
      fs::path office = dir / "Microsoft Office" / "root" / "Office16";
      fs::create_directories(office);
      if (c.as_folder) {
        fs::create_directories(office / "WINWORD.EXE");
      } else {
        std::ofstream(office / "WINWORD.EXE") << "MZ";
      }
    };
    if (c.first_has) word(first);
    if (c.second_has) word(second);
    per_case.SetEnv("ProgramFiles", c.first_set ? std::optional(first.string()) : std::nullopt);
    per_case.SetEnv("ProgramFiles(x86)",
                    c.second_set ? std::optional(second.string()) : std::nullopt);

    PluginRegistry plugins;
    CommandRouter router(builtin_gate(), plugins, handle);
    Answer a = call(router, "check_word_installed", nlohmann::json::object());
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, c.expected ? "true" : "false");
  }
}

TEST_F(WordFolders, OtherVersionFolderDoesNotCount) {
  fs::path dir = fs::path(home.root()) / "pf";
  fs::create_directories(dir / "Microsoft Office" / "root" / "Office15");
  std::ofstream(dir / "Microsoft Office" / "root" / "Office15" / "WINWORD.EXE") << "MZ";
  home.SetEnv("ProgramFiles", dir.string());
  home.SetEnv("ProgramFiles(x86)", std::nullopt);
  EXPECT_FALSE(check_word_installed(kEnv, kFs));
}

TEST_F(WordFolders, VariableThatIsNotUnicodeCountsAsEmpty) {
  // The folder really exists under a name that is not valid UTF-8; it must not be found.
  fs::path dir = make_word("pf\xff");
  home.SetEnv("ProgramFiles", dir.string());
  home.SetEnv("ProgramFiles(x86)", std::nullopt);
  EXPECT_FALSE(check_word_installed(kEnv, kFs));
  home.SetEnv("ProgramFiles(x86)", make_word("pf86").string());
  EXPECT_TRUE(check_word_installed(kEnv, kFs));
}

TEST_F(WordFolders, ArgumentsAreIgnored) {
  home.SetEnv("ProgramFiles", make_word("pf").string());
  PluginRegistry plugins;
  CommandRouter router(builtin_gate(), plugins, handle);
  for (nlohmann::json args : {nlohmann::json::object(), nlohmann::json{{"path", "/etc"}},
                              nlohmann::json{{"ProgramFiles", "/nowhere"}}}) {
    Answer a = call(router, "check_word_installed", args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.payload, "true");
  }
}

TEST(Router, RefusesWithTheNameAsSent) {
  struct Case {
    const char* name;
    const char* origin;
    bool open_gate;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"Check_Word_Installed", "app://localhost", false, "Command Check_Word_Installed not found"},
      {"CHECK_WORD_INSTALLED", "app://localhost", false, "Command CHECK_WORD_INSTALLED not found"},
      {"check_word_installed ", "app://localhost", false,
       "Command check_word_installed  not found"},
      {"no_such_command", "app://localhost", false, "Command no_such_command not found"},
      // The program's own command from a page that is not built in goes through the gate.
      {"check_word_installed", "http://localhost:4096", false,
       "Command check_word_installed not allowed by ACL"},
      {"check_word_installed", "https://api.orvel.invalid", false,
       "Command check_word_installed not allowed by ACL"},
      // An operation no plug-in group defines is not found, whoever asks.
      {"nosuch.op", "app://localhost", false, "Command nosuch.op not found"},
      {"fs.noSuchOperation", "app://localhost", false, "Command fs.noSuchOperation not found"},
      {"fs.ReadDir", "app://localhost", false, "Command fs.ReadDir not found"},
      {"nosuch.op", "http://localhost:4096", false, "Command nosuch.op not found"},
      // Operations of the groups that nothing grants.
      {"process.exit", "app://localhost", false, "Command process.exit not allowed by ACL"},
      {"shell.execute", "app://localhost", false, "Command shell.execute not allowed by ACL"},
      {"window.setTitle", "app://localhost", false, "Command window.setTitle not allowed by ACL"},
      {"store.keys", "app://localhost", false, "Command store.keys not allowed by ACL"},
      // Granted to the built-in pages only.
      {"updater.check", "http://localhost:4096", false, "Command updater.check not allowed by ACL"},
      {"fs.readFile", "http://localhost:4096", false, "Command fs.readFile not allowed by ACL"},
      {"store.get", "https://api.orvel.invalid", false, "Command store.get not allowed by ACL"},
      {"dialog.message", "https://api.orvel.invalid", false,
       "Command dialog.message not allowed by ACL"},
      // Granted, but the plug-in of the group does not have it.
      {"fs.readDir", "app://localhost", false, "Command fs.readDir not found"},
      // Behind an open gate: a group nobody registered is not found.
      {"nosuch.op", "app://localhost", true, "Command nosuch.op not found"},
  };
  PluginRegistry plugins;
  plugins.add(std::make_unique<NamedPlugin>("fs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.origin);
    std::shared_ptr<const CommandGate> gate;
    if (c.open_gate) {
      gate = std::make_shared<OpenGate>();
    } else {
      gate = builtin_gate();
    }
    CommandRouter router(gate, plugins, handle);
    Answer a = call(router, c.name, nlohmann::json::object(), c.origin);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.refusal);
  }
}

// A plug-in that records the operations it is handed.
class RecordingPlugin final : public NamedPlugin {
 public:
  RecordingPlugin() : NamedPlugin("rec") {}
  bool handle_operation(std::string_view op, CommandRequest& r, const CommandScope&) override {
    if (op != "echo") return false;
    r.responder.resolve(r.args);
    return true;
  }
};

TEST(Router, AllowedOperationReachesItsPlugin) {
  PluginRegistry plugins;
  plugins.add(std::make_unique<RecordingPlugin>());
  CommandRouter router(std::make_shared<OpenGate>(), plugins, handle);
  Answer a = call(router, "rec.echo", {{"x", 1}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, R"({"x":1})");
}

TEST(Registry, SameNameReplacesInPlace) {
  PluginRegistry plugins;
  plugins.add(std::make_unique<NamedPlugin>("a"));
  plugins.add(std::make_unique<NamedPlugin>("b"));
  plugins.add(std::make_unique<NamedPlugin>("c"));
  auto* replacement = new RecordingPlugin();  // named "rec"
  plugins.add(std::unique_ptr<Plugin>(replacement));
  auto again = std::make_unique<NamedPlugin>("b");
  Plugin* b2 = again.get();
  plugins.add(std::move(again));
  std::vector<std::string> names;
  for (const auto& p : plugins.all()) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "rec"}));
  EXPECT_EQ(plugins.find("b"), b2);
}

TEST(Responder, DroppedRequestIsRejected) {
  Answer a;
  {
    CommandResponder r("x.y", [&](CommandResponder::Outcome o) { a = {o.ok, o.payload}; });
  }
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Command x.y was dropped without an answer");
}

// The door: only the top-level document of a known window, as the engine reports it.
class IpcDoor : public ::testing::Test {
 protected:
  SchemeResponse send(SchemeRequest r) {
    SchemeResponse out;
    out.status = -1;
    IpcSchemeHandler door(router);
    door.handle(std::move(r), [&](SchemeResponse resp) { out = std::move(resp); });
    return out;
  }
  static constexpr char kKey[] = "5f1c0de2a9b84e7d";
  static SchemeRequest from_page(std::string body = "{}") {
    return SchemeRequest{
        "ipc://localhost/check_word_installed",
        "POST",
        {{"Origin", "app://localhost"}, {"Content-Type", "text/plain"}, {"orvel-page-key", kKey}},
        std::move(body),
        "main",
        "app://localhost/index.html",
        kKey};
  }
  static const std::string* header(const SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }

  testing::TempHome home;
  PluginRegistry plugins;
  CommandRouter router{builtin_gate(), plugins, handle};
};

TEST_F(IpcDoor, TopLevelDocumentGetsItsAnswer) {
  SchemeResponse r = send(from_page());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "false");
  ASSERT_NE(header(r, "Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*header(r, "Access-Control-Allow-Origin"), "app://localhost");

  SchemeRequest empty = from_page("");
  EXPECT_EQ(send(std::move(empty)).body, "false");
}

TEST_F(IpcDoor, RefusesCallersItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(SchemeRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"GET", [](SchemeRequest& r) { r.method = "GET"; }},
      {"no Origin", [](SchemeRequest& r) { r.headers.erase(r.headers.begin()); }},
      {"sandboxed frame", [](SchemeRequest& r) { r.headers[0].second = "null"; }},
      {"frame of another origin",
       [](SchemeRequest& r) { r.headers[0].second = "http://localhost:4096"; }},
      {"top document elsewhere",
       [](SchemeRequest& r) { r.top_level_uri = "https://api.orvel.invalid/x"; }},
      {"unknown window", [](SchemeRequest& r) { r.window_label.clear(); }},
      {"no committed document", [](SchemeRequest& r) { r.top_level_uri.clear(); }},
      // A frame of the page's own origin sends the top document's Origin, but not its key.
      {"no page key", [](SchemeRequest& r) { r.headers.pop_back(); }},
      {"wrong page key", [](SchemeRequest& r) { r.headers.back().second = "5f1c0de2a9b84e7e"; }},
      {"page key cut short", [](SchemeRequest& r) { r.headers.back().second = "5f1c0de2"; }},
      {"empty page key sent", [](SchemeRequest& r) { r.headers.back().second = ""; }},
      {"document without a key",
       [](SchemeRequest& r) {
         r.page_key.clear();
         r.headers.back().second = "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemeRequest r = from_page();
    c.change(r);
    SchemeResponse out = send(std::move(r));
    EXPECT_EQ(out.status, 403);
    EXPECT_EQ(header(out, "Access-Control-Allow-Origin"), nullptr);
  }
  // The refusal does not tell a frame with the wrong key apart from one of another origin.
  SchemeRequest keyless = from_page();
  keyless.headers.pop_back();
  SchemeRequest foreign = from_page();
  foreign.headers[0].second = "http://localhost:4096";
  EXPECT_EQ(send(std::move(keyless)).body, send(std::move(foreign)).body);
}

TEST_F(IpcDoor, RemotePageIsCheckedUnderItsOwnOrigin) {
  SchemeRequest r = from_page();
  r.headers[0].second = "http://localhost:4096";
  r.top_level_uri = "http://localhost:4096/app/page.html";
  SchemeResponse out = send(std::move(r));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, "Command check_word_installed not allowed by ACL");
  EXPECT_EQ(*header(out, "Access-Control-Allow-Origin"), "http://localhost:4096");
}

TEST_F(IpcDoor, MalformedCallsAreRefusedWithAText) {
  struct Case {
    const char* uri;
    const char* body;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"ipc://localhost/check_word_installed", "[1]",
       "Command check_word_installed: the arguments are not a JSON object"},
      {"ipc://localhost/check_word_installed", "{not json",
       "Command check_word_installed: the arguments are not a JSON object"},
      {"ipc://localhost/", "{}", "Refused: the request names no command"},
      {"ipc://localhost/a/b", "{}", "Refused: the request names no command"},
      {"ipc://localhost/%FF", "{}", "Refused: the request names no command"},
      {"ipc://localhost/Check%5FWord%5FInstalled", "{}", "Command Check_Word_Installed not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + std::string(" ") + c.body);
    SchemeRequest r = from_page(c.body);
    r.uri = c.uri;
    SchemeResponse out = send(std::move(r));
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(out.body, c.text);
  }
}

// A plug-in that answers with what it was handed, the bytes included.
class BytesPlugin final : public NamedPlugin {
 public:
  BytesPlugin() : NamedPlugin("path") {}
  bool handle_operation(std::string_view op, CommandRequest& r, const CommandScope&) override {
    if (op == "basename") {
      seen_args = r.args;
      seen_bytes_arg = r.bytes_arg;
      seen_bytes = r.bytes;
      r.responder.resolve_bytes(r.bytes + std::string("\0\xff", 2));
      return true;
    }
    return false;
  }
  nlohmann::json seen_args;
  std::string seen_bytes_arg, seen_bytes;
};

TEST_F(IpcDoor, ByteArgumentsAndResultsTravelRaw) {
  auto owned = std::make_unique<BytesPlugin>();
  BytesPlugin* plugin = owned.get();
  plugins.add(std::move(owned));
  CommandRouter bytes_router{builtin_gate(), plugins, handle};
  std::string payload("\x00\x01\xfe\xff{not json", 13);
  SchemeRequest r = from_page(payload);
  r.uri = "ipc://localhost/path.basename?bytes=data&args=%7B%22path%22%3A%22%2Fa%20b%22%7D";
  SchemeResponse out;
  IpcSchemeHandler door(bytes_router);
  door.handle(std::move(r), [&](SchemeResponse resp) { out = std::move(resp); });
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "application/octet-stream");
  EXPECT_EQ(out.body, payload + std::string("\0\xff", 2));
  EXPECT_EQ(plugin->seen_bytes_arg, "data");
  EXPECT_EQ(plugin->seen_bytes, payload);
  EXPECT_EQ(plugin->seen_args, (nlohmann::json{{"path", "/a b"}}));

  struct Case {
    const char* query;
    const char* text;
  };
  const std::vector<Case> refused = {
      {"?bytes=&args=%7B%7D", "Command path.basename: the byte argument has no valid name"},
      {"?bytes=path&args=%7B%22path%22%3A1%7D",
       "Command path.basename: the byte argument has no valid name"},
      {"?bytes=data&args=%5B1%5D", "Command path.basename: the arguments are not a JSON object"},
      {"?bytes=data&args=%7B", "Command path.basename: the arguments are not a JSON object"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.query);
    SchemeRequest bad = from_page("xyz");
    bad.uri = std::string("ipc://localhost/path.basename") + c.query;
    SchemeResponse resp;
    door.handle(std::move(bad), [&](SchemeResponse x) { resp = std::move(x); });
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, c.text);
  }
  // Without the "bytes" key the body is the JSON arguments, as always.
  SchemeRequest plain = from_page("xyz");
  plain.uri = "ipc://localhost/path.basename?args=%7B%7D";
  SchemeResponse resp;
  door.handle(std::move(plain), [&](SchemeResponse x) { resp = std::move(x); });
  EXPECT_EQ(resp.body, "Command path.basename: the arguments are not a JSON object");
}

}  // namespace
}  // namespace orvel
