#pragma once
// The residuals this encoder's two transforms leave, one row at a time, and
// the searches that split a row of residuals into literals and runs.
//
// A residual is the pixel minus its prediction channel by channel (mod 256),
// with green then subtracted from red and blue (mod 256). Subtracting green
// from the difference equals taking the difference of the green-subtracted
// pixels, so both transforms happen in one step. Residuals are packed as
// R | G << 8 | B << 16 | A << 24.
//
// Each operation has a plain loop, the reference, and a version using SSE2
// where the target has it (every x86-64), which must give the same result.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// out[i] = residual of pixel i of `row` against pixel i of `predicted`
// (both RGBA bytes).
void webp_residual_row(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                       std::uint32_t* out);
void webp_residual_row_plain(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                             std::uint32_t* out);

// The first i in [from, end) with r[i] == r[i - 1], or end. Needs from >= 1
// or r[-1] readable.
inline std::size_t webp_find_repeat_plain(const std::uint32_t* r, std::size_t from, std::size_t end) {
  std::size_t i = from;
  while (i < end && r[i] != r[i - 1]) ++i;
  return i;
}

// The first i in [from, end) with r[i] != value, or end.
inline std::size_t webp_find_change_plain(const std::uint32_t* r, std::size_t from, std::size_t end,
                                          std::uint32_t value) {
  std::size_t i = from;
  while (i < end && r[i] == value) ++i;
  return i;
}

inline std::size_t webp_find_repeat(const std::uint32_t* r, std::size_t from, std::size_t end) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 4 <= end; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i - 1));
    const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)));
    if (equal != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(equal)));
  }
#endif
  return webp_find_repeat_plain(r, i, end);
}

inline std::size_t webp_find_change(const std::uint32_t* r, std::size_t from, std::size_t end,
                                    std::uint32_t value) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (; i + 4 <= end; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const int differ = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, v))) ^ 0xf;
    if (differ != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(differ)));
  }
#endif
  return webp_find_change_plain(r, i, end, value);
}
