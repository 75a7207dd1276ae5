// The window-state plug-in: the geometry saved at exit and restored at the next start,
// clamped onto the monitors there are.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/gtk/posix_file_system.h"
#include "plugins/window_state/window_state_plugin.h"
#include "support/test_app.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakePlatformRecord;
using testing::FakeWebWindow;
using testing::TestApp;

// Pins the placement rule by itself, with no app or file: the window goes to the monitor it
// overlaps most, shrinks to that monitor if it is larger, and is then shifted just far enough to
// lie inside it.
TEST(ClampToMonitors, KeepsWindowsOnAMonitor) {
  const std::vector<ScreenRect> one = {{0, 0, 1920, 1080}};
  // A second monitor to the right of the first, a little lower and smaller.
  const std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {1920, 100, 1280, 1024}};
  struct Case {
    const char* name;
    ScreenRect window;
    std::vector<ScreenRect> monitors;
    ScreenRect expected;
  };
  // The results can be worked out by hand. Off the right edge, x becomes 1920 - 1280 = 640. Over
  // the second monitor's bottom, y becomes 100 + 1024 - 700 = 424, because that monitor starts at
  // y = 100. The two straddling windows show how the monitor is chosen: from x = 1500, 420 pixels
  // lie on the first and 580 on the second, so x moves up to 1920; from x = 1200 it is 720 against
  // 280, so x moves back to 1920 - 1000 = 920.
  const std::vector<Case> cases = {
      {"inside stays", {100, 50, 1280, 800}, one, {100, 50, 1280, 800}},
      {"off the right edge", {1500, 50, 1280, 800}, one, {640, 50, 1280, 800}},
      {"above and left of the screen", {-300, -200, 1280, 800}, one, {0, 0, 1280, 800}},
      {"far away on a monitor that is gone", {5000, 3000, 1280, 800}, one, {640, 280, 1280, 800}},
      {"larger than the monitor", {10, 10, 2560, 1440}, one, {0, 0, 1920, 1080}},
      {"mostly on the second monitor", {2000, 200, 1000, 700}, two, {2000, 200, 1000, 700}},
      {"over the second monitor's bottom", {2200, 900, 1000, 700}, two, {2200, 424, 1000, 700}},
      {"overlapping both, more on the second", {1500, 100, 1000, 700}, two, {1920, 100, 1000, 700}},
      {"overlapping both, more on the first", {1200, 100, 1000, 700}, two, {920, 100, 1000, 700}},
      {"no monitors: unchanged", {-50, -50, 100, 100}, {}, {-50, -50, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_to_monitors(c.window, c.monitors), c.expected);
  }
}

// Runs the plug-in inside a test app over a temporary home. The home lasts for the whole test, so
// a second start() reads what the first app's exit() wrote; tests that loop over cases have to
// clear it themselves.
class WindowStateTest : public ::testing::Test {
 protected:
  // Pass a record to set the monitors before the app runs and to inspect the created windows
  // afterwards. The main window is not opened here, so the test decides when open() sends the spec
  // through the plug-in.
  std::unique_ptr<TestApp> start(std::shared_ptr<FakePlatformRecord> record = nullptr,
                                 WindowStateSettings settings = {}) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<WindowStatePlugin>(files, settings));
    return std::make_unique<TestApp>(std::move(plugins), /*open_main=*/false, record);
  }
  // The spec before the plug-in changes it: 1280 x 800, centered, without a position. Expectations
  // of 1280, or of no x, mean that nothing was restored.
  static WindowSpec main_spec() {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/index.html";
    spec.width = 1280;
    spec.height = 800;
    spec.centered = true;
    return spec;
  }
  // Returns the fake type so that a test can assign `current`, the geometry that is saved when the
  // window closes or the app exits.
  FakeWebWindow* open(TestApp& app) {
    Result<WebWindow*> w = app.app().create_window(main_spec());
    EXPECT_TRUE(w.ok());
    return static_cast<FakeWebWindow*>(*w);
  }
  fs::path file() const {
    return fs::path(home.Path("config")) / "com.orvel.desktop" / ".window-state.json";
  }
  // The folder is created first because an ofstream does not create missing parents. The temporary
  // stream closes at the end of the statement, so the content is on disk before an app starts.
  void write_state(const json& j) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << j.dump();
  }

  testing::TempHome home;
  PosixFileSystem files;
};

