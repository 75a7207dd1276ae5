// An uncompressed image, 4 bytes a pixel (R, G, B, A), row by row from the top.
#pragma once

#include <cstdint>
#include <vector>

namespace orvel {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

}  // namespace orvel
