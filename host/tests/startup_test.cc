// Start-up: the order in which the application is assembled, and every failure that ends
// the start with its report on standard error and exit code 101.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "app/handle_app_command.h"
#include "app/main_window_navigation.h"
#include "app/run_app.h"
#include "app/setup_main_window.h"
#include "config/build_app_context.h"
#include "config/built_in_assets.h"
#include "config/built_in_config.h"
#include "platform/gtk/gtk_web_platform.h"
#include "support/fake_web_platform.h"
#include "temp_home.h"

// Drives start-up at three depths: through the builder itself, so that the finished App can be
// inspected; through run_app_with, with its platform or context factory replaced; and by spawning
// the real program. The fake platform writes the start-up steps into a shared record, from which
// the tests read their order. Failing starts within this process go through start_capturing, which
// pairs the exit code with the text on standard error. The spawned program receives its
// environment through environ.
extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatformRecord;
using testing::FakeWebPlatform;

AssetStore built_in_store() { return AssetStore{&built_in_assets(), {}, {}}; }

// The factory lambda holds its own share of the record, so the platform can be made later, inside
// start-up, and the test can still read the record once that platform is gone. Tests may override
// the other options afterwards.
StartupOptions with_fake_platform(std::shared_ptr<FakePlatformRecord> record) {
  StartupOptions options;
  options.make_platform = [record] { return std::make_unique<FakeWebPlatform>(record); };
  return options;
}

TEST(Startup, BuildsInOrderAndOpensWindowMain) {
  testing::TempHome home;
  auto record = std::make_shared<FakePlatformRecord>();
  AppBuilder builder(std::make_unique<FakeWebPlatform>(record));
  register_host_plugins(builder);
  builder.setup(setup_main_window);
  Result<AppContext> ctx = build_app_context(built_in_store());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message;
  Result<std::unique_ptr<App>> app = builder.build(std::move(*ctx));
  ASSERT_TRUE(app.ok()) << app.error().message;

  std::vector<std::string> names;
  for (const auto& p : (*app)->plugins().all()) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"window-state", "store", "fs", "dialog", "shell",
                                             "process", "notification", "updater"}));
  // The whole list is compared, so order and absence both count: the schemes must be there before
  // the window, whose first page already uses one of them, and "loop" may not appear because build
  // does not run the application.
  EXPECT_EQ(record->calls,
            (std::vector<std::string>{"start", "scheme app", "scheme ipc", "window main"}));
  // The page origin is secure and may call the backend with CORS.
  EXPECT_TRUE(record->scheme_options["app"].secure);
  EXPECT_TRUE(record->scheme_options["app"].cors_enabled);

  ASSERT_EQ(record->windows.size(), 1u);
  const WindowSpec& w = record->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "app://localhost/index.html");
  EXPECT_EQ(w.title, "Orvel");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.devtools);
  ASSERT_TRUE(w.icon.has_value());
  EXPECT_EQ(w.icon->pixels.size(), 16u * 16u * 4u);
  // The bridge first, made for each document with its key; the backend address last; all of
  // them for the top document only.
  ASSERT_TRUE(w.keyed_script);
  const std::string bridge = w.keyed_script("0123abcd");
  EXPECT_NE(bridge.find("__HOST_INTERNALS__"), std::string::npos);
  EXPECT_NE(bridge.find("\"0123abcd\""), std::string::npos);
  EXPECT_TRUE(w.allow_top_level);
  ASSERT_GE(w.scripts.size(), 2u);
  EXPECT_EQ(w.scripts.back().source,
            std::string("window.ORVEL_API_URL = \"") + ORVEL_BUILD_API_URL + "\";");
  for (const PageScript& s : w.scripts) EXPECT_TRUE(s.top_frame_only);

  EXPECT_EQ((*app)->run(), 0);
  EXPECT_EQ(record->calls.back(), "loop");
}

