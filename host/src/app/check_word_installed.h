// Whether the word processor's program file exists at its installation path under the
// Program Files folders, so that the add-in pairing can warn before it writes its manifest.
#pragma once

#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"

namespace orvel {

inline constexpr char kCheckWordInstalled[] = "check_word_installed";

// Tests ProgramFiles, then ProgramFiles(x86), each followed by
// "\Microsoft Office\root\Office16\WINWORD.EXE". An unset variable, or one whose value is
// not valid Unicode, counts as empty; anything whose metadata can be read counts as present.
bool check_word_installed(const Environment& env, const FileSystem& fs);

}  // namespace orvel
