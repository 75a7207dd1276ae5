// The dialog plug-in over a scripted stand-in for the desktop's dialogs: what the page gets
// back, and what the member's choice makes reachable for the file operations.

#include <gtest/gtest.h>

#include <deque>

#include "plugins/dialog/dialog_plugin.h"
#include "support/page_call.h"
#include "temp_home.h"

namespace orvel {
namespace {

using json = nlohmann::json;

// Answers each dialog with the next scripted choice (none: cancelled), when the test says.
class ScriptedDialogs final : public NativeDialogs {
 public:
  // The spec is recorded at once but `done` only waits in `pending`, so a test can tell a dialog
  // that was shown from one that was answered.
  void ShowMessage(const MessageDialogSpec& spec, std::function<void()> done) override {
    messages.push_back(spec);
    pending.push_back([done] { done(); });
  }
  void ChooseOpen(const OpenDialogSpec& spec,
                  std::function<void(std::vector<std::string>)> done) override {
    opens.push_back(spec);
    // The choice is taken when the dialog is shown, not when it closes, so scripted choices match
    // the dialogs in the order they were opened.
    std::vector<std::string> paths = Next();
    pending.push_back([done, paths] { done(paths); });
  }
  void ChooseSave(const SaveDialogSpec& spec,
                  std::function<void(std::optional<std::string>)> done) override {
    saves.push_back(spec);
    std::vector<std::string> paths = Next();
    std::optional<std::string> path;
    // A save dialog yields one path at most: the first of the scripted list, or none for an empty
    // list, which means cancelled.
    if (!paths.empty()) path = paths.front();
    pending.push_back([done, path] { done(path); });
  }
  // The member closes the dialogs.
  void CloseAll() {
    // Each callback is moved out and removed before it runs, so one that opens another dialog can
    // add to the queue, and the loop answers that dialog as well.
    while (!pending.empty()) {
      auto f = std::move(pending.front());
      pending.pop_front();
      f();
    }
  }

  // One entry per open or save dialog, used from the front. Message dialogs take none.
  std::deque<std::vector<std::string>> choices;
  std::vector<MessageDialogSpec> messages;
  std::vector<OpenDialogSpec> opens;
  std::vector<SaveDialogSpec> saves;

 private:
  std::vector<std::string> Next() {
    if (choices.empty()) return {};
    std::vector<std::string> c = choices.front();
    choices.pop_front();
    return c;
  }
  std::deque<std::function<void()>> pending;
};

using testing::CallAnswer;

class DialogPluginTest : public ::testing::Test {
 protected:
  DialogPluginTest() {
    gate_ = testing::BuiltinGate(home.home());
    // The plug-in gets the checker of the same gate that `Reachable` asks, so what a choice grants
    // is visible there.
    plugin_ = std::make_unique<DialogPlugin>(DialogServices{&dialogs, &gate_->checker()});
  }

  // Calls `operation`; the member closes the dialog at once.
  CallAnswer Call(const std::string& operation, json args) {
    testing::PageCall call = testing::MakePageCall(*gate_, "dialog." + operation, std::move(args));
    // True means the plug-in knows the operation, not that it succeeded; success or refusal is in
    // the answer.
    EXPECT_TRUE(plugin_->handle_operation(operation, call.request, call.verdict.scope));
    // The scripted dialogs answer only here, so this must come before the answer is read. For a
    // refused call the queue is empty and nothing happens, yet the answer must already be done.
    dialogs.CloseAll();
    EXPECT_TRUE(call.answer->done);
    return *call.answer;
  }

  // Whether fs.<operation> may touch `path` now.
  bool Reachable(const std::string& operation, const std::string& path) {
    return gate_->check(testing::kMainPage, "fs." + operation).scope.check_path(path).ok();
  }