TEST(Startup, MainWindowShowsOnlyTheStartPage) {
  const MainWindowPages pages{"app://localhost/index.html", "https://api.orvel.invalid"};
  struct Case {
    const char* url;
    TopLevelVerdict verdict;
  };
  // The start page matches with a fragment, but not with a query or another path. The backend is
  // matched by origin and not by text: an upper-case host with the explicit port 443 is still the
  // backend and is refused, while plain http on the same host is another origin and opens outside.
  const std::vector<Case> cases = {
      {"app://localhost/index.html", TopLevelVerdict::kShow},
      {"app://localhost/index.html#chat", TopLevelVerdict::kShow},
      {"app://localhost/", TopLevelVerdict::kRefuse},
      {"app://localhost/other.html", TopLevelVerdict::kRefuse},
      {"app://localhost/index.html?x=1", TopLevelVerdict::kRefuse},
      {"app://localhost/__test/first-script.html", TopLevelVerdict::kRefuse},
      {"https://api.orvel.invalid/conversations/c1/attachment/a1", TopLevelVerdict::kRefuse},
      {"https://API.orvel.invalid:443/", TopLevelVerdict::kRefuse},
      {"https://example.invalid/page", TopLevelVerdict::kOpenOutside},
      {"http://api.orvel.invalid/", TopLevelVerdict::kOpenOutside},
      {"http://localhost:4096/app", TopLevelVerdict::kOpenOutside},
      {"ftp://example.invalid/file", TopLevelVerdict::kRefuse},
      {"blob:app://localhost/5e1f", TopLevelVerdict::kRefuse},
      {"about:blank", TopLevelVerdict::kRefuse},
      {"data:text/html,x", TopLevelVerdict::kRefuse},
      {"mailto:someone@example.invalid", TopLevelVerdict::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main_window_navigation(c.url, pages), c.verdict) << c.url;
  }
  // A test build also shows its built-in test pages, and nothing else besides.
  MainWindowPages test = pages;
  test.test_pages = true;
  EXPECT_EQ(main_window_navigation("app://localhost/__test/first-script.html", test),
            TopLevelVerdict::kShow);
  // The test folder's prefix includes its closing slash, so a name that merely begins with the
  // same letters stays refused.
  EXPECT_EQ(main_window_navigation("app://localhost/__testing.html", test),
            TopLevelVerdict::kRefuse);
}

TEST(Startup, BackendAddressIsWrittenAsJson) {
  Result<std::string> s = backend_url_script("https://a.example/\"quote\\\u00e9");
  ASSERT_TRUE(s.ok());
  // The quote and the backslash each gain a backslash, so the address cannot end the string
  // literal early, while the é passes through unchanged: "quote\é becomes \"quote\\é inside the
  // literal.
  EXPECT_EQ(*s, "window.ORVEL_API_URL = \"https://a.example/\\\"quote\\\\\u00e9\";");
  // The byte 0xff occurs nowhere in valid UTF-8, so the text cannot be written as JSON and the
  // function must hand back an error.
  Result<std::string> bad = backend_url_script("https://a.example/\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "ORVEL_API_URL 序列化失败（不应发生）");
}

TEST(Startup, NormalRunEndsWithZero) {
  testing::TempHome home;
  auto record = std::make_shared<FakePlatformRecord>();
  EXPECT_EQ(run_app_with(with_fake_platform(record)), 0);
  EXPECT_EQ(record->calls.back(), "loop");
}

// Runs start-up, returns {exit code, standard error}.
std::pair<int, std::string> start_capturing(const StartupOptions& options) {
  ::testing::internal::CaptureStderr();
  // The capture redirects the descriptor itself, so reports written by another thread are caught
  // too. The run has to return for this to work: a start that ended the process would take the
  // test program with it.
  int code = run_app_with(options);
  return {code, ::testing::internal::GetCapturedStderr()};
}

// An error returned by the context builder and an exception thrown by it must give the same kind
// of one-line report, without a source position, before the platform is touched.
TEST(StartupFailure, ContextThatCannotBeBuilt) {
  testing::TempHome home;
  BuiltInConfig bad = built_in_config();
  // A semantic version needs three numbers, so two are enough to make the builder refuse an
  // otherwise unchanged configuration.
  bad.version = "0.0";
  struct Case {
    const char* name;
    std::function<Result<AppContext>(AssetStore)> build;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"version not semantic",
       [&](AssetStore a) { return build_app_context_from(bad, std::move(a)); },
       "orvel-desktop: the built-in context failed during creation: the built-in version: "
       "invalid semantic version \"0.0\"\n"},
      {"builder throws",
       [](AssetStore) -> Result<AppContext> { throw std::runtime_error("stack overflow"); },
       "orvel-desktop: the built-in context failed during creation: stack overflow\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<FakePlatformRecord>();
    StartupOptions options = with_fake_platform(record);
    options.build_context = c.build;
    auto [code, err] = start_capturing(options);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, c.line);
    EXPECT_TRUE(record->calls.empty()) << "nothing may start after the context failed";
  }
}

