/*
 * Tests each helper program for execute permission in the given folder and stops at the first that
 * fails, so the error names one path even when both are absent.
 */
#include "platform/gtk/engine_check.h"

#include <unistd.h>

namespace orvel {

Status check_engine_installed(const std::string& exec_dir) {
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::string path = exec_dir + "/" + helper;
    if (::access(path.c_str(), X_OK) != 0) {
      return MakeError("The WebKitGTK 4.1 web engine was not found (" + path +
                       " is missing); it may be installed only in part. Install it with the "
                       "system's package manager (Debian: apt install libwebkit2gtk-4.1-0).");
    }
  }
  return {};
}

}  // namespace orvel
