// The shell group's page-API script: adds window.__HOST__.shell.
#pragma once

#include <string_view>

namespace orvel {

std::string_view shell_api_script();

}  // namespace orvel
