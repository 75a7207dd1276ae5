// The table of built-in files: static data generated at build time (host/tools), every file
// Brotli-compressed, found through a minimal perfect hash. A lookup hashes the key once,
// reads one displacement and compares one key: constant time and no allocation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvel {

struct AssetEntry {
  std::string_view key;       // "/index.html": path below the front-end folder, leading "/"
  std::uint32_t offset;       // of the stored bytes in the table's blob
  std::uint32_t stored_size;  // Brotli-compressed size
  std::uint32_t plain_size;   // size after decompression
};

struct AssetTable {
  const AssetEntry* entries;  // in slot order
  std::uint32_t entry_count;
  const std::uint32_t* displacements;  // one per bucket
  std::uint32_t bucket_count;
  std::uint64_t seed;
  const unsigned char* blob;

  // The entry whose key is exactly `key`, or nullptr.
  const AssetEntry* find(std::string_view key) const;
  std::span<const unsigned char> stored_bytes(const AssetEntry& entry) const {
    return {blob + entry.offset, entry.stored_size};
  }
};

// The hash shared by the generator and the lookup: FNV-1a over the key from a seeded basis,
// then a final mix so that the low bits (used for bucket and slot) are well spread.
constexpr std::uint64_t mix_asset_hash(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix_asset_hash(h);
}

constexpr std::uint32_t asset_bucket(std::uint64_t hash, std::uint32_t bucket_count) {
  return static_cast<std::uint32_t>(hash % bucket_count);
}

constexpr std::uint32_t asset_slot(std::uint64_t hash, std::uint32_t displacement,
                                   std::uint32_t entry_count) {
  return static_cast<std::uint32_t>(
      mix_asset_hash(hash + 0x9e3779b97f4a7c15ULL * (std::uint64_t{displacement} + 1)) %
      entry_count);
}

}  // namespace orvel
