// Channels from the host to the page: every message reaches the calling page's callback in
// the order sent, from any thread, and nothing reaches a page of another origin.

#include <gtest/gtest.h>

#include <thread>

#include "runtime/app.h"
#include "runtime/app_builder.h"
#include "support/fake_web_platform.h"
#include "temp_home.h"

namespace orvel {
namespace {

using testing::FakePlatformRecord;
using testing::FakeWebPlatform;
using testing::FakeWebWindow;

// `window` is a borrowed pointer: it comes from `create_window` on `app`, so it is used only while
// the `Page` holding that app is alive. `record` is shared with the fake platform, which lets a
// test run posted work and still look at the window afterwards.
struct Page {
  std::unique_ptr<App> app;
  std::shared_ptr<FakePlatformRecord> record;
  FakeWebWindow* window = nullptr;
};

// Uses EXPECT and not ASSERT because a failing ASSERT returns without a value, which a function
// returning `Page` cannot do.
Page open_page() {
  Page p;
  p.record = std::make_shared<FakePlatformRecord>();
  AppBuilder builder(std::make_unique<FakeWebPlatform>(p.record));
  AppContext ctx;
  Result<std::unique_ptr<App>> app = builder.build(std::move(ctx));
  EXPECT_TRUE(app.ok());
  p.app = std::move(*app);
  WindowSpec spec;
  spec.label = "main";
  spec.url = "app://localhost/index.html";
  Result<WebWindow*> w = p.app->create_window(spec);
  EXPECT_TRUE(w.ok());
  // The cast is unchecked. It relies on the builder having been given a `FakeWebPlatform`, so the
  // window must come from that platform.
  p.window = static_cast<FakeWebWindow*>(*w);
  return p;
}

// The caller carries the label and address of the window that `open_page` creates, so a channel
// made from this request belongs to that window. Change one and the other must follow.
CommandRequest request_with(nlohmann::json args) {
  CommandRequest r;
  r.name = "updater.downloadAndInstall";
  r.args = std::move(args);
  r.caller = {"main", "app://localhost", "app://localhost/index.html", true};
  return r;
}

TEST(Channel, MessagesReachTheCallbackInOrder) {
  testing::TempHome home;
  Page p = open_page();
  Result<Channel> channel =
      p.app->channel(request_with({{"onEvent", "__CHANNEL__:77"}}), "onEvent");
  ASSERT_TRUE(channel.ok()) << channel.error().message;

  // Four threads at once: the indexes still follow the order of delivery.
  std::vector<std::thread> threads;
  // 4 threads with 25 messages each give 100 packets; the end packet makes 101.
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The references
    // stay valid since the threads are joined in this scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) channel->send({{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  // Closing comes after the joins, so the end packet takes the last index, 100. The send after it
  // must add no script.
  channel->close();
  channel->send("after the end");
  p.record->run_posted();

  ASSERT_EQ(p.window->scripts_run.size(), 101u);
  const std::string prefix = "window.__HOST_INTERNALS__.runCallback(77, ";
  // Starting at -1 makes 0 the first number expected from each thread.
  std::vector<int> last(4, -1);
  for (std::size_t i = 0; i < p.window->scripts_run.size(); ++i) {
    const std::string& s = p.window->scripts_run[i];
    ASSERT_EQ(s.rfind(prefix, 0), 0u) << s;
    // Cuts off the prefix and the closing two characters `);`, which leaves the packet's JSON
    // alone.
    nlohmann::json packet =
        nlohmann::json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 2));
    EXPECT_EQ(packet["index"], i);
    if (i == 100) {
      EXPECT_EQ(packet["end"], true);
      continue;
    }
    // The threads may interleave freely, so order is checked per thread. If `last[2]` is 6, the
    // next packet from thread 2 must carry 7, whatever the others delivered in between; a gap, a
    // repeat or a swap fails.
    int t = packet["message"]["t"], n = packet["message"]["i"];
    EXPECT_EQ(n, last[t] + 1) << "thread " << t << " out of order";
    last[t] = n;
  }
}

