// The notification service of the desktop session, through libnotify.
#pragma once

#include <memory>
#include <string>

#include "platform/notifier.h"

namespace orvel {

// `app_name`: the sender's name the desktop shows; `desktop_entry`: the application
// identifier (the desktop may use it for the icon and the grouping).
std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name, std::string desktop_entry);

}  // namespace orvel
