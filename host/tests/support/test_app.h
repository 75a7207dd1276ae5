// An application over the fake web platform with the built-in permission sets, for tests of
// plug-ins: calls arrive through the router exactly as the ipc door hands them over.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_web_platform.h"
#include "runtime/app.h"
#include "runtime/app_builder.h"
#include "runtime/permission_gate.h"

namespace orvel::testing {

struct Answer {
  bool answered = false;
  bool ok = false;
  std::string payload;  // JSON text, raw bytes or the error text
  nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
};

class TestApp {
 public:
  // Builds the application with `plugins` (in this order) and, unless told otherwise, opens
  // window main on the start page. Uses the environment as it is (a TempHome's).
  explicit TestApp(std::vector<std::unique_ptr<Plugin>> plugins, bool open_main = true,
                   std::shared_ptr<FakePlatformRecord> record = nullptr)
      : record_(record ? std::move(record) : std::make_shared<FakePlatformRecord>()) {
    AppBuilder builder(std::make_unique<FakeWebPlatform>(record_));
    for (auto& p : plugins) builder.plugin(std::move(p));
    AppContext ctx;
    ctx.config.identifier = "com.orvel.desktop";
    ctx.config.product_name = "Orvel";
    Result<std::shared_ptr<PermissionGate>> gate =
        PermissionGate::CreateBuiltin(BaseDirectoriesFromEnvironment());
    EXPECT_TRUE(gate.ok());
    if (gate.ok()) ctx.permissions = *gate;
    Result<std::unique_ptr<App>> app = builder.build(std::move(ctx));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().message);
    if (!app.ok()) return;
    app_ = std::move(*app);
    if (open_main) {
      WindowSpec spec;
      spec.label = "main";
      spec.url = "app://localhost/index.html";
      spec.width = 1280;
      spec.height = 800;
      EXPECT_TRUE(app_->create_window(spec).ok());
    }
  }

  App& app() { return *app_; }
  FakePlatformRecord& record() { return *record_; }

  // Calls `name` as the top-level document at `origin` in window main does, and runs the
  // main loop's posted tasks until the call is answered.
  Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
              const std::string& origin = "app://localhost") {
    auto answer = std::make_shared<Answer>();
    CommandRequest r;
    r.name = name;
    r.args = std::move(args);
    r.caller = {"main", origin, origin + "/index.html", /*top_frame=*/true};
    r.responder = CommandResponder(name, [answer](CommandResponder::Outcome o) {
      *answer = {true, o.ok, std::move(o.payload)};
    });
    app_->router().dispatch(std::move(r));
    record_->run_until([&] { return answer->answered; });
    return *answer;
  }

  // The exit of the application: every plug-in's exit hook, in registration order.
  void exit() {
    for (const auto& p : app_->plugins().all()) p->on_exit(*app_);
  }

 private:
  std::shared_ptr<FakePlatformRecord> record_;
  std::unique_ptr<App> app_;
};

}  // namespace orvel::testing
