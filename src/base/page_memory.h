#pragma once
// How the big buffers (rasters) take their memory: mapped in huge pages
// beyond 2 MiB, left uninitialised, and made present ahead of the code that
// fills them rather than page by page as it writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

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
  // Buffers of 2 MiB and more are mapped in whole 2 MiB pages on 2 MiB
  // boundaries and ask for huge pages: a fault per 2 MiB instead of per
  // 4 KiB. The mapping is rounded up to whole huge pages so that the tail is
  // not left to 4 KiB pages.
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  static constexpr std::size_t HUGE_PAGE_THRESHOLD = std::size_t{2} << 20;
  static std::size_t mapped_bytes(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX - 2 * HUGE_PAGE) / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE_THRESHOLD) return std::allocator<T>::allocate(n);
    // One huge page more than needed, then the unaligned ends are given back.
    std::size_t mapped = mapped_bytes(bytes), span = mapped + HUGE_PAGE;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto first = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t start = (first + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
    if (start > first) munmap(raw, start - first);
    if (first + span > start + mapped) munmap(reinterpret_cast<void*>(start + mapped), first + span - start - mapped);
    madvise(reinterpret_cast<void*>(start), mapped, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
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

// A raster's bytes.
using PixelBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Makes the pages holding bytes [begin, end) of data present in one call
// instead of by a fault each on first write: a fault breaks into the decoder
// or resampler writing the rows, and a huge page's fault clears 2 MiB in the
// middle of its work. Only for bytes that are about to be written. A hint: a
// kernel without MADV_POPULATE_WRITE leaves it to the faults.
inline void make_present(std::uint8_t* data, std::size_t begin, std::size_t end) {
  if (end <= begin) return;
  constexpr std::uintptr_t PAGE = 4096;
  // The first and last pages hold bytes of the buffer, so they are mapped.
  std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data + begin) & ~(PAGE - 1);
  std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data + end) + PAGE - 1) & ~(PAGE - 1);
  madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// For a buffer filled in order by code that may stop early, as a decoder
// does on a damaged file: its pages are made present ahead of the writer in
// doubling steps rather than all at once, so that a header promising a large
// image over data that ends early costs at most twice the memory the rows
// reached, plus the first step. Clearing a step's pages pushes the writer's
// own data out of the caches, so the steps are few.
struct PresentAhead {
  static constexpr std::size_t FIRST_STEP = std::size_t{4} << 20;  // two huge pages
  PixelBytes& bytes;
  std::size_t present = 0;  // bytes [0, present) have been made present
  // Call before writing bytes below end.
  void before_writing(std::size_t end) {
    if (end <= present) return;
    std::size_t next = std::min(bytes.size(), std::max(end, present + std::max(FIRST_STEP, present)));
    make_present(bytes.data(), present, next);
    present = next;
  }
};
