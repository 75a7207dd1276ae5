// The "updater" host plug-in: checks the update endpoint, downloads and verifies a package
// with the built-in public key and installs it. Registered by the setup hook once the main
// window exists; its endpoint and key come from the built-in configuration.
#pragma once

#include <string>
#include <vector>

#include "runtime/plugin.h"

namespace orvel {

struct UpdaterSettings {
  // URL templates with {{target}}, {{arch}} and {{current_version}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file.
  std::string pubkey;
};

class UpdaterPlugin final : public NamedPlugin {
 public:
  UpdaterPlugin() : NamedPlugin("updater") {}

  // Takes the settings from the configuration's "updater" entry; fails when they are
  // missing or malformed.
  Status initialize(App& app) override;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
};

}  // namespace orvel
