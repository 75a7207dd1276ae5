/*
 * Looks a key up through its bucket's displacement; an unknown key also lands on some entry, so
 * the final comparison decides.
 */
#include "runtime/asset_table.h"

namespace orvel {

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (entry_count == 0) return nullptr;
  std::uint64_t h = asset_key_hash(key, seed);
  std::uint32_t d = displacements[asset_bucket(h, bucket_count)];
  const AssetEntry& e = entries[asset_slot(h, d, entry_count)];
  return e.key == key ? &e : nullptr;
}

}  // namespace orvel
