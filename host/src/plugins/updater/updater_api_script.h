// The updater group's page-API script: adds window.__HOST__.updater.
#pragma once

#include <string_view>

namespace orvel {

std::string_view updater_api_script();

}  // namespace orvel
