#include "config/default_window_icon.h"

#include <cmath>

namespace orvel {

// Drawn rather than stored: a rounded square in the product colour with a white ring, the
// letter O. Pixel centres are sampled once, so the edges are hard, which is what a 16-pixel
// icon looks best with.
RgbaImage default_window_icon() {
  constexpr int kSize = 16;
  RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  const double c = kSize / 2.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // Distance outside the inner square of the rounded rectangle (corner radius 3.5).
      double dx = std::max(0.0, std::abs(px - c) - (c - 3.5));
      double dy = std::max(0.0, std::abs(py - c) - (c - 3.5));
      if (std::hypot(dx, dy) > 3.5) continue;
      double r = std::hypot(px - c, py - c);
      bool ring = r >= 3.0 && r <= 5.2;
      std::uint8_t* p = &image.pixels[(y * kSize + x) * 4];
      p[0] = ring ? 255 : 0x3b;
      p[1] = ring ? 255 : 0x5b;
      p[2] = ring ? 255 : 0xdb;
      p[3] = 255;
    }
  }
  return image;
}

}  // namespace orvel
