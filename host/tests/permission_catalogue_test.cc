// The permission catalogue of every plug-in group, as the group definitions build it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/permission_catalogue.h"

namespace orvel {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

const PermissionCatalogue& Catalogue() {
  static const PermissionCatalogue* catalogue = [] {
    Result<PermissionCatalogue> c = LoadBuiltinPermissionCatalogue();
    EXPECT_TRUE(c.ok()) << c.error().message;
    return new PermissionCatalogue(std::move(c.value()));
  }();
  return *catalogue;
}

ResolvedPermission Resolved(const std::string& reference) {
  Result<ResolvedPermission> r = Catalogue().Resolve(reference);
  EXPECT_TRUE(r.ok()) << reference << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : ResolvedPermission{};
}

Strings Paths(const std::vector<json>& entries) {
  Strings out;
  for (const json& e : entries) out.push_back(e.at("path").get<std::string>());
  return out;
}

TEST(PermissionCatalogue, HoldsEveryGroupInAscendingOrder) {
  Strings keys;
  for (const auto& [key, group] : Catalogue().groups()) keys.push_back(key);
  EXPECT_EQ(keys,
            (Strings{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                     "core:resources", "core:tray", "core:webview", "core:window", "dialog", "fs",
                     "notification", "process", "shell", "store", "updater", "window-state"}));
}

TEST(PermissionCatalogue, GroupSizes) {
  struct Row {
    const char* key;
    size_t operations, permissions, sets, default_members;
  };
  const Row rows[] = {
      {"core", 0, 0, 0, 9},
      {"core:app", 15, 30, 0, 8},
      {"core:event", 4, 8, 0, 4},
      {"core:image", 5, 10, 0, 5},
      {"core:menu", 22, 44, 0, 22},
      {"core:path", 8, 16, 0, 8},
      {"core:resources", 1, 2, 0, 1},
      {"core:tray", 12, 24, 0, 12},
      {"core:webview", 18, 36, 0, 4},
      {"core:window", 78, 156, 0, 28},
      {"dialog", 3, 10, 0, 3},
      {"fs", 30, 146, 151, 3},
      {"notification", 16, 32, 0, 16},
      {"process", 2, 4, 0, 2},
      {"shell", 5, 10, 0, 1},
      {"store", 14, 28, 0, 14},
      {"updater", 4, 8, 0, 4},
      {"window-state", 3, 6, 0, 3},
  };
  for (const Row& row : rows) {
    const PermissionGroup* g = Catalogue().FindGroup(row.key);
    ASSERT_NE(g, nullptr) << row.key;
    EXPECT_EQ(g->operations.size(), row.operations) << row.key;
    EXPECT_EQ(g->permissions.size(), row.permissions) << row.key;
    EXPECT_EQ(g->sets.size(), row.sets) << row.key;
    EXPECT_EQ(g->default_set.identifier, "default");
    EXPECT_EQ(g->default_set.description, "");
    EXPECT_EQ(g->default_set.members.size(), row.default_members) << row.key;
  }
}

TEST(PermissionCatalogue, FileGroupPermissionsByKind) {
  // 30 allow, 32 deny, 76 scope permissions, and 8 bundles and app-folder permissions.
  size_t allow = 0, deny = 0, scope = 0, other = 0;
  for (const auto& [id, p] : Catalogue().FindGroup("fs")->permissions) {
    if (id.rfind("allow-", 0) == 0) {
      ++allow;
    } else if (id.rfind("deny-", 0) == 0) {
      ++deny;
    } else if (id.rfind("scope", 0) == 0) {
      ++scope;
      EXPECT_TRUE(p.commands_allow.empty() && p.commands_deny.empty()) << id;
      EXPECT_FALSE(p.scope_deny.has_value()) << id;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(allow, 30u);
  EXPECT_EQ(deny, 32u);
  EXPECT_EQ(scope, 76u);
  EXPECT_EQ(other, 8u);
}

TEST(PermissionCatalogue, DefaultSetsKeepTheGroupsOwnOrder) {
  const auto& core = Catalogue().FindGroup("core")->default_set.members;
  EXPECT_EQ(core, (Strings{"core:path:default", "core:event:default", "core:window:default",
                           "core:webview:default", "core:app:default", "core:image:default",
                           "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(Catalogue().FindGroup("core:app")->default_set.members.front(), "allow-version");
  EXPECT_EQ(Catalogue().FindGroup("core:window")->default_set.members.back(),
            "allow-internal-toggle-maximize");
  EXPECT_EQ(Catalogue().FindGroup("dialog")->default_set.members,
            (Strings{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(
      Catalogue().FindGroup("fs")->default_set.members,
      (Strings{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  EXPECT_EQ(Catalogue().FindGroup("shell")->default_set.members, (Strings{"allow-open"}));
  EXPECT_EQ(
      Catalogue().FindGroup("core:image")->default_set.members,
      (Strings{"allow-from-bytes", "allow-from-path", "allow-new", "allow-rgba", "allow-size"}));
}

TEST(PermissionCatalogue, ResolvesNamesIntoOperations) {
  struct Case {
    const char* reference;
    Strings allowed;
    Strings denied;
  };
  const Case cases[] = {
      {"dialog:allow-ask", {"dialog.message"}, {}},
      {"dialog:allow-confirm", {"dialog.message"}, {}},
      {"dialog:deny-ask", {}, {"dialog.message"}},
      {"dialog:deny-confirm", {}, {"dialog.message"}},
      {"fs:read-app-specific-dirs-recursive",
       {"fs.readDir", "fs.readFile", "fs.readTextFile", "fs.readTextFileLines",
        "fs.readTextFileLinesNext", "fs.exists"},
       {}},
      {"fs:create-app-specific-dirs", {"fs.mkdir"}, {}},
      {"fs:deny-default", {}, {}},
      {"fs:deny-webview-data-linux", {}, {}},
      {"fs:scope", {}, {}},
      {"fs:allow-read-text-file-lines", {"fs.readTextFileLines", "fs.readTextFileLinesNext"}, {}},
      {"fs:allow-write-file", {"fs.writeFile", "fs.open", "fs.write"}, {}},
      {"fs:deny-write-file", {}, {"fs.writeFile"}},
      {"fs:default",
       {"fs.mkdir", "fs.readDir", "fs.readFile", "fs.readTextFile", "fs.readTextFileLines",
        "fs.readTextFileLinesNext", "fs.exists"},
       {}},
      {"core:window:allow-internal-toggle-maximize", {"window.internalToggleMaximize"}, {}},
      {"core:menu:allow-set-as-help-menu-for-nsapp", {"menu.setAsHelpMenuForNsapp"}, {}},
      {"core:app:deny-host-version", {}, {"app.hostVersion"}},
      {"shell:default", {"shell.open"}, {}},
      {"process:default", {"process.exit", "process.restart"}, {}},
      {"updater:default",
       {"updater.check", "updater.download", "updater.install", "updater.downloadAndInstall"},
       {}},
      {"window-state:allow-restore-state", {"window-state.restoreState"}, {}},
  };
  for (const Case& c : cases) {
    ResolvedPermission r = Resolved(c.reference);
    EXPECT_EQ(r.allowed, c.allowed) << c.reference;
    EXPECT_EQ(r.denied, c.denied) << c.reference;
    EXPECT_TRUE(r.scope_allow.empty() && r.scope_deny.empty()) << c.reference;
  }
}

TEST(PermissionCatalogue, CoreDefaultIsTheNineCoreDefaults) {
  ResolvedPermission r = Resolved("core:default");
  EXPECT_EQ(r.allowed.size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
  EXPECT_EQ(r.allowed.front(), "path.basename");
  auto has = [&](const char* op) {
    return std::find(r.allowed.begin(), r.allowed.end(), op) != r.allowed.end();
  };
  EXPECT_TRUE(has("window.title"));
  EXPECT_TRUE(has("webview.internalToggleDevtools"));
  EXPECT_FALSE(has("window.setTitle"));
  EXPECT_FALSE(has("window.close"));
  EXPECT_FALSE(has("app.defaultWindowIcon"));
  EXPECT_FALSE(has("webview.createWebview"));
}

TEST(PermissionCatalogue, EveryOperationHasItsAllowAndDenyPair) {
  for (const auto& [key, group] : Catalogue().groups()) {
    for (const std::string& op : group.operations) {
      std::string dashed = op;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      std::string name = OperationName(key, op);
      ResolvedPermission allow = Resolved(key + ":allow-" + dashed);
      EXPECT_EQ(allow.allowed.front(), name) << key << " " << op;
      EXPECT_EQ(Resolved(key + ":deny-" + dashed).denied, Strings{name}) << key << " " << op;
    }
  }
}

TEST(PermissionCatalogue, GeneratesScopePermissionsOfTheFolders) {
  struct Case {
    const char* reference;
    Strings paths;
  };
  const Case cases[] = {
      {"fs:scope-home-recursive", {"$HOME", "$HOME/**"}},
      {"fs:scope-home", {"$HOME", "$HOME/*"}},
      {"fs:scope-home-index", {"$HOME"}},
      {"fs:scope-download", {"$DOWNLOAD", "$DOWNLOAD/*"}},
      {"fs:scope-applocaldata-recursive", {"$APPLOCALDATA", "$APPLOCALDATA/**"}},
      {"fs:scope-temp-index", {"$TEMP"}},
      {"fs:scope-app",
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
        "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
      {"fs:scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"fs:scope-app-recursive",
       {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
        "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
  };
  for (const Case& c : cases) {
    ResolvedPermission r = Resolved(c.reference);
    EXPECT_TRUE(r.allowed.empty()) << c.reference;
    EXPECT_EQ(Paths(r.scope_allow), c.paths) << c.reference;
    for (const json& e : r.scope_allow) EXPECT_EQ(e.size(), 1u) << e.dump();
  }
}

TEST(PermissionCatalogue, NamedSetsPairABundleWithAFolderScope) {
  const PermissionGroup& fs = *Catalogue().FindGroup("fs");
  EXPECT_EQ(fs.sets.at("allow-app-meta").members, (Strings{"read-meta", "scope-app-index"}));
  EXPECT_EQ(fs.sets.at("allow-video-write-recursive").members,
            (Strings{"write-all", "scope-video-recursive"}));
  EXPECT_EQ(fs.sets.at("deny-default").members,
            (Strings{"deny-webview-data-linux", "deny-webview-data-windows"}));
  for (const auto& [id, set] : fs.sets) EXPECT_EQ(set.description, "") << id;

  ResolvedPermission r = Resolved("fs:allow-home-read-recursive");
  EXPECT_EQ(r.allowed.size(), 14u);
  EXPECT_EQ(Paths(r.scope_allow), (Strings{"$HOME", "$HOME/**"}));
  ResolvedPermission w = Resolved("fs:allow-desktop-write");
  EXPECT_EQ(w.allowed.size(), 10u);
  EXPECT_EQ(w.allowed.front(), "fs.mkdir");
  EXPECT_EQ(Paths(w.scope_allow), (Strings{"$DESKTOP", "$DESKTOP/*"}));
}

TEST(PermissionCatalogue, NoShellPermissionCarriesAScope) {
  for (const auto& [id, p] : Catalogue().FindGroup("shell")->permissions) {
    EXPECT_FALSE(p.scope_allow.has_value()) << id;
    EXPECT_FALSE(p.scope_deny.has_value()) << id;
  }
}

TEST(PermissionCatalogue, RefusesUnknownNames) {
  const char* rejected[] = {
      "fs:allow-everything", "nothing:default", "fs", "fs:", ":default", "core:path"};
  for (const char* reference : rejected) {
    EXPECT_FALSE(Catalogue().Resolve(reference).ok()) << reference;
  }
  EXPECT_EQ(Catalogue().Resolve("fs:allow-everything").error().message,
            "unknown permission fs:allow-everything");
}

TEST(PermissionCatalogue, FaultyDefinitionsAreErrorsNamingTheFile) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"operations": [], "default": []})", "missing group key"},
      {R"({"key": "g", "default": []})", "missing operations"},
      {R"({"key": "g", "operations": ["a"]})", "missing default set"},
      {R"({"key": "g", "operations": ["a", 1], "default": []})", "non-string"},
      {R"({"key": "g", "operations": ["a"], "default": ["allow-b"]})",
       "unknown permission g:allow-b"},
      {R"({"key": "g", "operations": ["a"], "default": [], "sets": {"s": ["s"]}})",
       "contains itself"},
      {R"({"key": "g", "operations": ["a"], "default": [], "sets": {"allow-a": []}})",
       "duplicate identifier allow-a"},
      {R"({"key": "g", "operations": ["a"], "default": [], "colour": 1})", "unknown field colour"},
      {R"({"key": "g", "operations": ["a"], "default": [], "permissions": {"p": {"allow": "a"}}})",
       "not a list of strings"},
  };
  for (const Case& c : cases) {
    const EmbeddedPermissionFile files[] = {{"bad.json", c.text}};
    Result<PermissionCatalogue> r = PermissionCatalogue::Parse(files);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }
  const EmbeddedPermissionFile twice[] = {
      {"a.json", R"({"key": "g", "operations": [], "default": []})"},
      {"b.json", R"({"key": "g", "operations": [], "default": []})"}};
  Result<PermissionCatalogue> r = PermissionCatalogue::Parse(twice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "permission file b.json: group g is defined twice");
}

}  // namespace
}  // namespace orvel
