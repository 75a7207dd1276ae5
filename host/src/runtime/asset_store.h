// What the shell serves under the page origin: the table of built-in files and the
// content-security-policy hashes that would be added per page. Both hash tables are empty:
// the policy goes out unchanged (a hash would switch off 'unsafe-inline' in the engine and
// stop the inline scripts of the start page).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/asset_table.h"

namespace orvel {

struct AssetStore {
  const AssetTable* table = nullptr;
  std::vector<std::string> global_policy_hashes;
  std::map<std::string, std::vector<std::string>> page_policy_hashes;
};

}  // namespace orvel
