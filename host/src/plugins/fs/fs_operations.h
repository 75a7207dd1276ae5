// The file operations of the fs plug-in over the host's files, after the permission check:
// every path here is one the checker has returned. Errors name the operation and the path.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"

namespace orvel {

// The entries of a folder as the page gets them: name, isDirectory, isFile, isSymlink (the
// entry's own kinds), and size and mtime as stat gives them for the entry (absent when it
// cannot be looked at).
Result<nlohmann::json> ReadDirEntries(const FileSystem& files, const std::string& dir);

// A file's information as the page gets it: isFile, isDirectory, isSymlink, size, the times
// (mtime, atime, birthtime: milliseconds since the epoch, or null) and the attributes.
nlohmann::json FileInfoJson(const FileInfo& info);

// Creates `path`; with `recursive`, its missing parents too, and an existing folder is no
// error. Without it the parent must exist and the folder must not.
Status MakeDir(const FileSystem& files, const std::string& path, bool recursive);

// Asked for each entry a recursive remove would delete below the folder it was given, with
// the entry's own path; an error stops the remove.
using EntryCheck = std::function<Status(const std::string& entry)>;

// Removes a file, a link (never its target) or an empty folder; with `recursive`, a folder
// with everything in it (links inside are removed, not followed). A recursive remove first
// lists the whole tree and asks `may_remove` about every entry in it; when one is refused it
// deletes nothing and returns that refusal. It then deletes only the entries it checked, so
// an entry that appears meanwhile makes its folder's removal fail instead of going unchecked.
Status RemovePath(const FileSystem& files, const std::string& path, bool recursive,
                  const EntryCheck& may_remove);

}  // namespace orvel
