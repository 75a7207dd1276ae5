/*
 * Works out the host's folders from environment variables, the user database and the link
 * /proc/self/exe. The home folder is settled first because the data and config defaults are built
 * on it; when it is unknown, those two stay empty unless their own variables hold absolute paths.
 */
#include "platform/host_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvel {
namespace {

bool absolute(const char* p) { return p != nullptr && p[0] == '/'; }

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (absolute(home)) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      absolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

std::string xdg(const char* variable, const std::string& home, const char* fallback) {
  const char* value = std::getenv(variable);
  if (absolute(value)) return value;
  // With home /home/a and XDG_DATA_HOME set to the relative "share", the value is ignored and the
  // result is /home/a/.local/share.
  return home.empty() ? std::string() : home + fallback;
}

std::string program_folder() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For /orvel the slash is at 0, and cutting there would give an empty string, which means
  // unknown.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HostDirectories host_directories_from_environment() {
  HostDirectories d;
  d.home = home_folder();
  d.data = xdg("XDG_DATA_HOME", d.home, "/.local/share");
  d.config = xdg("XDG_CONFIG_HOME", d.home, "/.config");
  d.resource = program_folder();
  return d;
}

}  // namespace orvel
