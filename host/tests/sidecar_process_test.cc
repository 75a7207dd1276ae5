// Sidecar runs of the real node installed beside the program: arguments and environment
// arrive, output comes back in order as lines, standard input is written, a kill ends the
// child, and every refused start starts nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/engine_environment.h"
#include "platform/gtk/gio_child_launcher.h"
#include "platform/gtk/glib_main_loop.h"
#include "plugins/shell/shell_sidecar.h"
#include "support/page_call.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::CallAnswer;

bool Running(int pid) {
  // Read with plain calls: the process may be reaped between the open and the read, which
  // then fails with ESRCH (a stream would throw).
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (n <= 0) return false;
  std::string text(buffer, static_cast<std::size_t>(n));
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

class SidecarTest : public ::testing::Test {
 protected:
  SidecarTest() {
    gate_ = testing::BuiltinGate(home.home());
    SidecarServices services;
    services.launcher = &launcher_;
    services.program_dir = fs::path(ORVEL_PROGRAM_PATH).parent_path().string();
    services.open_channel = [this](const CommandRequest& r,
                                   std::string_view name) -> Result<SidecarChannel> {
      if (!r.args.contains(name))
        return MakeError("argument " + std::string(name) + " is not a channel");
      return SidecarChannel([this](const json& m) { events.push_back(m); });
    };
    sidecar_ = std::make_unique<ShellSidecar>(std::move(services));
  }

  CallAnswer Call(const std::string& operation, json args, std::string bytes_arg = "",
                  std::string bytes = "") {
    testing::PageCall call = testing::MakePageCall(*gate_, "shell." + operation, std::move(args),
                                                   std::move(bytes_arg), std::move(bytes));
    EXPECT_TRUE(sidecar_->Handle(operation, call.request, call.verdict.scope));
    auto answer = call.answer;
    EXPECT_TRUE(iterate_main_loop_until([&] { return answer->done; }, 10000));
    return *answer;
  }

  // Starts node with `script` and `args`; returns the pid, or 0.
  int Spawn(const std::string& script, std::vector<std::string> args = {},
            json env = json::object()) {
    std::vector<std::string> argv = {"-e", script};
    argv.insert(argv.end(), args.begin(), args.end());
    CallAnswer a = Call("spawn", {{"program", "binaries/node"},
                                  {"args", argv},
                                  {"options", {{"sidecar", true}, {"env", env}}},
                                  {"onEvent", "ch"}});
    EXPECT_TRUE(a.ok) << a.payload;
    return a.ok ? json::parse(a.payload).get<int>() : 0;
  }

  bool Terminated() const { return !events.empty() && events.back()["event"] == "Terminated"; }
  bool WaitTerminated() {
    return iterate_main_loop_until([&] { return Terminated(); }, 15000);
  }

  std::string Joined(const std::string& event) const {
    std::string out;
    for (const json& e : events) {
      if (e["event"] == event) out += e["payload"].get<std::string>();
    }
    return out;
  }

  testing::TempHome home;
  std::vector<json> events;
  GioChildLauncher launcher_;
  std::shared_ptr<PermissionGate> gate_;
  std::unique_ptr<ShellSidecar> sidecar_;
};

TEST_F(SidecarTest, PassesArgumentsAndEnvironmentAndStreamsLinesInOrder) {
  // Output written in pieces that do not follow the lines, with pauses between them.
  const char* script = R"(
    const out = [process.argv.slice(1).join('|') + '\n', process.env.ORVEL_X + '\n',
                 'par', 'tial\nnext', ' line\n', 'no newline at the end'];
    let i = 0;
    const step = () => { if (i < out.length) { process.stdout.write(out[i++]); setTimeout(step, 20); } };
    process.stderr.write('to stderr\n');
    step();)";
  int pid = Spawn(script, {"one", "two words", "--flag=ä"}, {{"ORVEL_X", "环境 value"}});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitTerminated());

  std::vector<std::string> stdout_pieces;
  for (const json& e : events) {
    if (e["event"] == "Stdout") stdout_pieces.push_back(e["payload"]);
  }
  EXPECT_EQ(stdout_pieces,
            (std::vector<std::string>{"one|two words|--flag=ä\n", "环境 value\n", "partial\n",
                                      "next line\n", "no newline at the end"}));
  EXPECT_EQ(Joined("Stderr"), "to stderr\n");
  EXPECT_EQ(events.back()["payload"], (json{{"code", 0}, {"signal", nullptr}}));
  EXPECT_EQ(sidecar_->running(), 0u);
}

TEST_F(SidecarTest, KeepsTheProgramsOwnEnvironment) {
  home.SetEnv("ORVEL_INHERITED", "from the host");
  Spawn("console.log(process.env.ORVEL_INHERITED + '/' + process.env.ORVEL_ADDED)", {},
        {{"ORVEL_ADDED", "added"}});
  ASSERT_TRUE(WaitTerminated());
  EXPECT_EQ(Joined("Stdout"), "from the host/added\n");
}

