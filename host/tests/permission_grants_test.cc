// The permission set of window `main`, resolved from the program's permission file.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/permission_grants.h"

namespace orvel {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

const PermissionGrants& Grants() {
  static const PermissionGrants* grants = [] {
    Result<PermissionGrants> g = LoadBuiltinPermissionGrants();
    EXPECT_TRUE(g.ok()) << g.error().message;
    return new PermissionGrants(std::move(g.value()));
  }();
  return *grants;
}

bool HasLocalGrant(const std::string& op) {
  auto it = Grants().allowed().find(op);
  if (it == Grants().allowed().end()) return false;
  for (const Grant& g : it->second) {
    if (g.context == PageContext::kLocal) return true;
  }
  return false;
}

TEST(PermissionGrants, Totals) {
  EXPECT_EQ(Grants().allowed().size(), 139u);
  EXPECT_EQ(Grants().grant_count(), 160u);
  EXPECT_EQ(Grants().scopes().size(), 12u);
  EXPECT_TRUE(Grants().denied().empty());
}

TEST(PermissionGrants, EveryGrantIsMadeForWindowMain) {
  for (const auto& [op, grants] : Grants().allowed()) {
    for (const Grant& g : grants) {
      EXPECT_EQ(g.windows, Strings{"main"}) << op;
      EXPECT_TRUE(g.webviews.empty()) << op;
      EXPECT_EQ(g.url.empty(), g.context == PageContext::kLocal) << op;
    }
  }
}

TEST(PermissionGrants, LocalOperationsPerGroup) {
  std::map<std::string, size_t> per_group;
  for (const auto& [op, grants] : Grants().allowed()) {
    if (HasLocalGrant(op)) ++per_group[op.substr(0, op.find('.'))];
  }
  const std::map<std::string, size_t> expected = {
      {"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},
      {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4},
      {"window", 28}, {"dialog", 3},    {"fs", 14},   {"notification", 16},
      {"process", 1}, {"shell", 4},     {"store", 5}, {"updater", 4},
  };
  EXPECT_EQ(per_group, expected);
}

TEST(PermissionGrants, TheTwelveScopes) {
  const json home = {{"path", "$HOME/**"}};
  const json sidecar = {{"name", "binaries/node"}, {"sidecar", true}, {"args", true}};
  const std::map<int, std::pair<json, std::set<std::string>>> expected = {
      {1, {home, {"fs.readDir"}}},
      {2, {home, {"fs.readFile"}}},
      {3, {home, {"fs.writeFile", "fs.open", "fs.write"}}},
      {4, {home, {"fs.stat"}}},
      {5, {home, {"fs.exists"}}},
      {6, {home, {"fs.mkdir"}}},
      {7, {home, {"fs.remove"}}},
      {8, {home, {"fs.watch"}}},
      {9, {home, {"fs.downloadFile"}}},
      {10, {sidecar, {"shell.spawn"}}},
      {11, {sidecar, {"shell.stdinWrite"}}},
      {12, {sidecar, {"shell.kill"}}},
  };
  std::map<int, std::set<std::string>> used_by;
  for (const auto& [op, grants] : Grants().allowed()) {
    for (const Grant& g : grants) {
      if (g.scope) used_by[*g.scope].insert(op);
    }
  }
  for (const auto& [number, want] : expected) {
    const OperationScope& scope = Grants().scopes().at(number);
    EXPECT_EQ(scope.allow, std::vector<json>{want.first}) << number;
    EXPECT_TRUE(scope.deny.empty()) << number;
    EXPECT_EQ(used_by[number], want.second) << number;
  }
}

TEST(PermissionGrants, RemoteGrantsOnlyMessageSaveAndWriting) {
  Strings remote;
  for (const auto& [op, grants] : Grants().allowed()) {
    for (const Grant& g : grants) {
      if (g.context != PageContext::kRemote) continue;
      remote.push_back(op);
      EXPECT_EQ(g.url, "http://localhost:4096/**");
      EXPECT_FALSE(g.scope.has_value()) << op;
    }
  }
  EXPECT_EQ(remote,
            (Strings{"dialog.message", "dialog.save", "fs.open", "fs.write", "fs.writeFile"}));
}

TEST(PermissionGrants, DuplicateGrantsAreKept) {
  const std::map<std::string, size_t> grants_of = {
      {"dialog.save", 3}, {"fs.writeFile", 3},   {"fs.open", 3},
      {"fs.write", 3},    {"dialog.message", 2}, {"event.listen", 2},
      {"path.join", 2},   {"fs.readFile", 1},    {"window.title", 1},
  };
  for (const auto& [op, n] : grants_of) EXPECT_EQ(Grants().allowed().at(op).size(), n) << op;
}

TEST(PermissionGrants, WhatIsNotGranted) {
  const char* refused[] = {
      "process.exit",
      "shell.execute",
      "window.close",
      "window.create",
      "window.destroy",
      "window.show",
      "window.hide",
      "window.maximize",
      "window.minimize",
      "window.center",
      "window.startDragging",
      "webview.createWebview",
      "webview.webviewClose",
      "webview.setWebviewZoom",
      "webview.clearAllBrowsingData",
      "app.appShow",
      "app.setAppTheme",
      "app.defaultWindowIcon",
      "fs.copyFile",
      "fs.rename",
      "fs.create",
      "fs.truncate",
      "fs.readTextFile",
      "fs.readTextFileLines",
      "fs.seek",
      "fs.size",
      "fs.lstat",
      "fs.read",
      "store.keys",
      "store.values",
      "store.entries",
      "store.length",
      "store.has",
      "store.clear",
      "store.reset",
      "store.reload",
      "store.getStore",
      "window-state.restoreState",
      "window-state.saveWindowState",
      "check_word_installed",
  };
  for (const char* op : refused) EXPECT_EQ(Grants().allowed().count(op), 0u) << op;
  // No window setter at all.
  for (const auto& [op, grants] : Grants().allowed()) {
    EXPECT_NE(op.rfind("window.set", 0), 0u) << op;
  }
}

TEST(PermissionGrants, FaultyProgramFilesAreErrors) {
  Result<PermissionCatalogue> catalogue = LoadBuiltinPermissionCatalogue();
  ASSERT_TRUE(catalogue.ok());
  auto file = [](const std::string& block) { return R"({"grants": [)" + block + "]}"; };
  struct Case {
    std::string text;
    const char* message_part;
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {R"({"grants": 1})", "no list of grants"},
      {file(R"({"windows": ["main"], "context": "local", "permissions": []})"),
       "without identifier"},
      {file(R"({"identifier": "g", "windows": [], "context": "local", "permissions": []})"),
       "no window"},
      {file(R"({"identifier": "g", "windows": [""], "context": "local", "permissions": []})"),
       "window pattern \"\" does not parse"},
      {file(
           R"({"identifier": "g", "windows": ["main"], "context": "sideways", "permissions": []})"),
       "neither local nor remote"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "remote", "permissions": []})"),
       "needs URL patterns"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "remote",
                "urls": ["http://*.example.com/**"], "permissions": []})"),
       "URL pattern \"http://*.example.com/**\" does not parse"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "remote",
                "urls": ["localhost:4096"], "permissions": []})"),
       "does not parse"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "local",
                "permissions": ["fs:allow-everything"]})"),
       "permission grant g: unknown permission fs:allow-everything"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "local",
                "permissions": ["fs:deny-default"]})"),
       "fs:deny-default grants no operation"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "local",
                "permissions": [{"identifier": "fs:allow-read-dir", "allow": "$HOME/**"}]})"),
       "scope is not a list"},
      {file(R"({"identifier": "g", "windows": ["main"], "context": "local",
                "permissions": [7]})"),
       "neither a name nor an object"},
  };
  for (const Case& c : cases) {
    Result<PermissionGrants> r = PermissionGrants::Resolve(catalogue.value(), c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace orvel
