// shell.open: only web, mail and phone addresses reach the desktop's default handler.

#include <gtest/gtest.h>

#include "plugins/shell/shell_plugin.h"
#include "support/test_app.h"
#include "temp_home.h"

namespace orvel {
namespace {

class RecordingOpener final : public UrlOpener {
 public:
  std::vector<std::string>* opened;
  Status fail;
  explicit RecordingOpener(std::vector<std::string>* list) : opened(list) {}
  Status open(const std::string& url) override {
    if (!fail.ok()) return fail;
    opened->push_back(url);
    return {};
  }
};

TEST(ShellOpen, OpensOnlyTheAddressesOfItsRule) {
  testing::TempHome home;
  std::vector<std::string> opened;
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<ShellPlugin>(std::make_unique<RecordingOpener>(&opened)));
  testing::TestApp app(std::move(plugins));

  const std::vector<std::string> accepted = {
      "https://example.org/a?b=c",
      "http://localhost:8080/",
      "mailto:someone@example.org",
      "tel:030123",
      "https://x.y",
  };
  // The rule wants a word character right after the scheme, so an international "tel:+49..."
  // is not opened.
  const std::vector<std::string> refused = {
      "file:///etc/passwd",
      "javascript:alert(1)",
      "ftp://example.org/",
      "https://",
      "https:// spaced",
      "mailto:",
      "tel:",
      "HTTPS://EXAMPLE.ORG/",
      "/usr/bin/xterm",
      "-e foo",
      "data:text/html,x",
      "app://localhost/index.html",
      "http:/example.org",
      "tel:+4930123",
  };
  for (const std::string& url : accepted) {
    SCOPED_TRACE(url);
    testing::Answer a = app.call("shell.open", {{"path", url}});
    EXPECT_TRUE(a.ok) << a.payload;
  }
  EXPECT_EQ(opened, accepted);
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    testing::Answer a = app.call("shell.open", {{"path", url}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "shell.open: the address is not one the program opens: " + url);
  }
  EXPECT_EQ(opened.size(), accepted.size());
  EXPECT_EQ(app.call("shell.open", nlohmann::json::object()).payload,
            "shell.open: path must be a string");
  EXPECT_EQ(app.call("shell.open", {{"path", 1}}).payload, "shell.open: path must be a string");
  // Not for remote pages; and no command runs programs.
  EXPECT_EQ(app.call("shell.open", {{"path", "https://e.org"}}, "http://localhost:4096").payload,
            "Command shell.open not allowed by ACL");
  EXPECT_EQ(app.call("shell.execute", {{"program", "sh"}}).payload,
            "Command shell.execute not allowed by ACL");
}

TEST(ShellOpen, AHandlerThatCannotStartIsAnError) {
  testing::TempHome home;
  std::vector<std::string> opened;
  auto opener = std::make_unique<RecordingOpener>(&opened);
  opener->fail = MakeError("open https://e.org: no default handler");
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<ShellPlugin>(std::move(opener)));
  testing::TestApp app(std::move(plugins));
  EXPECT_EQ(app.call("shell.open", {{"path", "https://e.org"}}).payload,
            "shell.open: open https://e.org: no default handler");
}

}  // namespace
}  // namespace orvel
