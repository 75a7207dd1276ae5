// The built-in application context: everything the shell is told about the program at
// start-up. Built once (config/build_app_context) on the start-up thread, moved to the main
// thread and installed by the application build; nothing in it is read from disk.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/semver.h"
#include "platform/page_script.h"
#include "platform/rgba_image.h"
#include "runtime/asset_store.h"
#include "runtime/permission_gate.h"

namespace orvel {

struct AppConfig {
  // Identity.
  std::string product_name;  // also the window title
  std::string version;
  std::string identifier;  // names the per-user data and configuration folders
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
  // Build.
  std::string frontend_dist;
  bool with_global_host_api = false;  // the page-API scripts define window.__HOST__
  // Security and backend.
  std::string backend_root_url;  // an origin, no trailing slash
  std::string content_security_policy;
  // Packaging.
  std::string installer_kind;
  std::vector<std::string> external_bins;  // "binaries/node", beside the program
  std::vector<std::string> resources;
  // Plug-in settings, a JSON object keyed by plug-in name ("updater": endpoints, pubkey).
  nlohmann::json plugin_settings = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // The permission authority: decides every page call the router asks about, and keeps the
  // run-time additions to the file scope.
  std::shared_ptr<PermissionGate> permissions;
  RgbaImage default_window_icon;  // for windows that set no icon of their own
  AssetStore assets;
  // Scripts that define window.__HOST__ (core first, then one per plug-in group), put into
  // every page after the bridge when config.with_global_host_api is on.
  std::vector<PageScript> page_api_scripts;
};

}  // namespace orvel
