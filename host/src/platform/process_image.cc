#include "platform/process_image.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvel {

Status restart_program() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return MakeError(std::string("restart: cannot find the program: ") + strerror(errno));
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  char* argv[] = {path.data(), nullptr};
  execv(path.c_str(), argv);
  return MakeError("restart " + path + ": " + strerror(errno));
}

}  // namespace orvel