  // Declaration order matters: members are destroyed in reverse, so `plugin_` goes first, while
  // the dialogs and the checker it points to still exist.
  testing::TempHome home;
  ScriptedDialogs dialogs;
  std::shared_ptr<PermissionGate> gate_;
  std::unique_ptr<DialogPlugin> plugin_;
};

TEST_F(DialogPluginTest, APickedFolderAndItsDirectEntriesBecomeReachable) {
  home.MakeFile("elsewhere/sync/top.txt");
  home.MakeFile("elsewhere/sync/sub/deep.txt");
  std::string folder = home.Path("elsewhere/sync");
  // The folder lies beside the home folder, not in it. Checking that it is out of reach first
  // shows that the pick is what opens it.
  EXPECT_FALSE(Reachable("readDir", folder));
  dialogs.choices.push_back({folder});
  CallAnswer a = Call("open", {{"options", {{"directory", true}, {"multiple", false}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(json::parse(a.payload), folder);
  ASSERT_EQ(dialogs.opens.size(), 1u);
  EXPECT_TRUE(dialogs.opens[0].directory);
  EXPECT_TRUE(Reachable("readDir", folder));
  EXPECT_TRUE(Reachable("readFile", folder + "/top.txt"));
  // The grant reaches one level: `top.txt` is a direct entry of the picked folder, `sub/deep.txt`
  // lies one folder deeper.
  EXPECT_FALSE(Reachable("readFile", folder + "/sub/deep.txt"));
}

TEST_F(DialogPluginTest, TheFileChosenToSaveToBecomesWritableAndNothingElse) {
  std::string target = home.Path("elsewhere/report.pdf");
  // The file is never created here: the grant must hold for a path that does not exist yet.
  dialogs.choices.push_back({target});
  CallAnswer a = Call("save", {{"options", {{"defaultPath", "report.pdf"}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(json::parse(a.payload), target);
  // The page's default path is only a suggestion handed to the dialog; the path answered and
  // granted is the one chosen.
  EXPECT_EQ(dialogs.saves[0].default_path, "report.pdf");
  EXPECT_TRUE(Reachable("writeFile", target));
  EXPECT_FALSE(Reachable("writeFile", home.Path("elsewhere/other.pdf")));
}

TEST_F(DialogPluginTest, ACancelledChooserAnswersNullAndAddsNothing) {
  for (const std::string& op : {std::string("open"), std::string("save")}) {
    SCOPED_TRACE(op);
    // No choice is scripted, so both dialogs count as cancelled.
    CallAnswer a = Call(op, {{"options", {{"directory", op == "open"}}}});
    ASSERT_TRUE(a.ok);
    // Cancelling is a success with JSON null, not an error, so the page must test the value.
    EXPECT_EQ(a.payload, "null");
  }
}

TEST_F(DialogPluginTest, SeveralPickedFilesComeAsAList) {
  std::vector<std::string> picked = {home.Path("x/a.txt"), home.Path("x/b.txt")};
  dialogs.choices.push_back(picked);
  CallAnswer a = Call("open", {{"options", {{"multiple", true}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  // With `multiple` set the answer is an array in the order picked, where a single choice is a
  // plain string.
  EXPECT_EQ(json::parse(a.payload), json(picked));
  // Checks the second path, so granting only the first would fail. A neighbour in the same folder
  // stays out of reach.
  EXPECT_TRUE(Reachable("readFile", picked[1]));
  EXPECT_FALSE(Reachable("readFile", home.Path("x/c.txt")));
}

TEST_F(DialogPluginTest, AMessageShowsItsTitleAndKindAndResolvesWhenClosed) {
  CallAnswer a = Call("message", {{"message", "请先安装 Word"},
                                  {"options", {{"title", "提示"}, {"kind", "warning"}}}});
  ASSERT_TRUE(a.ok) << a.payload;
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].message, "请先安装 Word");
  EXPECT_EQ(dialogs.messages[0].title, "提示");
  EXPECT_EQ(dialogs.messages[0].kind, MessageKind::kWarning);
}

TEST_F(DialogPluginTest, RefusesMalformedArgumentsWithoutShowingADialog) {
  struct Case {
    const char* operation;
    json args;
    std::string error;
  };
  // One missing required argument, one string outside the allowed set, and two values of the wrong
  // type. The expected texts are compared whole, so rewording an error breaks this test.
  const std::vector<Case> cases = {
      {"message", json::object(), "dialog.message: argument `message` is missing"},
      {"message",
       {{"message", "x"}, {"options", {{"kind", "shout"}}}},
       "dialog.message: argument `options.kind` must be \"info\", \"warning\" or \"error\""},
      {"open",
       {{"options", {{"directory", "yes"}}}},
       "dialog.open: argument `options.directory` must be true or false"},
      {"save",
       {{"options", {{"defaultPath", 7}}}},
       "dialog.save: argument `options.defaultPath` must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    CallAnswer a = Call(c.operation, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.error);
  }
  // Specs are stored the moment a dialog is shown, so empty lists prove that the arguments were
  // checked before any dialog opened.
  EXPECT_TRUE(dialogs.messages.empty());
  EXPECT_TRUE(dialogs.opens.empty());
  EXPECT_TRUE(dialogs.saves.empty());
}

}  // namespace
}  // namespace orvel
