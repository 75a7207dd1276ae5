// Opening an address (a web page, a mail or phone link) with the desktop's default handler.
#pragma once

#include <string>

#include "base/result.h"

namespace orvel {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the default handler without waiting for it. The error says why the
  // handler could not be started.
  virtual Status open(const std::string& url) = 0;
};

}  // namespace orvel
