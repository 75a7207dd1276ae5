/*
 * Splits a URL by cutting pieces off in a fixed order, and builds a page's origin from the result.
 * split_url lower-cases the scheme and host, so origin_of can compare and join them directly. Path
 * and query stay encoded through the split, which keeps an escaped separator from being taken for
 * a real one; percent_decode is a separate step for the caller.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace orvel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the unsigned char range, and a plain char may be negative for bytes
  // above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 &&
               (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The fragment is cut first because it may contain "?" and "/", then the query because it may
  // contain "/". Only after that does the first slash mark the end of the authority.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // User information is dropped. The last "@" counts, so "a@b@host" gives "host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::size_t port_colon = std::string_view::npos;
  // An IPv6 literal has colons of its own, so its port is looked for only behind the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) host = authority.substr(0, port_colon);
  }
  if (host.empty()) return std::nullopt;
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return std::nullopt;
    }
    parts.port = std::string(port);
  }
  parts.host = lower(host);
  return parts;
}

std::optional<std::string> origin_of(std::string_view url) {
  std::optional<UrlParts> p = split_url(url);
  if (!p) return std::nullopt;
  std::string origin = p->scheme + "://" + p->host;
  // A port is dropped only under its own scheme: https with port 443 loses it, https with port 80
  // keeps ":80".
  bool default_port =
      (p->scheme == "http" && p->port == "80") || (p->scheme == "https" && p->port == "443");
  if (!p->port.empty() && !default_port) origin += ":" + p->port;
  return origin;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own step passes the third character. Decoded output is not scanned again, so
        // "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace orvel
