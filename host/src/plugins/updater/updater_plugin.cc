#include "plugins/updater/updater_plugin.h"

#include "runtime/app.h"

namespace orvel {

Status UpdaterPlugin::initialize(App& app) {
  const nlohmann::json& all = app.context().config.plugin_settings;
  auto it = all.find("updater");
  if (it == all.end() || !it->is_object()) return MakeError("no updater settings");
  auto endpoints = it->find("endpoints");
  auto pubkey = it->find("pubkey");
  if (endpoints == it->end() || !endpoints->is_array() || endpoints->empty() ||
      pubkey == it->end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return MakeError("updater settings need endpoints and a pubkey");
  }
  UpdaterSettings settings;
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return MakeError("updater endpoint is not a string");
    settings.endpoints.push_back(e.get<std::string>());
  }
  settings.pubkey = pubkey->get<std::string>();
  settings_ = std::move(settings);
  return {};
}

}  // namespace orvel
