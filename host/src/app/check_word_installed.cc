/*
 * Joins each program folder variable to one fixed tail, converts the result to a native path and
 * asks the file system for it; the second path is tested only when the first is absent.
 */
#include "app/check_word_installed.h"

#include "base/utf8.h"

namespace orvel {
namespace {

constexpr char kTail[] = "\\Microsoft Office\\root\\Office16\\WINWORD.EXE";

std::string variable(const Environment& env, const char* name) {
  std::optional<std::string> value = env.get(name);
  // Empty text leaves kTail alone as the path tested.
  if (!value || !is_valid_utf8(*value)) return {};
  return *value;
}

}  // namespace

bool check_word_installed(const Environment& env, const FileSystem& fs) {
  // Both variables are read before either path is tested.
  std::string first = variable(env, "ProgramFiles") + kTail;
  std::string second = variable(env, "ProgramFiles(x86)") + kTail;
  return fs.exists(native_path_from_windows(first)) || fs.exists(native_path_from_windows(second));
}

}  // namespace orvel
