/*
 * Takes a page's argument through a fixed chain: refuse empty text and NUL, decode a file URL,
 * require a leading slash, then walk the parts from the root and put each symbolic link's target
 * in its place. The walk keeps two lists, the parts still to visit and the parts already resolved;
 * a target goes back to the front of the first, so links inside it are resolved too.
 * NormalizePathLexically stands apart from this chain and works on the text alone.
 */
#include "base/scope_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "base/scope_glob.h"

namespace orvel {
namespace {

// The system's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         SameText(text.substr(0, prefix.size()), prefix, CaseRule::kIgnore);
}

// An empty list stands for the root, so a path whose parts were all popped by ".." still comes out
// absolute.
std::string JoinParts(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// Pushes the parts of `path` onto the front of `queue`, keeping their order.
void PushFront(std::deque<std::string>& queue, std::string_view path) {
  // Walking backwards keeps the order: for "a/./b", b is pushed first and a lands in front of it.
  // Empty parts and "." are dropped here, but ".." stays, because its meaning depends on the links
  // resolved before it.
  std::vector<std::string_view> parts = SplitAtSlashes(path);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() && *it != ".") queue.emplace_front(*it);
  }
}

}  // namespace

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> FileUrlToPath(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return MakeError(std::string(url) + ": " + std::string(why));
  };
  if (!StartsWithNoCase(url, "file://")) return bad("not a file URL");
  std::string_view rest = url.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("file URL without a path");
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !SameText(host, "localhost", CaseRule::kIgnore)) {
    return bad("file URL of another host");
  }
  std::string_view encoded = rest.substr(slash);
  if (encoded.find_first_of("?#") != std::string_view::npos) {
    return bad("file URL with a query or fragment");
  }
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must lie inside the text: a trailing "%4" is an error, while "%41" gives 4 * 16
    // + 1 = 65, the letter A.
    int hi = i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
    int lo = i + 2 < encoded.size() ? HexValue(encoded[i + 2]) : -1;
    if (hi < 0 || lo < 0) return bad("bad percent escape in file URL");
    char c = static_cast<char>(hi * 16 + lo);
    // A NUL written as "%00" passes the caller's check of the raw argument, and a C string call
    // would end the path there.
    if (c == '\0') return bad("NUL character in file URL");
    path += c;
    i += 2;
  }
  return path;
}

std::string NormalizePathLexically(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view part : SplitAtSlashes(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The part before ".." goes even if it is a link on disk: "/a/link/../b" gives "/a/b", where
      // ResolvePathLinks steps up from the link's target.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return JoinParts(parts);
}

Result<std::string> ResolvePathLinks(std::string_view path) {
  std::deque<std::string> pending;
  PushFront(pending, path);
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    std::string current = JoinParts(done);
    struct stat st;
    // A part that cannot be inspected (missing, or in a folder we may not search) is kept as
    // written: the operation will fail on it the same way.
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) {
      return MakeError(std::string(path) + ": too many levels of symbolic links");
    }
    // The extra byte makes truncation visible: a target that grew since lstat fills the buffer and
    // is refused below. A reported size of 0 gets room for 256 bytes.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return MakeError(current + ": unreadable symbolic link");
    }
    target.resize(static_cast<size_t>(n));
    // The link's name gives way to its target. A relative target continues from the folder holding
    // the link: with /a/l pointing to "../b", done shrinks from [a, l] to [a], and the result is
    // /b. An absolute target starts again at the root.
    done.pop_back();
    if (IsAbsolutePath(target)) done.clear();
    PushFront(pending, target);
  }
  return JoinParts(done);
}

Result<std::string> CanonicalArgumentPath(std::string_view argument) {
  if (argument.empty()) return MakeError("empty path");
  if (argument.find('\0') != std::string_view::npos) {
    return MakeError("path with a NUL character");
  }
  std::string path(argument);
  if (StartsWithNoCase(argument, "file:")) {
    Result<std::string> converted = FileUrlToPath(argument);
    if (!converted.ok()) return converted.error();
    path = std::move(converted.value());
  }
  if (!IsAbsolutePath(path)) return MakeError(std::string(argument) + ": not an absolute path");
  return ResolvePathLinks(path);
}

}  // namespace orvel
