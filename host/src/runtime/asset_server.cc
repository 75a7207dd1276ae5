/*
 * Turns a request path into a table key, finds the entry for it or for a fallback page, and
 * decompresses that entry into a new string. The key of the entry found, not the one requested,
 * then decides the content type and whether the policy header is added. A null table, or a miss on
 * the fallbacks too, becomes an error naming the requested key.
 */
#include "runtime/asset_server.h"

#include <brotli/decode.h>

#include "base/url.h"
#include "runtime/content_type.h"

namespace orvel {

AssetServer::AssetServer(const AssetStore& store, std::string content_security_policy,
                         DebugLog& log)
    : store_(store), policy_(std::move(content_security_policy)), log_(log) {}

std::string AssetServer::key_for_path(std::string_view request_path) {
  // Decoding comes before splitting, so an encoded slash separates components too: "/a%2F.//b/"
  // gives "/a/b".
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // The path "/." leaves no components, so "/" is looked up and can still reach the start page
  // through the fallbacks.
  return key.empty() ? "/" : key;
}

const AssetEntry* AssetServer::find_with_fallbacks(const std::string& key) const {
  if (store_.table == nullptr) return nullptr;
  if (const AssetEntry* e = store_.table->find(key)) return e;
  // For "/about" the order is "/about.html", "/about/index.html", "/index.html".
  for (const std::string& fallback :
       {key + ".html", key + "/index.html", std::string("/index.html")}) {
    log_.write("Asset " + key + " not found; fallback to " + fallback);
    if (const AssetEntry* e = store_.table->find(fallback)) return e;
  }
  return nullptr;
}

Result<AssetFile> AssetServer::get_file(std::string_view request_path) const {
  std::string key = key_for_path(request_path);
  const AssetEntry* entry = find_with_fallbacks(key);
  if (entry == nullptr) return MakeError("built-in file " + key + ": not found");

  AssetFile file;
  file.key = std::string(entry->key);
  file.bytes.resize(entry->plain_size);
  std::size_t size = file.bytes.size();
  std::span<const unsigned char> stored = store_.table->stored_bytes(*entry);
  // The size goes in as the buffer's capacity and comes back as the bytes written, so output that
  // is too short is refused as well.
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &size,
                              reinterpret_cast<uint8_t*>(file.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->plain_size) {
    return MakeError("built-in file " + file.key + ": stored bytes do not decompress");
  }
  file.content_type = std::string(content_type_for(file.key, file.bytes));
  if (extension_of(file.key) == "html") {
    file.headers.emplace_back("Content-Security-Policy", policy_);
  }
  return file;
}

}  // namespace orvel
