// The little URL handling the host needs: splitting an absolute URL into its parts, the
// origin of a page, and percent-decoding of paths. Not a general URL parser: it accepts the
// "scheme://authority/path?query#fragment" form the web engine hands us.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct UrlParts {
  std::string scheme;  // lower case, without ":"
  std::string host;    // lower case; brackets kept for IPv6 literals
  std::string port;    // digits, or empty when the URL gives none
  std::string path;    // still percent-encoded; "/" when the URL has none
  std::string query;   // without "?", still encoded
};

// Splits "scheme://[user@]host[:port][/path][?query][#fragment]". Returns nothing for text
// that is not of that form (no scheme, no "//", empty host, non-digit port).
std::optional<UrlParts> split_url(std::string_view url);

// The serialised origin ("scheme://host[:port]") of an absolute URL, the way the engine
// writes it in an Origin header: default ports (80 for http, 443 for https) are dropped.
// Nothing for URLs without an authority.
std::optional<std::string> origin_of(std::string_view url);

// Decodes %XX escapes. A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace orvel
