#pragma once
// The horizontal pass on 128-bit vectors: one vector holds the four channels
// of one pixel, so each lane follows exactly the plain loop's steps. Included
// by the SSE2 and the AVX2 kernel files; being forced inline and file-local,
// the same loop is compiled once for each of their instruction sets.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "base/function_attributes.h"
#include "pipeline/stages/resample_window.h"

namespace {

VELVANE_FORCE_INLINE __m128 add_product_x4(__m128 sum, const float* value, const float* weight) {
  return _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(value), _mm_set1_ps(*weight)));
}

// clamp_round_to_byte on four lanes, as 32-bit integers: truncation of the
// clamped value, plus one where its (exact) fraction is at least one half.
// The processor's round-to-nearest-even conversion would take 2.5 to 2.
VELVANE_FORCE_INLINE __m128i clamp_round_x4(__m128 v) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  __m128i whole = _mm_cvttps_epi32(v);
  __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  __m128 up = _mm_cmpge_ps(fraction, _mm_set1_ps(0.5f));
  return _mm_sub_epi32(whole, _mm_castps_si128(up));
}

VELVANE_FORCE_INLINE void horizontal_row_x4(const float* row, const WeightWindow* windows, const float* weights,
                                            std::uint32_t target_width, std::uint8_t* out) {
  std::uint32_t i = 0;
  // Four output pixels at a time, so that four independent chains of
  // additions overlap. Each pixel still adds its own window's products in
  // increasing source order: the shared steps stop at the shortest of the
  // four windows and each pixel then finishes its own.
  for (; i + 4 <= target_width; i += 4) {
    const WeightWindow* win = windows + i;
    const float* p0 = row + std::size_t{4} * win[0].first;
    const float* p1 = row + std::size_t{4} * win[1].first;
    const float* p2 = row + std::size_t{4} * win[2].first;
    const float* p3 = row + std::size_t{4} * win[3].first;
    const float* w0 = weights + win[0].weight_start;
    const float* w1 = weights + win[1].weight_start;
    const float* w2 = weights + win[2].weight_start;
    const float* w3 = weights + win[3].weight_start;
    std::uint32_t shared = win[0].count;
    for (int q = 1; q < 4; ++q) shared = win[q].count < shared ? win[q].count : shared;
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::uint32_t k = 0;
    for (; k < shared; ++k) {
      s0 = add_product_x4(s0, p0 + 4 * k, w0 + k);
      s1 = add_product_x4(s1, p1 + 4 * k, w1 + k);
      s2 = add_product_x4(s2, p2 + 4 * k, w2 + k);
      s3 = add_product_x4(s3, p3 + 4 * k, w3 + k);
    }
    for (std::uint32_t j = k; j < win[0].count; ++j) s0 = add_product_x4(s0, p0 + 4 * j, w0 + j);
    for (std::uint32_t j = k; j < win[1].count; ++j) s1 = add_product_x4(s1, p1 + 4 * j, w1 + j);
    for (std::uint32_t j = k; j < win[2].count; ++j) s2 = add_product_x4(s2, p2 + 4 * j, w2 + j);
    for (std::uint32_t j = k; j < win[3].count; ++j) s3 = add_product_x4(s3, p3 + 4 * j, w3 + j);
    __m128i packed = _mm_packus_epi16(_mm_packs_epi32(clamp_round_x4(s0), clamp_round_x4(s1)),
                                      _mm_packs_epi32(clamp_round_x4(s2), clamp_round_x4(s3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{4} * i), packed);
  }
  for (; i < target_width; ++i) {
    const WeightWindow& win = windows[i];
    const float* p = row + std::size_t{4} * win.first;
    const float* w = weights + win.weight_start;
    __m128 s = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < win.count; ++k) s = add_product_x4(s, p + 4 * k, w + k);
    __m128i channels = clamp_round_x4(s);
    __m128i packed = _mm_packus_epi16(_mm_packs_epi32(channels, channels), channels);
    auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(out + std::size_t{4} * i, &bytes, 4);
  }
}

}  // namespace
