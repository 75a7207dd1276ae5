// The notification group's page-API script: adds window.__HOST__.notification.
#pragma once

#include <string_view>

namespace orvel {

std::string_view notification_api_script();

}  // namespace orvel
