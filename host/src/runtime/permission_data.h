// The permission files built into the program (host/permissions, embedded at build time).
#pragma once

#include <span>
#include <string_view>

namespace orvel {

struct EmbeddedPermissionFile {
  std::string_view name;  // file name, for error messages ("fs.json")
  std::string_view text;  // the JSON text
};

// One definition file per plug-in group, in ascending order of file name.
std::span<const EmbeddedPermissionFile> BuiltinPermissionGroupFiles();

// The program's own permission file: which catalogue entries window `main` is granted.
std::string_view BuiltinProgramPermissionFile();

}  // namespace orvel
