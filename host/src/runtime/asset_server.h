// Get-file for the page origin: turns a request path into a built-in file, with the
// fallbacks that let every path under the origin land on a page, the content type, and the
// content security policy on pages.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/debug_log.h"
#include "platform/uri_scheme.h"
#include "runtime/asset_store.h"

namespace orvel {

struct AssetFile {
  std::string key;  // the key finally served ("/index.html" after a fallback)
  std::string bytes;
  std::string content_type;
  HeaderList headers;  // Content-Security-Policy for pages, nothing else
};

class AssetServer {
 public:
  // `store` and `log` must outlive the server.
  AssetServer(const AssetStore& store, std::string content_security_policy, DebugLog& log);

  // The file for `request_path` (the URL's path, still percent-encoded). Fails only when
  // not even the start page is in the table, or stored bytes do not decompress.
  Result<AssetFile> get_file(std::string_view request_path) const;

  // The table key for a request path: percent-decoded, one trailing "/" dropped, "/" and
  // "\" both separating components, empty and "." components dropped; "" becomes
  // "/index.html".
  static std::string key_for_path(std::string_view request_path);

 private:
  const AssetEntry* find_with_fallbacks(const std::string& key) const;

  const AssetStore& store_;
  std::string policy_;
  DebugLog& log_;
};

}  // namespace orvel
