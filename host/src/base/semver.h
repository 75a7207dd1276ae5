// Semantic versions ("1.2.3", "1.2.3-beta.1+build.5"), as the built-in version and the
// update check use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the leading "-", or empty
  std::string build;  // build metadata without the leading "+", or empty

  std::string to_string() const;
};

// Parses a version of the form MAJOR.MINOR.PATCH[-PRE][+BUILD]. Numbers have no leading
// zeros; identifiers are non-empty runs of [0-9A-Za-z-]. The error names the text.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: negative when `a` sorts before `b`, zero when equal, positive after. A
// pre-release sorts before its release; numeric identifiers compare as numbers and before
// alphanumeric ones; a longer run of equal identifiers sorts after a shorter one. Build
// metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace orvel
