// What the host does on its own behalf: desktop notifications, the restart, and files dropped
// on the window becoming reachable through the file group.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/notification/notification_plugin.h"
#include "plugins/process/process_plugin.h"
#include "support/test_app.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class RecordingNotifier final : public Notifier {
 public:
  std::vector<DesktopNotification>* shown;
  Status fail;
  explicit RecordingNotifier(std::vector<DesktopNotification>* list) : shown(list) {}
  void show(DesktopNotification n, std::function<void(Status)> done) override {
    // Answered from another thread, as the real service's worker does.
    std::thread([this, n, done] {
      if (fail.ok()) shown->push_back(n);
      done(fail);
    }).join();
  }
};

TEST(Notification, NotifySendsTitleAndBody) {
  testing::TempHome home;
  std::vector<DesktopNotification> shown;
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(
      std::make_unique<NotificationPlugin>(std::make_unique<RecordingNotifier>(&shown)));
  testing::TestApp app(std::move(plugins));

  testing::Answer a = app.call("notification.notify",
                               {{"options", {{"title", "新消息"}, {"body", "你好"}, {"icon", 3}}}});
  EXPECT_TRUE(a.ok) << a.payload;
  app.call("notification.notify", {{"options", {{"title", "only a title"}}}});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "新消息");
  EXPECT_EQ(shown[0].body, "你好");
  EXPECT_EQ(shown[1].body, "");

  struct Case {
    nlohmann::json args;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {nlohmann::json::object(), "notification.notify: options must be an object"},
           {{{"options", "title"}}, "notification.notify: options must be an object"},
           {{{"options", {{"body", "x"}}}}, "notification.notify: options.title must be a string"},
           {{{"options", {{"title", 7}}}},
            "notification.notify: options.title must be a string"}}) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(app.call("notification.notify", c.args).payload, c.text);
  }
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(app.call("notification.isPermissionGranted").payload, "false");
  EXPECT_EQ(app.call("notification.requestPermission").payload, "\"denied\"");
  // The script that replaces window.Notification is the plug-in's page script.
  ASSERT_FALSE(app.record().windows.empty());
  bool replaced = false;
  for (const PageScript& s : app.record().windows[0].scripts) {
    if (s.source.find("'Notification'") != std::string::npos) replaced = s.top_frame_only;
  }
  EXPECT_TRUE(replaced);
}

TEST(Notification, AServiceThatRefusesIsAnError) {
  testing::TempHome home;
  std::vector<DesktopNotification> shown;
  auto notifier = std::make_unique<RecordingNotifier>(&shown);
  notifier->fail = MakeError("the notification service refused: no server");
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<NotificationPlugin>(std::move(notifier)));
  testing::TestApp app(std::move(plugins));
  EXPECT_EQ(app.call("notification.notify", {{"options", {{"title", "t"}}}}).payload,
            "notification.notify: the notification service refused: no server");
}

TEST(Process, RestartEndsTheLoopWithTheWindowsOpen) {
  testing::TempHome home;
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<ProcessPlugin>());
  testing::TestApp app(std::move(plugins));
  EXPECT_EQ(app.call("process.restart").payload, "null");
  app.record().run_posted();
  EXPECT_TRUE(app.app().restart_requested());
  EXPECT_EQ(app.record().calls.back(), "quit");
  EXPECT_EQ(app.call("process.exit").payload, "Command process.exit not allowed by ACL");
}

TEST(DroppedFiles, BecomeReachableForTheRestOfTheRun) {
  testing::TempHome home;
  // Outside the home folder: only a drop makes these reachable.
  fs::path outside = fs::path(home.root()) / "elsewhere";
  fs::create_directories(outside / "folder" / "deep");
  std::ofstream(outside / "file.txt") << "x";
  std::ofstream(outside / "other.txt") << "x";
  std::ofstream(outside / "folder" / "deep" / "f.txt") << "x";
  testing::TestApp app({});
  auto readable = [&](const fs::path& p) {
    PageCaller caller{"main", "app://localhost", "app://localhost/index.html", true};
    GateVerdict v = app.app().context().permissions->check(caller, "fs.readFile");
    return v.allowed && v.scope.check_path(p.string()).ok();
  };
  EXPECT_FALSE(readable(outside / "file.txt"));
  EXPECT_FALSE(readable(outside / "folder" / "deep" / "f.txt"));
  WebWindow* window = app.app().platform().find_window("main");
  ASSERT_NE(window, nullptr);
  app.record().observer->files_dropped(
      *window, {(outside / "file.txt").string(), (outside / "folder").string()});
  EXPECT_TRUE(readable(outside / "file.txt"));
  EXPECT_FALSE(readable(outside / "other.txt"));
  // A dropped folder with everything below it.
  EXPECT_TRUE(readable(outside / "folder"));
  EXPECT_TRUE(readable(outside / "folder" / "deep" / "f.txt"));
  EXPECT_FALSE(readable(outside / "folder" / ".." / "other.txt"));
}

}  // namespace
}  // namespace orvel
