// Replacing a file so that a failure at any point, a crash included, leaves either the old
// content or the new one, never a mix: the new content goes to a temporary file in the same
// folder, is synced, then renamed over the old one, and the folder is synced.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace orvel {

// Writes `data` as the new content of `path` (its folder must exist). On failure the
// temporary file is removed and `path` is as it was. `mode`: permission bits of the new file.
Status write_file_atomically(const FileSystem& fs, const std::string& path, std::string_view data,
                             unsigned mode = 0600);

// The same without the folder's sync, for a caller that writes several files and syncs each
// of their folders once afterwards (and reports none of them written before): the new file is
// whole on the device before it takes the name, so a crash leaves either content, but the
// new name itself may not survive one until the folder has been synced.
Status replace_file_unsynced_folder(const FileSystem& fs, const std::string& path,
                                    std::string_view data, unsigned mode);

}  // namespace orvel
