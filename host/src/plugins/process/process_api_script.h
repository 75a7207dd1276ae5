// The process group's page-API script: adds window.__HOST__.process.
#pragma once

#include <string_view>

namespace orvel {

std::string_view process_api_script();

}  // namespace orvel
