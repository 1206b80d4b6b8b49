#pragma once
// An image as 8-bit straight-alpha RGBA: the pixel at column x, row y lies at
// byte 4 * (y * width + x), channels in the order red, green, blue, alpha.

#include <cstddef>
#include <cstdint>

#include "base/page_memory.h"

struct RgbaRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes pixels;  // 4 * width * height bytes
};

// A raster of the given size whose bytes are not yet set.
inline RgbaRaster make_raster(std::uint32_t width, std::uint32_t height) {
  RgbaRaster r;
  r.width = width;
  r.height = height;
  r.pixels.resize(std::size_t{4} * width * height);
  return r;
}
