// The fs group's page-API script: adds window.__HOST__.fs.
#pragma once

#include <string_view>

namespace orvel {

std::string_view fs_api_script();

}  // namespace orvel
