/*
 * Turns a row of RGBA pixels and their predictions into packed residuals, in three versions with
 * equal results. Each vector loop takes only whole groups and hands the remainder down: eight
 * pixels at a time, then four, then one. No state outlives a call.
 */
#include "output/webp_residual.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/function_attributes.h"

void webp_residual_row_plain(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count,
                             std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = row + 4 * i;
    const std::uint8_t* q = predicted + 4 * i;
    // Green comes first because red and blue subtract it. The casts wrap mod 256: green 5 against
    // 10 gives 251, and red 20 against 10 then gives 10 - 251 = -241, stored as 15.
    const auto g = static_cast<std::uint8_t>(p[1] - q[1]);
    const auto r = static_cast<std::uint8_t>(p[0] - q[0] - g);
    const auto b = static_cast<std::uint8_t>(p[2] - q[2] - g);
    const auto a = static_cast<std::uint8_t>(p[3] - q[3]);
    out[i] = static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
             static_cast<std::uint32_t>(a) << 24;
  }
}

void webp_residual_row(const std::uint8_t* row, const std::uint8_t* predicted, std::size_t count, std::uint32_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four pixels per step: bytewise difference, then green (byte 1 of each
  // pixel) copied to bytes 0 and 2 and subtracted bytewise.
  const __m128i low_byte = _mm_set1_epi32(0xff);
  for (; i + 4 <= count; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * i));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(predicted + 4 * i));
    const __m128i d = _mm_sub_epi8(p, q);
    // The shift also brings blue and alpha down; the mask clears them, so bytes 1 and 3 of `gg`
    // stay zero and green and alpha pass the last subtraction unchanged.
    const __m128i g = _mm_and_si128(_mm_srli_epi32(d, 8), low_byte);
    const __m128i gg = _mm_or_si128(g, _mm_slli_epi32(g, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(d, gg));
  }
#endif
  // At most three pixels remain after the SSE2 loop; without SSE2, `i` is still 0 and the whole
  // row goes this way.
  webp_residual_row_plain(row + 4 * i, predicted + 4 * i, count - i, out + i);
}

#if defined(__x86_64__)
// The SSE2 loop's steps on eight pixels at a time.
VELVANE_TARGET_AVX2 void webp_residual_row_avx2(const std::uint8_t* row, const std::uint8_t* predicted,
                                                std::size_t count, std::uint32_t* out) {
  std::size_t i = 0;
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  for (; i + 8 <= count; i += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * i));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(predicted + 4 * i));
    const __m256i d = _mm256_sub_epi8(p, q);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(d, 8), low_byte);
    const __m256i gg = _mm256_or_si256(g, _mm256_slli_epi32(g, 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(d, gg));
  }
  // Of 15 pixels, 8 are done above, 4 by the SSE2 loop and 3 singly.
  webp_residual_row(row + 4 * i, predicted + 4 * i, count - i, out + i);
}
#endif
