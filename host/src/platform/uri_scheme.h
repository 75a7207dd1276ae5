// Custom URI schemes of the web engine ("app" for the built-in files, "ipc" for page calls):
// the request as the engine hands it over and the response a handler gives back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace orvel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string uri;     // the full request URI, still percent-encoded
  std::string method;  // "GET", "POST", ...
  HeaderList headers;  // as sent by the engine; names in any letter case
  std::string body;    // raw bytes of the request body (empty for GET)
  // The window whose web view made the request, and the URI of the top-level document that
  // view shows at the time of the request. Both come from the engine, never from the page;
  // empty when the engine cannot tell.
  std::string window_label;
  std::string top_level_uri;
  // The page key of that top-level document (WindowSpec::keyed_script): empty when the
  // document has none, and then no request of it can be trusted to come from the window's
  // own page.
  std::string page_key;

  // The first header called `name` (compared without letter case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
  // When set, the body is this open file instead, read as the engine takes it in (and its
  // length announced); `body` is then unused.
  std::shared_ptr<ReadableFile> body_file;
};

// Must be called exactly once, on the main thread, now or later.
using SchemeResponder = std::function<void(SchemeResponse)>;

class UriSchemeHandler {
 public:
  virtual ~UriSchemeHandler() = default;
  // Called on the main thread for every request of the scheme, from any window.
  virtual void handle(SchemeRequest request, SchemeResponder respond) = 0;
};

// How the engine treats a scheme's pages and requests.
struct SchemeOptions {
  bool secure = false;        // a secure context, like https
  bool cors_enabled = false;  // pages of other origins may fetch it with CORS
};

}  // namespace orvel
