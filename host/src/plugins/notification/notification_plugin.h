// The "notification" host plug-in. Desktop notifications.
#pragma once

#include "runtime/plugin.h"

namespace orvel {

struct NotificationSettings {};

class NotificationPlugin final : public NamedPlugin {
 public:
  explicit NotificationPlugin(NotificationSettings settings = {})
      : NamedPlugin("notification"), settings_(std::move(settings)) {}
  const NotificationSettings& settings() const { return settings_; }

 private:
  NotificationSettings settings_;
};

}  // namespace orvel