TEST_F(SidecarTest, LeavesOutTheEngineSwitchesTheProgramSetForItself) {
  home.SetEnv("GDK_GL", "always");  // the member's own: passed on
  home.SetEnv("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  set_engine_environment();
  ASSERT_STREQ(getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  Spawn("console.log(process.env.GDK_GL + '/' + process.env.WEBKIT_DISABLE_DMABUF_RENDERER)");
  ASSERT_TRUE(WaitTerminated());
  clear_engine_environment();
  EXPECT_EQ(Joined("Stdout"), "always/undefined\n");
  EXPECT_EQ(getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  EXPECT_STREQ(getenv("GDK_GL"), "always");
}

TEST_F(SidecarTest, WritesStandardInputAndReportsTheExitCode) {
  int pid = Spawn(R"(
    let got = '';
    process.stdin.on('data', (d) => { got += d; if (got.includes('\n')) { console.log('echo:' + got.trim()); process.exit(3); } });)");
  ASSERT_GT(pid, 0);
  CallAnswer w = Call("stdinWrite", {{"pid", pid}}, "buffer", "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_TRUE(w.ok) << w.payload;
  ASSERT_TRUE(WaitTerminated());
  EXPECT_EQ(Joined("Stdout"), "echo:{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(events.back()["payload"], (json{{"code", 3}, {"signal", nullptr}}));
  // The child is gone: it can no longer be written to or killed.
  EXPECT_FALSE(Call("stdinWrite", {{"pid", pid}}, "buffer", "x").ok);
  EXPECT_FALSE(Call("kill", {{"pid", pid}}).ok);
}

TEST_F(SidecarTest, KillEndsTheChildWithASignal) {
  int pid = Spawn("setInterval(() => {}, 1000); console.log('up')");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(iterate_main_loop_until([&] { return Joined("Stdout") == "up\n"; }, 10000));
  EXPECT_TRUE(Call("kill", {{"pid", pid}}).ok);
  ASSERT_TRUE(WaitTerminated());
  EXPECT_EQ(events.back()["payload"], (json{{"code", nullptr}, {"signal", SIGKILL}}));
  EXPECT_FALSE(Running(pid));
}

TEST_F(SidecarTest, EndsEveryChildWhenTheProgramExits) {
  int a = Spawn("setInterval(() => {}, 1000)");
  int b = Spawn("setInterval(() => {}, 1000)");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  sidecar_->KillAll();
  EXPECT_TRUE(iterate_main_loop_until([&] { return !Running(a) && !Running(b); }, 10000));
}

TEST_F(SidecarTest, RefusesEveryProgramButTheSidecarAndStartsNothing) {
  std::string marker = home.home() + "/started";
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  std::vector<std::string> argv = {"-e", "require('fs').writeFileSync('" + marker + "', 'x')"};
  const std::vector<Case> cases = {
      {"node without binaries/",
       {{"program", "node"}, {"args", argv}, {"options", {{"sidecar", true}}}, {"onEvent", "ch"}},
       "forbidden program: node"},
      {"a system program",
       {{"program", "/bin/sh"},
        {"args", {"-c", "touch " + marker}},
        {"options", {{"sidecar", true}}},
        {"onEvent", "ch"}},
       "forbidden program: /bin/sh"},
      {"the sidecar's name without the sidecar flag",
       {{"program", "binaries/node"}, {"args", argv}, {"onEvent", "ch"}},
       "forbidden program: binaries/node"},
      {"a path out of the program's folder",
       {{"program", "binaries/../binaries/node"},
        {"args", argv},
        {"options", {{"sidecar", true}}},
        {"onEvent", "ch"}},
       "forbidden program: binaries/../binaries/node"},
      {"arguments that are not a list",
       {{"program", "binaries/node"},
        {"args", "-e x"},
        {"options", {{"sidecar", true}}},
        {"onEvent", "ch"}},
       "shell.spawn: argument `args` must be a list of strings"},
      {"an environment value that is not text",
       {{"program", "binaries/node"},
        {"args", argv},
        {"options", {{"sidecar", true}, {"env", {{"A", 1}}}}},
        {"onEvent", "ch"}},
       "shell.spawn: argument `options.env` must be an object of strings"},
      {"an environment name with =",
       {{"program", "binaries/node"},
        {"args", argv},
        {"options", {{"sidecar", true}, {"env", {{"A=B", "1"}}}}},
        {"onEvent", "ch"}},
       "shell.spawn: argument `options.env` has an invalid variable name"},
      {"no program", {{"args", argv}}, "shell.spawn: argument `program` is missing"},
      {"no channel",
       {{"program", "binaries/node"}, {"args", argv}, {"options", {{"sidecar", true}}}},
       "argument onEvent is not a channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallAnswer a = Call("spawn", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.error);
  }
  EXPECT_EQ(sidecar_->running(), 0u);
  iterate_main_loop_until([] { return false; }, 200);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SidecarTest, RefusesProcessesItDidNotStart) {
  // This test's own process: certainly running, certainly not a child of the plug-in.
  const int stranger = static_cast<int>(getpid());
  for (std::string op : {"kill", "stdinWrite"}) {
    SCOPED_TRACE(op);
    CallAnswer a = Call(op, {{"pid", stranger}}, op == "stdinWrite" ? "buffer" : "", "x");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "shell." + op + ": no running child process with id " +
                             std::to_string(stranger) + " was started by this program");
  }
  EXPECT_EQ(Call("kill", {{"pid", "1"}}).payload, "shell.kill: argument `pid` must be an integer");
}

}  // namespace
}  // namespace orvel