TEST_F(WindowStateTest, AFirstStartKeepsTheSpecAndTheExitWritesTheState) {
  auto app = start();
  FakeWebWindow* w = open(*app);
  const WindowSpec& created = app->record().windows.back();
  EXPECT_TRUE(created.centered);
  EXPECT_FALSE(created.x.has_value());
  EXPECT_EQ(created.width, 1280);

  // After the four geometry numbers the flags are maximized, fullscreen, visible, decorated. The
  // size differs from the spec's, so the saved file must come from the live window.
  w->current = {200, 100, 1400, 900, false, false, true, true};
  app->exit();
  json saved = json::parse(std::ifstream(file()));
  // Compares the whole document, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(saved, (json{{"main",
                          {{"x", 200},
                           {"y", 100},
                           {"width", 1400},
                           {"height", 900},
                           {"maximized", false},
                           {"visible", true},
                           {"decorated", true},
                           {"fullscreen", false}}}}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// With nothing saved, width and height are limited separately to the first monitor listed: 1280 x
// 800 becomes 900 x 600 on the first case's primary, even though the second monitor would hold it,
// and 1024 x 800 when only the width is too large. The window stays centered rather than getting a
// position. The cases share one home and depend on no state file being there.
TEST_F(WindowStateTest, AFirstStartOnASmallScreenFitsThePrimaryMonitor) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> monitors;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"smaller primary work area", {{0, 0, 900, 600}, {900, 0, 2560, 1440}}, 900, 600},
      {"only narrower", {{0, 0, 1024, 900}}, 1024, 800},
      {"large enough", {{0, 0, 1920, 1080}}, 1280, 800},
      {"no monitors known", {}, 1280, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<FakePlatformRecord>();
    record->monitors = c.monitors;
    auto app = start(record);
    open(*app);
    const WindowSpec& created = app->record().windows.back();
    EXPECT_EQ(created.width, c.width);
    EXPECT_EQ(created.height, c.height);
    EXPECT_TRUE(created.centered);
  }
}

