// The page-API scripts of the built-in context: the core API (window.__HOST__ with core and
// path), then one script per plug-in group in a fixed order: dialog, fs, notification,
// process, shell, store, updater, window state. Each plug-in script adds its namespace only
// when window.__HOST__ exists.
#pragma once

#include <vector>

#include "platform/page_script.h"

namespace orvel {

std::vector<PageScript> page_api_scripts();

}  // namespace orvel
