#include "base/scope_glob.h"

#include <algorithm>
#include <cstddef>

namespace orvel {
namespace {

char Fold(char c, CaseRule rule) {
  if (rule == CaseRule::kIgnore && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Matches one part of the text against one part of the pattern, "*" standing for any run of
// characters. Backtracks only to the last "*", which keeps it linear in practice.
bool MatchPart(std::string_view pat, std::string_view text, CaseRule rule) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pat.size() && Fold(pat[p], rule) == Fold(text[t], rule)) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

std::vector<std::string_view> SplitAtSlashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

GlobPattern ParseGlob(std::string_view pattern) {
  GlobPattern parts;
  for (std::string_view part : SplitAtSlashes(pattern)) parts.push_back({std::string(part)});
  return parts;
}

bool SameText(std::string_view a, std::string_view b, CaseRule rule) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i], rule) != Fold(b[i], rule)) return false;
  }
  return true;
}

bool GlobMatch(const GlobPattern& pattern, std::string_view text, CaseRule rule) {
  std::vector<std::string_view> parts = SplitAtSlashes(text);
  const size_t np = pattern.size(), nt = parts.size();
  // reach[j]: the first i pattern parts can match the first j text parts.
  std::vector<char> reach(nt + 1, 0), next(nt + 1, 0);
  reach[0] = 1;
  for (size_t i = 0; i < np; ++i) {
    const GlobPart& part = pattern[i];
    std::fill(next.begin(), next.end(), 0);
    if (!part.literal && part.text == "**") {
      // Any number of text parts: once reachable, every later position is reachable.
      bool seen = false;
      for (size_t j = 0; j <= nt; ++j) {
        seen = seen || reach[j];
        next[j] = seen;
      }
    } else {
      for (size_t j = 0; j < nt; ++j) {
        if (!reach[j]) continue;
        next[j + 1] = part.literal ? SameText(part.text, parts[j], rule)
                                   : MatchPart(part.text, parts[j], rule);
      }
    }
    reach.swap(next);
  }
  return reach[nt];
}

bool GlobMatch(std::string_view pattern, std::string_view text, CaseRule rule) {
  return GlobMatch(ParseGlob(pattern), text, rule);
}

}  // namespace orvel
