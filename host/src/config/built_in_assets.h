// The table of built-in front-end files, generated at build time from the front-end folder
// (host/tools/gen_asset_table).
#pragma once

#include "runtime/asset_table.h"

namespace orvel {

const AssetTable& built_in_assets();

}  // namespace orvel
