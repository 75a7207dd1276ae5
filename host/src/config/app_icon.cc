#include "config/app_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvel {

// A rounded square in the product colour with a white ring, the letter O. The shapes are laid
// out on a 16-unit grid and scaled. At 16 pixels and below each pixel is sampled once, at its
// centre, so the edges are hard, which is what an icon that small looks best with; larger
// sizes take 4 x 4 samples a pixel for smooth edges.
RgbaImage app_icon(int size) {
  size = std::max(size, 1);
  RgbaImage image{size, size,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  const int samples = size > 16 ? 4 : 1;
  const double unit = size / 16.0;
  const double c = size / 2.0;
  const double corner = 3.5 * unit;
  const double ring_inner = 3.0 * unit, ring_outer = 5.2 * unit;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0, white = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          double px = x + (sx + 0.5) / samples, py = y + (sy + 0.5) / samples;
          // Distance outside the inner square of the rounded rectangle.
          double dx = std::max(0.0, std::abs(px - c) - (c - corner));
          double dy = std::max(0.0, std::abs(py - c) - (c - corner));
          if (std::hypot(dx, dy) > corner) continue;
          ++inside;
          double r = std::hypot(px - c, py - c);
          if (r >= ring_inner && r <= ring_outer) ++white;
        }
      }
      if (inside == 0) continue;
      // Colour over the covered samples only: the edge fades out in alpha, not to black.
      auto mix = [&](int base) {
        return static_cast<std::uint8_t>((base * (inside - white) + 255 * white + inside / 2) /
                                         inside);
      };
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = mix(0x3b);
      p[1] = mix(0x5b);
      p[2] = mix(0xdb);
      const int all = samples * samples;
      p[3] = static_cast<std::uint8_t>((255 * inside + all / 2) / all);
    }
  }
  return image;
}

}  // namespace orvel
