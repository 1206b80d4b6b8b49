#pragma once
// An image as 8-bit straight-alpha RGBA: the pixel at column x, row y lies at
// byte 4 * (y * width + x), channels in the order red, green, blue, alpha.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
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
  // Rasters of 2 MiB and more are mapped in whole 2 MiB pages on 2 MiB
  // boundaries and ask for huge pages: a 12 MP raster then takes 24 page
  // faults instead of 12,000, a tenth of a whole compose. The mapping is
  // rounded up to whole huge pages so that the tail, up to 2 MiB, is not left
  // to 4 KiB pages (500 faults on any size of raster).
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  static constexpr std::size_t HUGE_PAGE_THRESHOLD = std::size_t{2} << 20;
  static std::size_t mapped_bytes(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
  // Every byte sized here is written soon after, so the pages are made
  // present at once, in one call, rather than by a fault each on first write:
  // a fault breaks into the decoder or resampler that writes the rows, and a
  // huge page's fault clears 2 MiB in the middle of its work (12 MP compose
  // 4-5 % faster). From 16 pages on, the one call costs less than the faults.
  static constexpr std::size_t POPULATE_THRESHOLD = std::size_t{64} << 10;
  static void populate(void* p, std::size_t bytes) {
    auto first = (reinterpret_cast<std::uintptr_t>(p) + 4095) & ~std::uintptr_t{4095};
    auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~std::uintptr_t{4095};
    // Also a hint: a kernel without MADV_POPULATE_WRITE leaves it to faults.
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX - 2 * HUGE_PAGE) / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_THRESHOLD) {
      T* p = std::allocator<T>::allocate(n);
      if (bytes >= POPULATE_THRESHOLD) populate(p, bytes);
      return p;
    }
    // One huge page more than needed, then the unaligned ends are given back.
    std::size_t mapped = mapped_bytes(bytes), span = mapped + HUGE_PAGE;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto first = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t start = (first + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
    if (start > first) munmap(raw, start - first);
    if (first + span > start + mapped) munmap(reinterpret_cast<void*>(start + mapped), first + span - start - mapped);
    madvise(reinterpret_cast<void*>(start), mapped, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
    populate(reinterpret_cast<void*>(start), bytes);
    return reinterpret_cast<T*>(start);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < HUGE_PAGE_THRESHOLD) return std::allocator<T>::deallocate(p, n);
    munmap(p, mapped_bytes(n * sizeof(T)));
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
