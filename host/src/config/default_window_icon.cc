#include "config/default_window_icon.h"

#include "config/app_icon.h"

namespace orvel {

// The 16-pixel image of the application icon.
RgbaImage default_window_icon() { return app_icon(16); }

}  // namespace orvel