TEST(StartupFailure, ApplicationThatCannotBeBuilt) {
  testing::TempHome home;
  struct Case {
    const char* name;
    std::function<void(FakePlatformRecord&, StartupOptions&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"window creation fails",
       [](FakePlatformRecord& r, StartupOptions&) { r.fail_window = MakeError("no GPU"); },
       "error while running the application: create window main: no GPU"},
      {"updater without settings",
       [](FakePlatformRecord&, StartupOptions& o) {
         o.build_context = [](AssetStore a) {
           Result<AppContext> ctx = build_app_context(std::move(a));
           // The context is built for real and only its plug-in settings are emptied, so the
           // failure comes from the updater plug-in and not from building the context.
           if (ctx.ok()) ctx->config.plugin_settings = nlohmann::json::object();
           return ctx;
         };
       },
       "error while running the application: plug-in updater: no updater settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<FakePlatformRecord>();
    StartupOptions options = with_fake_platform(record);
    c.arrange(*record, options);
    auto [code, err] = start_capturing(options);
    EXPECT_EQ(code, 101);
    EXPECT_NE(err.find("orvel-desktop: fatal error at app/run_app.cc:"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(std::find(record->calls.begin(), record->calls.end(), "loop"), record->calls.end());
  }
}

TEST(StartupFailure, EngineNotInstalled) {
  testing::TempHome home;
  std::string shown;
  StartupOptions options;
  options.make_platform = [&] {
    GtkPlatformOptions gtk = default_gtk_platform_options();
    // A folder that does not exist stands for a missing engine, so the result does not depend on
    // whether WebKitGTK is installed on the machine.
    gtk.engine_exec_dir = (fs::path(home.root()) / "no-engine").string();
    // The text goes into a local instead of to the user, and the checks below compare it with the
    // report. The lambdas hold references, so these locals must outlive the start.
    gtk.show_engine_missing = [&](const std::string& text) { shown = text; };
    return make_gtk_web_platform(gtk);
  };
  auto [code, err] = start_capturing(options);
  EXPECT_EQ(code, 101);
  EXPECT_NE(shown.find("The WebKitGTK 4.1 web engine was not found"), std::string::npos) << shown;
  EXPECT_NE(err.find("error while running the application: " + shown + "\n"), std::string::npos)
      << err;
}

// With the address space capped just above what the process already uses, the 8 MiB stack
// of the start-up thread cannot be mapped. Runs in a child process of the death test.
[[noreturn]] void start_with_capped_address_space() {
  testing::TempHome home;
  auto record = std::make_shared<FakePlatformRecord>();
  StartupOptions options = with_fake_platform(record);
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t vm = 0;
  while (std::getline(status, line)) {
    // The value is in kB; stoull skips the leading blanks and stops at the unit. "VmSize:   20480
    // kB" gives 20480, and times 1024 that is 20971520 bytes.
    if (line.rfind("VmSize:", 0) == 0) vm = std::stoull(line.substr(7)) * 1024;
  }
  // 2 << 20 is 2097152 bytes, so 2 MiB of room remain, too little for a stack of 8 MiB. The cap is
  // set last, so that the preparations above do not run under it.
  rlimit limit{vm + (2 << 20), vm + (2 << 20)};
  setrlimit(RLIMIT_AS, &limit);
  std::_Exit(run_app_with(options));
}

TEST(StartupFailure, ThreadCannotBeCreated) {
  // A fresh process: a forked copy would inherit the parent's cached thread stacks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must both exit with 101 and print text that matches this expression. The line number
  // is left open, and the system's own reason after the last colon is not checked.
  EXPECT_EXIT(start_with_capped_address_space(), ::testing::ExitedWithCode(101),
              "orvel-desktop: fatal error at app/run_app.cc:[0-9]+: creating the start-up "
              "thread with an 8 MiB stack failed: pthread_create: ");
}

// The real program without a display.
TEST(StartupFailure, ProgramWithoutDisplay) {
  testing::TempHome home;
  // Both variables must be changed before the spawn, because the child receives the environment as
  // it stands at that moment.
  home.SetEnv("DISPLAY", std::nullopt);
  home.SetEnv("WAYLAND_DISPLAY", std::nullopt);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char program[] = ORVEL_PROGRAM_PATH;
  char* argv[] = {program, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string err;
  char buf[4096];
  // Reads until the pipe ends, which happens only once no write end is open; that is why the
  // parent closes its own first. Draining comes before waitpid because a child that filled the
  // pipe would block and never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(err.find("error while running the application: cannot open the display"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Nothing of the program's state was written.
  EXPECT_TRUE(std::filesystem::is_empty(fs::path(home.root()) / "config"));
}

}  // namespace
}  // namespace orvel
