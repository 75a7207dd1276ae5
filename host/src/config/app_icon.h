// The application icon, drawn at any size: the default window icon (16 pixels) and the icon
// files of the installed program come from this one drawing.
#pragma once

#include "platform/rgba_image.h"

namespace orvel {

// A square image of `size` pixels (at least 1), RGBA.
RgbaImage app_icon(int size);

}  // namespace orvel
