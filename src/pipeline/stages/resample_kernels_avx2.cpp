// The AVX2 loops of the resampler. Only the functions marked with the avx2
// target use AVX2 instructions; the program calls them only after
// cpu_level_available has confirmed the processor has AVX2. No fused
// multiply-add is used: each product is rounded before it is added.

#include "pipeline/stages/resample_kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "base/function_attributes.h"
#include "pipeline/stages/resample_horizontal_x4.h"

namespace {

// Eight bytes as eight exact floats.
VELVANE_TARGET_AVX2 inline __m256 widen_8(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

VELVANE_TARGET_AVX2 inline __m256 mul_add(__m256 sum, __m256 value, __m256 weight) {
  return _mm256_add_ps(sum, _mm256_mul_ps(value, weight));
}

}  // namespace

VELVANE_TARGET_AVX2 void vertical_row_avx2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes,
                                    std::uint32_t count, const float* weights, float* out, bool continue_sums) {
  std::size_t e = 0;
  // 64 bytes per step keep eight independent sums in flight.
  for (; e + 64 <= row_bytes; e += 64) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    if (continue_sums) {
      s0 = _mm256_loadu_ps(out + e);
      s1 = _mm256_loadu_ps(out + e + 8);
      s2 = _mm256_loadu_ps(out + e + 16);
      s3 = _mm256_loadu_ps(out + e + 24);
      s4 = _mm256_loadu_ps(out + e + 32);
      s5 = _mm256_loadu_ps(out + e + 40);
      s6 = _mm256_loadu_ps(out + e + 48);
      s7 = _mm256_loadu_ps(out + e + 56);
    }
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_stride) {
      __m256 w = _mm256_broadcast_ss(weights + k);
      s0 = mul_add(s0, widen_8(p), w);
      s1 = mul_add(s1, widen_8(p + 8), w);
      s2 = mul_add(s2, widen_8(p + 16), w);
      s3 = mul_add(s3, widen_8(p + 24), w);
      s4 = mul_add(s4, widen_8(p + 32), w);
      s5 = mul_add(s5, widen_8(p + 40), w);
      s6 = mul_add(s6, widen_8(p + 48), w);
      s7 = mul_add(s7, widen_8(p + 56), w);
    }
    _mm256_storeu_ps(out + e, s0);
    _mm256_storeu_ps(out + e + 8, s1);
    _mm256_storeu_ps(out + e + 16, s2);
    _mm256_storeu_ps(out + e + 24, s3);
    _mm256_storeu_ps(out + e + 32, s4);
    _mm256_storeu_ps(out + e + 40, s5);
    _mm256_storeu_ps(out + e + 48, s6);
    _mm256_storeu_ps(out + e + 56, s7);
  }
  for (; e + 8 <= row_bytes; e += 8) {
    __m256 s = continue_sums ? _mm256_loadu_ps(out + e) : _mm256_setzero_ps();
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_stride) s = mul_add(s, widen_8(p), _mm256_broadcast_ss(weights + k));
    _mm256_storeu_ps(out + e, s);
  }
  // At most one pixel is left: rows are whole pixels of 4 bytes.
  if (e < row_bytes) {
    __m128 s = continue_sums ? _mm_loadu_ps(out + e) : _mm_setzero_ps();
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_stride) {
      std::uint32_t bytes;
      std::memcpy(&bytes, p, 4);
      __m128 f = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(bytes))));
      s = _mm_add_ps(s, _mm_mul_ps(f, _mm_broadcast_ss(weights + k)));
    }
    _mm_storeu_ps(out + e, s);
  }
}

// The 128-bit loop, compiled for AVX2: three-operand forms and broadcasts
// straight from memory make it shorter than its SSE2 build.
VELVANE_TARGET_AVX2 void horizontal_row_avx2(const float* row, const WeightWindow* windows, const float* weights,
                                      std::uint32_t target_width, std::uint8_t* out) {
  horizontal_row_x4(row, windows, weights, target_width, out);
}

#else

void vertical_row_avx2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                       const float* weights, float* out, bool continue_sums) {
  vertical_row_plain(rows, row_stride, row_bytes, count, weights, out, continue_sums);
}

void horizontal_row_avx2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out) {
  horizontal_row_plain(row, windows, weights, target_width, out);
}

#endif
