/*
 * Reads the executable's path from /proc/self/exe once, keeps it for the life of the process, and
 * restarts by replacing the process image with that file.
 */
#include "platform/process_image.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "platform/engine_environment.h"

namespace orvel {

const std::string& program_path() {
  // An empty result is kept too, so a failed first read is not retried.
  static const std::string path = [] {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

Status restart_program() {
  std::string path = program_path();
  if (path.empty()) return MakeError(std::string("restart: cannot find the program"));
  char* argv[] = {path.data(), nullptr};
  // execv hands on the current environment, so this has to run before it.
  clear_engine_environment();
  execv(path.c_str(), argv);
  return MakeError("restart " + path + ": " + strerror(errno));
}

}  // namespace orvel
