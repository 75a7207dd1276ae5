// The desktop's notification service.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace orvel {

struct DesktopNotification {
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `n`. The service is asked off the main thread, one notification after another;
  // `done` runs on that worker with the outcome (the service's error when it refused or is
  // not there).
  virtual void show(DesktopNotification n, std::function<void(Status)> done) = 0;
};

}  // namespace orvel
