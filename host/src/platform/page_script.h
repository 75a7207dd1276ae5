// A script the host puts into pages before their own scripts run.
#pragma once

#include <string>

namespace orvel {

struct PageScript {
  std::string source;
  // True: only the top-level document of the window gets it; frames inside the page
  // (plug-in apps, previews) never see it. Every script the host itself adds is top-frame
  // only; the field exists so that the choice is explicit at each call site.
  bool top_frame_only = true;
};

}  // namespace orvel
