/*
 * Fills an AppContext in steps: the configuration fields, the package information derived from
 * them, the permission gate, then scripts, icon and assets. The first step that fails ends the
 * build, and the partly filled context is dropped with it. build_app_context takes the same path
 * with the compiled-in configuration.
 */
#include "config/build_app_context.h"

#include "config/default_window_icon.h"
#include "config/page_api_scripts.h"
#include "runtime/permission_gate.h"

namespace orvel {
namespace {

std::vector<std::string> strings(std::span<const std::string_view> list) {
  return {list.begin(), list.end()};
}

}  // namespace

Result<AppContext> build_app_context(AssetStore assets) {
  return build_app_context_from(built_in_config(), std::move(assets));
}

Result<AppContext> build_app_context_from(const BuiltInConfig& in, AssetStore assets) {
  AppContext ctx;

  AppConfig& c = ctx.config;
  c.product_name = std::string(in.product_name);
  c.version = std::string(in.version);
  c.identifier = std::string(in.identifier);
  c.package_name = std::string(in.package_name);
  c.authors = strings(in.authors);
  c.description = std::string(in.description);
  c.content_security_policy = std::string(in.content_security_policy);
  c.backend_root_url = std::string(in.backend_root_url);
  c.frontend_dist = std::string(in.frontend_dist);
  c.with_global_host_api = in.with_global_host_api;
  c.installer_kind = std::string(in.installer_kind);
  c.external_bins = strings(in.external_bins);
  c.resources = strings(in.resources);
  // The last argument turns exceptions off, so malformed text comes back as a discarded value. The
  // check below catches that and also valid JSON of another kind, such as an array.
  c.plugin_settings = nlohmann::json::parse(in.plugin_settings_json, nullptr, false);
  if (c.plugin_settings.is_discarded() || !c.plugin_settings.is_object()) {
    return MakeError("the built-in plug-in settings are not a JSON object");
  }

  Result<SemVer> version = parse_semver(in.version);
  if (!version.ok()) return MakeError("the built-in version: " + version.error().message);
  // Reads the fields of c, so it has to come after they are set, and after the check that version
  // holds a value.
  ctx.package = PackageInfo{c.product_name, *version, c.authors, c.description, c.package_name};

  Result<std::shared_ptr<PermissionGate>> gate =
      PermissionGate::CreateBuiltin(BaseDirectoriesFromEnvironment());
  if (!gate.ok()) return MakeError("the built-in permission sets: " + gate.error().message);
  ctx.permissions = std::move(*gate);
  ctx.page_api_scripts = page_api_scripts();

  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace orvel
