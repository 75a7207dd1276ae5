// Glob patterns of the permission scopes: file paths, page URLs and window labels.
//
// A pattern is split at "/" into parts. A part that is exactly "**" matches any number of parts
// of the text, none included, so "/home/a/**" matches "/home/a" itself and everything below it.
// In any other part "*" matches a run of characters that never crosses a "/". Every other
// character matches itself; there are no other wildcards. A part may be marked literal, for
// text that was substituted into a pattern (a home folder whose name holds a "*" must not turn
// into a wildcard).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel {

enum class CaseRule { kRespect, kIgnore };

// The letter-case rule of the file system this host is built for: names differ by case on
// Linux ("/home/ALICE" is another folder than "/home/alice"); Windows ignores case.
#if defined(_WIN32)
inline constexpr CaseRule kFileSystemCase = CaseRule::kIgnore;
#else
inline constexpr CaseRule kFileSystemCase = CaseRule::kRespect;
#endif

struct GlobPart {
  std::string text;
  bool literal = false;
};

using GlobPattern = std::vector<GlobPart>;

// Splits `pattern` at "/" into glob parts (none literal).
GlobPattern ParseGlob(std::string_view pattern);

// Splits `text` at "/"; an absolute path yields an empty first part, as its pattern does.
std::vector<std::string_view> SplitAtSlashes(std::string_view text);

// Whether `text` matches `pattern` as a whole, comparing letters under `rule`.
bool GlobMatch(const GlobPattern& pattern, std::string_view text, CaseRule rule);
bool GlobMatch(std::string_view pattern, std::string_view text, CaseRule rule);

// Whether `a` and `b` are the same text under `rule` (ASCII letters only fold under kIgnore).
bool SameText(std::string_view a, std::string_view b, CaseRule rule);

}  // namespace orvel
