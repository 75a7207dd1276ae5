// Replacing a file's content so that a failure at any point leaves either the old file whole
// or the new one complete, never a mixture: the bytes go into a temporary file in the same
// folder, which is flushed to the disk and then renamed over the old file in one step.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/host_files.h"

namespace orvel {

// Writes `data` as the whole content of `path` (absolute, resolved; its folder must exist).
// A replaced file keeps its permission bits. On failure the temporary file is removed and the
// error names the step that failed.
Status WriteFileAtomically(HostFiles& files, const std::string& path, std::string_view data);

// The prefix of the temporary files: hidden, so that folder listings and the page's sync
// leave them alone while they exist.
std::string TemporaryFilePrefix(std::string_view file_name);

}  // namespace orvel