TEST_F(WindowStateTest, TheNextStartRestoresIt) {
  struct Case {
    const char* name;
    WindowState at_exit;
    std::vector<ScreenRect> monitors_next;
    ScreenRect expected;
    bool maximized, fullscreen, decorated;
  };
  // For the monitor that is gone, the position is pulled back to 1920 - 1200 = 720 and 1080 - 800
  // = 280. On the smaller screen, 1900 x 1000 shrinks to 1366 x 768 at the origin.
  const std::vector<Case> cases = {
      {"moved and resized",
       {200, 100, 1400, 900, false, false, true, true},
       {{0, 0, 1920, 1080}},
       {200, 100, 1400, 900},
       false,
       false,
       true},
      // Maximized: the normal geometry comes back under the maximized state.
      {"maximized",
       {50, 60, 1000, 700, true, false, true, true},
       {{0, 0, 1920, 1080}},
       {50, 60, 1000, 700},
       true,
       false,
       true},
      {"full screen without frame",
       {0, 0, 1280, 800, false, true, true, false},
       {{0, 0, 1920, 1080}},
       {0, 0, 1280, 800},
       false,
       true,
       false},
      // Saved on a second monitor that is unplugged by the next start.
      {"on a monitor that is gone",
       {2500, 300, 1200, 800, false, false, true, true},
       {{0, 0, 1920, 1080}},
       {720, 280, 1200, 800},
       false,
       false,
       true},
      {"on a smaller screen",
       {0, 0, 1900, 1000, false, false, true, true},
       {{0, 0, 1366, 768}},
       {0, 0, 1366, 768},
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's state, so the first app opens with the plain spec.
    fs::remove_all(file().parent_path());
    {
      auto first = start();
      open(*first)->current = c.at_exit;
      first->exit();
    }
    // The monitors must be in the record before the window is created, since the saved geometry is
    // clamped to them at that point.
    auto record = std::make_shared<FakePlatformRecord>();
    record->monitors = c.monitors_next;
    auto next = start(record);
    open(*next);
    const WindowSpec& spec = record->windows.back();
    // Stops the test here, because the next line dereferences both optionals.
    ASSERT_TRUE(spec.x && spec.y);
    EXPECT_EQ((ScreenRect{*spec.x, *spec.y, spec.width, spec.height}), c.expected);
    // The spec asked for centering; a restored position has to switch that off.
    EXPECT_FALSE(spec.centered);
    EXPECT_EQ(spec.maximized, c.maximized);
    EXPECT_EQ(spec.fullscreen, c.fullscreen);
    EXPECT_EQ(spec.decorations, c.decorated);
    EXPECT_TRUE(spec.visible);
  }
}

// By the time exit() runs the window is gone, so its geometry must have been captured at closing.
// Width 1000 and x 10 are not in the spec and can only come from `current`.
TEST_F(WindowStateTest, AClosedWindowIsSavedAsItWasWhenItClosed) {
  auto record = std::make_shared<FakePlatformRecord>();
  auto app = start(record);
  open(*app)->current = {10, 20, 1000, 650, false, false, true, true};
  // The last window closes (the end of the event loop); the exit hooks run after.
  static_cast<testing::FakeWebPlatform&>(app->app().platform()).close_window("main");
  app->exit();
  json saved = json::parse(std::ifstream(file()));
  EXPECT_EQ(saved["main"]["width"], 1000);
  EXPECT_EQ(saved["main"]["x"], 10);
}

TEST_F(WindowStateTest, DamagedOrPartialFilesAreIgnoredWhereTheyAreWrong) {
  struct Case {
    const char* name;
    std::string content;
    bool placed;
    int width;
  };
  // Fields are judged one by one. A negative width falls back to 1280 while x and y still place
  // the window. A position needs both coordinates: with x given as a string, the valid y alone
  // does not place it.
  const std::vector<Case> cases = {
      {"not JSON", "{\"main\": {", false, 1280},
      {"not an object", "[1,2]", false, 1280},
      {"entry of another kind", R"({"main": "big"})", false, 1280},
      {"sizes of the wrong type", R"({"main": {"x": "1", "y": 2, "width": 1.5, "height": 700}})",
       false, 1280},
      {"negative size", R"({"main": {"x": 1, "y": 2, "width": -5, "height": 700}})", true, 1280},
      {"only a size: centred", R"({"main": {"width": 1000, "height": 600}})", true, 1000},
      {"another window only", R"({"other": {"x": 1, "y": 2, "width": 1000, "height": 600}})", false,
       1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << c.content;
    auto record = std::make_shared<FakePlatformRecord>();
    auto app = start(record);
    open(*app);
    const WindowSpec& spec = record->windows.back();
    EXPECT_EQ(spec.x.has_value(), c.placed);
    EXPECT_EQ(spec.width, c.width);
    EXPECT_TRUE(spec.visible);
    EXPECT_TRUE(spec.decorations);
    // Extra checks are chosen by the case's name, so renaming the case would silently skip them.
    // Without a saved position the plug-in works out the centre itself: x = 460 and y = 240 for
    // 1000 x 600 on 1920 x 1080.
    if (std::string(c.name) == "only a size: centred") {
      EXPECT_EQ(*spec.x, (1920 - 1000) / 2);
      EXPECT_EQ(*spec.y, (1080 - 600) / 2);
    }
    // Whatever was read, the exit writes a good file (other windows' entries kept).
    app->exit();
    json saved = json::parse(std::ifstream(file()));
    // Indexing a missing key yields null, so this also fails if the entry was not written.
    EXPECT_TRUE(saved["main"].is_object());
    if (std::string(c.name) == "another window only") {
      EXPECT_TRUE(saved["other"].is_object());
    }
  }
}

TEST_F(WindowStateTest, ExcludedWindowsAndPartsThatAreNotRestored) {
  write_state(
      {{"main", {{"x", 5}, {"y", 6}, {"width", 1000}, {"height", 700}, {"maximized", true}}}});
  // Turning a part off ignores its saved value while the rest is still restored: the width is
  // 1000, but x is the centred 460 instead of 5, and the saved maximized flag has no effect.
  WindowStateSettings no_position;
  no_position.position = false;
  no_position.maximized = false;
  auto record = std::make_shared<FakePlatformRecord>();
  auto app = start(record, no_position);
  open(*app);
  const WindowSpec& spec = record->windows.back();
  EXPECT_EQ(spec.width, 1000);
  EXPECT_EQ(*spec.x, (1920 - 1000) / 2);
  EXPECT_FALSE(spec.maximized);

  // Exclusion works in both directions: the window opens without a position, and the exit leaves
  // the existing entry at 1000 instead of writing 901 or dropping it.
  WindowStateSettings excluded;
  excluded.excluded_windows = {"main"};
  auto record2 = std::make_shared<FakePlatformRecord>();
  auto app2 = start(record2, excluded);
  open(*app2)->current = {1, 1, 901, 601, false, false, true, true};
  app2->exit();
  EXPECT_FALSE(record2->windows.back().x.has_value());
  EXPECT_EQ(json::parse(std::ifstream(file()))["main"]["width"], 1000);
}

}  // namespace

// Lets gtest print readable rectangles when a comparison fails. It finds this by
// argument-dependent lookup in the type's namespace, so the function must stay outside the unnamed
// one.
void PrintTo(const ScreenRect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

}  // namespace orvel