TEST(Channel, MessagesSentTogetherRunInOneScriptWithTheirOwnIndexes) {
  testing::TempHome home;
  Page p = open_page();
  Result<Channel> channel = p.app->channel(request_with({{"onEvent", "__CHANNEL__:8"}}), "onEvent");
  ASSERT_TRUE(channel.ok());
  channel->send("alone");
  channel->send_all({"a", "b\u2028</script>\xff", "c"});
  // An empty batch must neither run a script nor use up an index, or the end packet below would
  // not have index 4.
  channel->send_all({});
  channel->close();
  channel->send_all({"after the end"});
  p.record->run_posted();

  ASSERT_EQ(p.window->scripts_run.size(), 3u);  // one, the three together, the end
  const std::string& together = p.window->scripts_run[1];
  EXPECT_EQ(together.find('\xff'), std::string::npos);
  EXPECT_EQ(together.find("\u2028"), std::string::npos);
  std::vector<nlohmann::json> values = testing::CallbackValues(p.window->scripts_run, 8);
  // One message alone, three together and the end: 1 + 3 + 1 = 5 values from 3 scripts, with
  // indexes 0 to 4.
  ASSERT_EQ(values.size(), 5u);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i]["index"], i);
  EXPECT_EQ(values[0]["message"], "alone");
  // The line separator and the tag come back unchanged after parsing; only the invalid byte is
  // lost, replaced by U+FFFD.
  EXPECT_EQ(values[2]["message"], "b\u2028</script>\ufffd");
  EXPECT_EQ(values[3]["message"], "c");
  EXPECT_EQ(values[4]["end"], true);
}

TEST(Channel, NothingReachesAPageOfAnotherOrigin) {
  testing::TempHome home;
  Page p = open_page();
  Result<Channel> channel = p.app->channel(request_with({{"onEvent", "__CHANNEL__:5"}}), "onEvent");
  ASSERT_TRUE(channel.ok());
  channel->send("first");
  // Delivers the first message while the window still shows the built-in page; the address is
  // changed only afterwards.
  p.record->run_posted();
  // The window now shows a page of another origin: the same callback id there gets nothing.
  p.window->uri = "http://localhost:4096/app.html";
  channel->send("secret");
  p.record->run_posted();
  // Back on the built-in pages (a reload): delivered again, the page ignores unknown ids.
  p.window->uri = "app://localhost/index.html";
  channel->send("third");
  p.record->run_posted();
  // Two scripts, not three: the message sent under the other origin is dropped for good, not kept
  // until the page returns.
  ASSERT_EQ(p.window->scripts_run.size(), 2u);
  EXPECT_NE(p.window->scripts_run[0].find("\"first\""), std::string::npos);
  EXPECT_NE(p.window->scripts_run[1].find("\"third\""), std::string::npos);
}

TEST(Channel, MessageTextCannotBreakOutOfTheScript) {
  // Line separators and invalid UTF-8 are written as escapes: the script stays one call.
  std::string s = PageCallbacks::script(9, std::string("a\u2028b</script>\xff\"); alert(1); (\""));
  EXPECT_EQ(s.find('\xff'), std::string::npos);
  EXPECT_EQ(s.find("\u2028"), std::string::npos);
  EXPECT_EQ(s.rfind("window.__HOST_INTERNALS__.runCallback(9, \"", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 3), "\");");
  // With the one-digit id 9, index 40 is the space before the opening quote, which the parser
  // skips. Taking `size - 42` characters from there drops the final `);`. An unescaped quote in
  // the text would end the string early and make the parse fail.
  nlohmann::json back = nlohmann::json::parse(s.substr(40, s.size() - 42));
  EXPECT_EQ(back.get<std::string>().substr(0, 1), "a");
}

TEST(Channel, ArgumentsThatAreNoChannel) {
  testing::TempHome home;
  Page p = open_page();
  // The cases are no string at all, digits without the prefix, the prefix without digits, zero,
  // trailing text, a negative number, and a number too large for 32 bits.
  for (nlohmann::json bad : {nlohmann::json(nullptr), nlohmann::json(12), nlohmann::json("12"),
                             nlohmann::json("__CHANNEL__:"), nlohmann::json("__CHANNEL__:0"),
                             nlohmann::json("__CHANNEL__:12x"), nlohmann::json("__CHANNEL__:-1"),
                             nlohmann::json("__CHANNEL__:99999999999")}) {
    SCOPED_TRACE(bad.dump());
    Result<Channel> c = p.app->channel(request_with({{"onEvent", bad}}), "onEvent");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message,
              "Command updater.downloadAndInstall: argument onEvent is not a channel");
  }
  // An argument that is absent altogether is refused too.
  EXPECT_FALSE(p.app->channel(request_with(nlohmann::json::object()), "onEvent").ok());
}

}  // namespace
}  // namespace orvel
