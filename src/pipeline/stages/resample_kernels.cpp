// The scalar reference loops and the SSE2 loops of the resampler.

#include "pipeline/stages/resample_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "pipeline/stages/resample_horizontal_x4.h"
#endif

// Computes one output row in two steps: the vertical loops sum weighted source rows into floats,
// and the horizontal loops sum a window of such floats for each output pixel and round to bytes.
// The caller owns every buffer and nothing is kept between calls, except that a vertical sum can
// be resumed from the output it left behind. Products are added in increasing source order in both
// the plain and the vector loops, because float addition depends on order and the results have to
// agree bit for bit. Without SSE2 the vector entry points forward to the plain loops.
void vertical_row_plain(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                         const float* weights, float* out, bool continue_sums) {
  auto run = [&](auto start) {
    for (std::size_t e = 0; e < row_bytes; ++e) {
      float sum = start(e);
      // A window of 10 rows can be taken as 6 and then 4: the second call starts from the stored
      // sums and makes the same additions in the same order as a single call.
      for (std::uint32_t k = 0; k < count; ++k) sum = sum + static_cast<float>(rows[k * row_stride + e]) * weights[k];
      out[e] = sum;
    }
  };
  // Resuming reads out, so an earlier call must have filled it; a fresh start ignores what it
  // holds.
  if (continue_sums) run([&](std::size_t e) { return out[e]; });
  else run([](std::size_t) { return 0.0f; });
}

void horizontal_row_plain(const float* row, const WeightWindow* windows, const float* weights,
                           std::uint32_t target_width, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < target_width; ++i) {
    const WeightWindow& window = windows[i];
    const float* w = weights + window.weight_start;
    const float* pixels = row + std::size_t{4} * window.first;
    for (std::size_t c = 0; c < 4; ++c) {
      float sum = 0.0f;
      // Both first and k count pixels, hence the factors of 4: with first 10, k 3 and c 2 this
      // reads row[54].
      for (std::uint32_t k = 0; k < window.count; ++k) sum = sum + pixels[4 * k + c] * w[k];
      // Lanczos weights can be negative, so a sum may fall below 0 or exceed 255.
      out[std::size_t{4} * i + c] = clamp_round_to_byte(sum);
    }
  }
}

#if defined(__SSE2__)

namespace {

// Sixteen bytes as sixteen exact floats, in four groups of four.
inline void widen_16(__m128i bytes, __m128& f0, __m128& f1, __m128& f2, __m128& f3) {
  // Interleaving with zero widens the bytes as unsigned, so 200 stays 200 and not -56, and keeps
  // them in memory order from f0 to f3.
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_unpacklo_epi8(bytes, zero);
  __m128i hi = _mm_unpackhi_epi8(bytes, zero);
  f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
  f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
  f2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
  f3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}

// Multiplication and addition round separately, as in the plain loop; a fused step would round
// once and could change the last bit.
inline __m128 mul_add(__m128 sum, __m128 value, __m128 weight) { return _mm_add_ps(sum, _mm_mul_ps(value, weight)); }

}  // namespace

void vertical_row_sse2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                       const float* weights, float* out, bool continue_sums) {
  std::size_t e = 0;
  // 32 bytes per step keep eight independent sums in flight.
  for (; e + 32 <= row_bytes; e += 32) {
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    if (continue_sums) {
      s0 = _mm_loadu_ps(out + e);
      s1 = _mm_loadu_ps(out + e + 4);
      s2 = _mm_loadu_ps(out + e + 8);
      s3 = _mm_loadu_ps(out + e + 12);
      s4 = _mm_loadu_ps(out + e + 16);
      s5 = _mm_loadu_ps(out + e + 20);
      s6 = _mm_loadu_ps(out + e + 24);
      s7 = _mm_loadu_ps(out + e + 28);
    }
    // Walks down all count rows for this 32-byte strip before moving right, so the sums are loaded
    // and stored once per strip.
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_stride) {
      __m128 w = _mm_set1_ps(weights[k]);
      __m128 f0, f1, f2, f3, f4, f5, f6, f7;
      widen_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), f0, f1, f2, f3);
      widen_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), f4, f5, f6, f7);
      s0 = mul_add(s0, f0, w);
      s1 = mul_add(s1, f1, w);
      s2 = mul_add(s2, f2, w);
      s3 = mul_add(s3, f3, w);
      s4 = mul_add(s4, f4, w);
      s5 = mul_add(s5, f5, w);
      s6 = mul_add(s6, f6, w);
      s7 = mul_add(s7, f7, w);
    }
    _mm_storeu_ps(out + e, s0);
    _mm_storeu_ps(out + e + 4, s1);
    _mm_storeu_ps(out + e + 8, s2);
    _mm_storeu_ps(out + e + 12, s3);
    _mm_storeu_ps(out + e + 16, s4);
    _mm_storeu_ps(out + e + 20, s5);
    _mm_storeu_ps(out + e + 24, s6);
    _mm_storeu_ps(out + e + 28, s7);
  }
  // Rows are whole pixels, so what is left is a multiple of 4 bytes.
  for (; e + 4 <= row_bytes; e += 4) {
    // A row of 40 bytes takes one 32-byte step and two of these.
    __m128 s = continue_sums ? _mm_loadu_ps(out + e) : _mm_setzero_ps();
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_stride) {
      std::uint32_t bytes;
      // Copies just one pixel, since a 16-byte load here could run past the end of the last row.
      std::memcpy(&bytes, p, 4);
      __m128i b = _mm_cvtsi32_si128(static_cast<int>(bytes));
      const __m128i zero = _mm_setzero_si128();
      __m128 f = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
      s = mul_add(s, f, _mm_set1_ps(weights[k]));
    }
    _mm_storeu_ps(out + e, s);
  }
}

void horizontal_row_sse2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out) {
  horizontal_row_x4(row, windows, weights, target_width, out);
}

#else

void vertical_row_sse2(const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes, std::uint32_t count,
                       const float* weights, float* out, bool continue_sums) {
  vertical_row_plain(rows, row_stride, row_bytes, count, weights, out, continue_sums);
}

void horizontal_row_sse2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out) {
  horizontal_row_plain(row, windows, weights, target_width, out);
}

#endif
