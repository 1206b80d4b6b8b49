#pragma once
// An image as 8-bit straight-alpha RGBA: the pixel at column x, row y lies at
// byte 4 * (y * width + x), channels in the order red, green, blue, alpha.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Allocator that leaves new bytes uninitialised: rasters are always filled by
// the code that sizes them, so zeroing them first would only cost a pass.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PixelBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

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
