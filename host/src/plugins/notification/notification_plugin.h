// The "notification" host plug-in. Desktop notifications, and the page's replacement of
// window.Notification (its page script).
//
// Operations:
//   notify {options: {title, body}} -> null once the desktop's service has taken it
//   isPermissionGranted {} -> false
//   requestPermission {} -> "denied"
// The page's own notifications go through notify, which needs no permission. The browser
// API of the page (window.Notification) reads "denied" after its start-up check, so that code
// written for a browser page, which sends both, does not show each notification twice.
#pragma once

#include <memory>

#include "platform/notifier.h"
#include "runtime/plugin.h"

namespace orvel {

struct NotificationSettings {};

class NotificationPlugin final : public NamedPlugin {
 public:
  explicit NotificationPlugin(std::unique_ptr<Notifier> notifier,
                              NotificationSettings settings = {})
      : NamedPlugin("notification"),
        notifier_(std::move(notifier)),
        settings_(std::move(settings)) {}
  const NotificationSettings& settings() const { return settings_; }

  Status initialize(App& app) override;
  std::vector<PageScript> page_scripts() const override;
  bool handle_operation(std::string_view operation, CommandRequest& request,
                        const CommandScope& scope) override;

 private:
  std::unique_ptr<Notifier> notifier_;
  NotificationSettings settings_;
  App* app_ = nullptr;
};

// The page script that replaces window.Notification.
std::string_view notification_page_script();

}  // namespace orvel
