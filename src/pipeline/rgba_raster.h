#pragma once
// An image as 8-bit straight-alpha RGBA: the pixel at column x, row y lies at
// byte 4 * (y * width + x), channels in the order red, green, blue, alpha.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

// Allocator that leaves new bytes uninitialised: rasters are always filled by
// the code that sizes them, so zeroing them first would only cost a pass.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  // Rasters of 2 MiB and more sit on 2 MiB boundaries and ask for huge pages:
  // a 12 MP raster then takes 24 page faults instead of 12,000, which is a
  // tenth of a whole compose.
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  static constexpr std::size_t HUGE_PAGE_THRESHOLD = std::size_t{2} << 20;
  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_THRESHOLD) return std::allocator<T>::allocate(n);
    void* p = nullptr;
    if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < HUGE_PAGE_THRESHOLD) return std::allocator<T>::deallocate(p, n);
    std::free(p);
  }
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
