// Paths that a page passes to a file operation, made ready for a scope check.
//
// A page's path is taken literally: no "$HOME" or "~" is expanded, and a relative path is an
// error rather than something resolved against the host's working folder. The path that is
// checked must also be the path that is used, so every file operation works on the canonical
// path these functions return, never on the page's text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel {

// Whether `path` is absolute on this system (it begins with "/").
bool IsAbsolutePath(std::string_view path);

// Turns a "file:" URL without a host (or with host "localhost") into its absolute path,
// percent escapes decoded. Errors name the URL.
Result<std::string> FileUrlToPath(std::string_view url);

// Removes ".", empty parts and trailing slashes and applies "..", without touching the disk.
// "/a/b/../c/./" gives "/a/c"; ".." at the root stays at the root. Precondition: absolute.
std::string NormalizePathLexically(std::string_view path);

// Resolves every symbolic link on `path`, part by part from the root, as the system would when
// opening it; parts that do not exist are kept as written (a file about to be created). The
// result is absolute, normalised and free of links up to its first missing part. Errors: a loop
// of links. Precondition: absolute.
Result<std::string> ResolvePathLinks(std::string_view path);

// The page's path argument (an absolute path or a file URL) as the canonical absolute path
// that both the scope check and the operation use. Errors name the argument: a relative path
// (including one that begins with "$HOME"), an empty one, one holding a NUL character, a file
// URL with a host, a query or a bad escape, or a loop of links.
Result<std::string> CanonicalArgumentPath(std::string_view argument);

}  // namespace orvel
