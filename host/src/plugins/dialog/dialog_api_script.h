// The dialog group's page-API script: adds window.__HOST__.dialog.
#pragma once

#include <string_view>

namespace orvel {

std::string_view dialog_api_script();

}  // namespace orvel
