// The "shell" host plug-in. Opens links with the system's default handler (shell_open.cc)
// and runs the sidecar programs installed beside the program.
//
// open {path} -> null once the default handler has been started; only addresses that match
// `open_pattern` are opened (web pages, mail and phone links), every other is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/url_opener.h"
#include "plugins/shell/shell_sidecar.h"
#include "runtime/plugin.h"

namespace orvel {

struct ShellSettings {
  // Folder of the sidecar programs, relative to the program's own folder.
  std::string sidecar_dir = "binaries";
  // The addresses shell.open opens (ECMAScript syntax, matched against the whole address).
  std::string open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
};

class ShellPlugin final : public NamedPlugin {
 public:
  explicit ShellPlugin(std::unique_ptr<UrlOpener> opener, ShellSettings settings = {},
                       SidecarServices sidecar = {})
      : NamedPlugin("shell"),
        opener_(std::move(opener)),
        settings_(std::move(settings)),
        sidecar_(std::move(sidecar)) {}
  const ShellSettings& settings() const { return settings_; }

  // Hands `url` to the desktop's default handler when it is one the plug-in opens
  // (`open_pattern`); the error says why not. What shell.open does for the page, and what the
  // main window does with a web address it does not show itself.
  Status open_address(const std::string& url);

  Status initialize(App& app) override;
  std::vector<PageScript> page_scripts() const override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;
  // Ends every child process the page started.
  void on_exit(App& app) override;
  // Only window main may start children: its document going away ends them, so that a
  // reload or a crashed page leaves no child behind that no one reads or can stop.
  void on_document_ended(App& app, WebWindow& window) override;

 private:
  // shell.open (shell_open.cc).
  void open(CommandRequest& request);

  std::unique_ptr<UrlOpener> opener_;
  ShellSettings settings_;
  ShellSidecar sidecar_;
};

// The link-opening page script: a click on a link with target "_blank" to a web page, a mail
// or a phone address goes to the desktop's default handler instead of the view.
std::string_view link_opening_script();

}  // namespace orvel
