// The store group's page-API script: adds window.__HOST__.store (load, and the store object's get,
// set, delete, save).
#pragma once

#include <string_view>

namespace orvel {

std::string_view store_api_script();

}  // namespace orvel
