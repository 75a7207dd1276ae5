// Build-time generator of a built-in file table. Reads every file below the given folders,
// compresses each with Brotli and writes a C++ source that defines the table (see
// runtime/asset_table.h) with a minimal perfect hash over the keys.
//
// Usage: gen_asset_table --out FILE.cc --function NAME [--cache DIR] ROOT[=PREFIX]...
// A file ROOT/a/b.js gets the key PREFIX/a/b.js (PREFIX is empty by default, so "/a/b.js").
// The generated source defines `const orvel::AssetTable& orvel::NAME()`.
// Compression at the highest quality is slow (seconds for the icon font), so it runs on all
// cores, and with --cache the compressed form of each content is kept for the next run.

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asset_table.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string stored;
  std::size_t plain_size = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gen_asset_table: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& plain, const std::string& what) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("Brotli compression failed for " + what);
  }
  out.resize(size);
  return out;
}

struct Source {
  std::string key;
  fs::path path;
};

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Compressed bytes of `plain`, from the cache when an earlier run already made them. The
// cache name is the content's hash and size; files are written under a temporary name and
// renamed, so a cache file is never half-written.
std::string compress_cached(const std::string& plain, const fs::path& cache,
                            const std::string& what) {
  if (cache.empty()) return compress(plain, what);
  fs::path file =
      cache / (hex64(orvel::asset_key_hash(plain, 0)) + "-" + std::to_string(plain.size()) + ".br");
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return read_file(file);
  std::string stored = compress(plain, what);
  fs::path tmp = file;
  tmp += ".tmp" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  {
    std::ofstream out(tmp, std::ios::binary);
    out << stored;
  }
  fs::rename(tmp, file, ec);
  return stored;
}

std::vector<File> collect(const std::vector<std::pair<fs::path, std::string>>& roots,
                          const fs::path& cache) {
  std::vector<Source> sources;
  std::map<std::string, bool> seen;
  for (const auto& [root, prefix] : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) die("not a folder: " + root.string());
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) die("cannot list " + root.string() + ": " + ec.message());
      if (!it->is_regular_file()) continue;
      std::string key = prefix + "/" + fs::relative(it->path(), root).generic_string();
      if (seen[key]) die("two files for the key " + key);
      seen[key] = true;
      sources.push_back({key, it->path()});
    }
  }
  std::sort(sources.begin(), sources.end(),
            [](const Source& a, const Source& b) { return a.key < b.key; });
  if (!cache.empty()) fs::create_directories(cache);

  std::vector<File> files(sources.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < sources.size();) {
      std::string plain = read_file(sources[i].path);
      files[i] = File{sources[i].key, compress_cached(plain, cache, sources[i].path.string()),
                      plain.size()};
    }
  };
  std::vector<std::thread> pool;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return files;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<int> slot_of;  // slot index for each file
};

// Hash and displace: keys go to buckets by their hash; the buckets, largest first, each look
// for a displacement that puts all their keys into free slots.
bool try_build(const std::vector<File>& files, std::uint64_t seed, PerfectHash& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 4) / 5);
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::uint32_t>> members(buckets);
  for (std::uint32_t i = 0; i < n; ++i) {
    hashes[i] = orvel::asset_key_hash(files[i].key, seed);
    members[orvel::asset_bucket(hashes[i], buckets)].push_back(i);
  }
  std::vector<std::uint32_t> order(buckets);
  for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return members[a].size() > members[b].size();
  });
  std::vector<bool> used(n, false);
  out.seed = seed;
  out.displacements.assign(buckets, 0);
  out.slot_of.assign(n, -1);
  for (std::uint32_t b : order) {
    if (members[b].empty()) break;
    bool placed = false;
    for (std::uint32_t d = 0; d < 100000 && !placed; ++d) {
      std::vector<std::uint32_t> slots;
      bool ok = true;
      for (std::uint32_t i : members[b]) {
        std::uint32_t s = orvel::asset_slot(hashes[i], d, n);
        if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < slots.size(); ++k) {
        used[slots[k]] = true;
        out.slot_of[members[b][k]] = static_cast<int>(slots[k]);
      }
      out.displacements[b] = d;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  std::string function;
  fs::path cache;
  std::vector<std::pair<fs::path, std::string>> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "--function" && i + 1 < argc) {
      function = argv[++i];
    } else if (a == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else {
      std::size_t eq = a.find('=');
      roots.emplace_back(a.substr(0, eq), eq == std::string::npos ? "" : a.substr(eq + 1));
    }
  }
  if (out_path.empty() || function.empty() || roots.empty()) {
    die("usage: gen_asset_table --out FILE.cc --function NAME [--cache DIR] ROOT[=PREFIX]...");
  }

  std::vector<File> files = collect(roots, cache);
  PerfectHash ph;
  bool built = false;
  for (std::uint64_t seed = 0x6f7276656cULL; seed < 0x6f7276656cULL + 1000 && !built; ++seed) {
    built = try_build(files, seed, ph);
  }
  if (!built) die("no perfect hash found");

  std::vector<const File*> by_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[ph.slot_of[i]] = &files[i];

  std::ostringstream o;
  o << "// Generated by host/tools/gen_asset_table. Do not edit.\n"
    << "#include \"runtime/asset_table.h\"\n\nnamespace {\n\n"
    << "alignas(16) const unsigned char kBlob[] = {\n";
  std::size_t offset = 0;
  std::vector<std::size_t> offsets;
  std::size_t column = 0;
  for (const File* f : by_slot) {
    offsets.push_back(offset);
    for (unsigned char c : f->stored) {
      o << static_cast<unsigned>(c) << ',';
      if (++column == 40) {
        o << '\n';
        column = 0;
      }
    }
    offset += f->stored.size();
  }
  if (offset == 0) o << "0";
  o << "};\n\nconstexpr orvel::AssetEntry kEntries[] = {\n";
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    o << "    {" << c_string(by_slot[s]->key) << ", " << offsets[s] << "u, "
      << by_slot[s]->stored.size() << "u, " << by_slot[s]->plain_size << "u},\n";
  }
  if (by_slot.empty()) o << "    {\"\", 0u, 0u, 0u},\n";
  o << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
  for (std::uint32_t d : ph.displacements) o << d << "u,";
  o << "};\n\n}  // namespace\n\nnamespace orvel {\n\n"
    << "const AssetTable& " << function << "() {\n"
    << "  static constexpr AssetTable table{kEntries, " << files.size() << "u, kDisplacements, "
    << ph.displacements.size() << "u, " << ph.seed << "ull, kBlob};\n"
    << "  return table;\n}\n\n}  // namespace orvel\n";

  std::string text = o.str();
  std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + tmp);
  }
  fs::rename(tmp, out_path);
  std::size_t plain = 0;
  for (const File& f : files) plain += f.plain_size;
  std::printf("gen_asset_table: %zu files, %zu stored / %zu plain bytes\n", files.size(), offset,
              plain);
  return 0;
}
