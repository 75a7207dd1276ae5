// The "updater" host plug-in: checks the update endpoint, downloads and verifies a package
// with the built-in public key and installs it. Registered by the setup hook once the main
// window exists; its endpoint and key come from the built-in configuration.
//
// Operations:
//   check {} -> null, or {rid, currentVersion, version, date, body, rawJson}
//   downloadAndInstall {rid, onEvent: Channel} -> null once the new program is in place;
//     onEvent hears {event: "Started", data: {contentLength}}, one {event: "Progress",
//     data: {chunkLength}} per received piece, then {event: "Finished"}.
//
// On this system the package is the new program itself: it is held beside the running one
// until its signature has been checked, then renamed over it (platform/program_file.h). The
// signature's trusted comment must name the offered version ("version:0.0.56"), so that a
// validly signed older program cannot be offered under a newer number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/program_file.h"
#include "plugins/updater/release_record.h"
#include "runtime/plugin.h"

namespace orvel {

struct UpdaterSettings {
  // URL templates with {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file.
  std::string pubkey;
};

struct UpdaterServices {
  HttpClient* http = nullptr;
  // The executable an update replaces. Empty: the program cannot update itself.
  std::string program_path;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The kind of package this system installs: the program file itself.
  std::string installer_kind = "bin";
};

class UpdaterPlugin final : public NamedPlugin {
 public:
  explicit UpdaterPlugin(UpdaterServices services = {})
      : NamedPlugin("updater"), services_(std::move(services)) {}

  // Takes the settings from the configuration's "updater" entry; fails when they are
  // missing or malformed. The program kept from before the last update is removed: this
  // start has come up.
  Status initialize(App& app) override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

  const UpdaterSettings& settings() const { return settings_; }

  // The platform keys looked up in a release's `platforms`, in order.
  std::vector<std::string> platform_keys() const;

 private:
  struct Pending {
    ReleaseRecord record;
    ReleaseDownload download;
    bool busy = false;
  };

  void check(CommandRequest& request);
  void download_and_install(CommandRequest& request);

  UpdaterServices services_;
  UpdaterSettings settings_;
  App* app_ = nullptr;
  std::string running_version_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Pending> pending_;  // main thread only
};

}  // namespace orvel
