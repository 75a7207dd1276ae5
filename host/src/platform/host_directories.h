// The folders the host and its plug-ins work in, as the operating system names them for the
// member running the program. Plug-ins add the application identifier themselves
// ("<data>/com.orvel.desktop").
#pragma once

#include <string>

namespace orvel {

struct HostDirectories {
  std::string home;      // the member's home folder
  std::string data;      // per-user data (XDG data home)
  std::string config;    // per-user configuration (XDG config home)
  std::string resource;  // the folder of the program's own files (where the program lies)
};

// From the environment (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, with the XDG defaults below
// the home folder when unset or not absolute) and the program's own path. A folder that
// cannot be told is empty.
HostDirectories host_directories_from_environment();

}  // namespace orvel
