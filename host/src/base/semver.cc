/*
 * Reads a version by cutting it from the right: build metadata, then pre-release, then the three
 * numbers, so that each cut leaves simpler text for the next. parse_number serves both directions:
 * it validates the three numbers, and later tells compare_semver whether a pre-release identifier
 * counts as numeric. Parsing is all or nothing, and a failed step gives the same error whichever
 * step it was.
 */
#include "base/semver.h"

#include <charconv>

namespace orvel {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers, each non-empty.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_ident_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&] { return MakeError("invalid semantic version \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  SemVer v;
  // The plus is handled before the dash because build metadata may contain "-": "1.0.0+a-b" has no
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail();
    rest = rest.substr(0, plus);
  }
  // The first dash counts, since identifiers may hold more of them: "1.0.0-x-y" has the
  // pre-release "x-y".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return fail();
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return fail();
  std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  if (!parse_number(rest.substr(0, d1), v.major) ||
      !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch)) {
    return fail();
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // When at least one side is a release, comparing the two flags decides: 1.0.0 against 1.0.0-rc
  // is true against false and gives 1, and two releases give 0.
  if (a.pre.empty() || b.pre.empty()) return three_way(a.pre.empty(), b.pre.empty());
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    std::size_t dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    std::uint64_t nx = 0, ny = 0;
    bool numeric_x = parse_number(ix, nx), numeric_y = parse_number(iy, ny);
    int c = 0;
    if (numeric_x && numeric_y) {
      c = three_way(nx, ny);
    } else if (numeric_x != numeric_y) {
      c = numeric_x ? -1 : 1;
    } else {
      c = three_way(ix.compare(iy), 0);
    }
    if (c != 0) return c;
    bool more_x = dx != std::string_view::npos, more_y = dy != std::string_view::npos;
    // Everything up to here was equal, so the side with identifiers left sorts later: "alpha"
    // against "alpha.1" gives -1.
    if (!more_x || !more_y) return three_way(more_x, more_y);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

}  // namespace orvel
