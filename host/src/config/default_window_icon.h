// The icon of windows that set none of their own: 16 x 16 pixels, RGBA.
#pragma once

#include "platform/rgba_image.h"

namespace orvel {

RgbaImage default_window_icon();

}  // namespace orvel
