// The scalar reference loops and the SSE2 loops of the resampler, and the
// choice between the kernel forms.

#include "pipeline/resample_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// SSE2 is settled when the code is built, AVX2 by asking the processor it runs on, so one x86
// binary can give different answers on different machines.
bool resample_kernels_available(ResampleKernels kernels) {
  switch (kernels) {
    case ResampleKernels::Scalar: return true;
#if defined(__SSE2__)
    case ResampleKernels::Sse2: return true;
#else
    case ResampleKernels::Sse2: return false;
#endif
#if defined(__x86_64__) || defined(__i386__)
    case ResampleKernels::Avx2: return __builtin_cpu_supports("avx2");
#else
    case ResampleKernels::Avx2: return false;
#endif
  }
  return false;
}

// Tries the widest form first. Scalar is available everywhere, so there is an answer on any
// machine.
ResampleKernels fastest_resample_kernels() {
  if (resample_kernels_available(ResampleKernels::Avx2)) return ResampleKernels::Avx2;
  if (resample_kernels_available(ResampleKernels::Sse2)) return ResampleKernels::Sse2;
  return ResampleKernels::Scalar;
}

// Each output float is the weighted sum of one byte column over `count` rows, with `rows` already
// at the window's first row. Bytes 100 and 200 with weights 0.25 and 0.75 give 25 + 150 = 175.
// Sums are neither clamped nor rounded to bytes here, because Lanczos weights can be negative and
// the horizontal pass still needs the exact overshoot.
void vertical_row_scalar(const std::uint8_t* rows, std::size_t row_bytes, std::uint32_t count, const float* weights,
                         float* out) {
  for (std::size_t e = 0; e < row_bytes; ++e) {
    float sum = 0.0f;
    // Products are added in increasing row order. Float addition is not associative, so another
    // order could change the last bits and break agreement with the SSE2 loop.
    for (std::uint32_t k = 0; k < count; ++k) sum = sum + static_cast<float>(rows[k * row_bytes + e]) * weights[k];
    out[e] = sum;
  }
}

void horizontal_row_scalar(const float* row, const WeightWindow* windows, const float* weights,
                           std::uint32_t target_width, std::uint8_t* out) {
  for (std::uint32_t i = 0; i < target_width; ++i) {
    const WeightWindow& window = windows[i];
    // All windows share one weight array, and `weight_start` is where this window's part begins.
    // `first` counts pixels, hence the factor 4 for the floats below.
    const float* w = weights + window.weight_start;
    const float* pixels = row + std::size_t{4} * window.first;
    for (std::size_t c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < window.count; ++k) sum = sum + pixels[4 * k + c] * w[k];
      out[std::size_t{4} * i + c] = clamp_round_to_byte(sum);
    }
  }
}

#if defined(__SSE2__)

namespace {

// Sixteen bytes as sixteen exact floats, in four groups of four.
inline void widen_16(__m128i bytes, __m128& f0, __m128& f1, __m128& f2, __m128& f3) {
  // Interleaving with zeros widens the bytes as unsigned, so 200 stays 200 and does not turn
  // negative. Low halves come before high halves, which keeps f0 to f3 in memory order.
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_unpacklo_epi8(bytes, zero);
  __m128i hi = _mm_unpackhi_epi8(bytes, zero);
  f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
  f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
  f2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
  f3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}

// Multiplies and adds as two separately rounded steps, like the scalar expression. A fused
// operation rounds once and could differ in the last bit.
inline __m128 mul_add(__m128 sum, __m128 value, __m128 weight) { return _mm_add_ps(sum, _mm_mul_ps(value, weight)); }

// clamp_round_to_byte on four lanes, as 32-bit integers: truncation of the
// clamped value, plus one where its exact fraction is at least one half.
inline __m128i clamp_round(__m128 v) {
  // Clamping comes first so that the integer conversion stays in range. The operand order matters
  // too: _mm_max_ps returns its second operand for a NaN, which makes it 0.
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  __m128i whole = _mm_cvttps_epi32(v);
  __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  __m128 up = _mm_cmpge_ps(fraction, _mm_set1_ps(0.5f));
  // A true comparison is all ones, or -1 as an integer, so subtracting it adds one: 2.5 gives
  // whole 2, fraction 0.5 and result 3. Adding 0.5 before truncating would instead lift the float
  // just below 0.5 up to 1.
  return _mm_sub_epi32(whole, _mm_castps_si128(up));
}

inline void store_pixel(std::uint8_t* out, __m128i channels) {
  // The channels are already within 0 to 255, so neither saturating pack alters them. The pixel
  // ends up in the low four bytes; the upper half is filler.
  __m128i packed = _mm_packus_epi16(_mm_packs_epi32(channels, channels), channels);
  auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
  std::memcpy(out, &bytes, 4);
}

}  // namespace

// Gives the sums of vertical_row_scalar, but finishes a block of columns over all rows before
// moving right, so the running sums can stay in registers. A row of 44 bytes takes one step of 32
// and three of 4.
void vertical_row_sse2(const std::uint8_t* rows, std::size_t row_bytes, std::uint32_t count, const float* weights,
                       float* out) {
  std::size_t e = 0;
  // 32 bytes per step keep eight independent sums in flight.
  for (; e + 32 <= row_bytes; e += 32) {
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_bytes) {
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
    __m128 s = _mm_setzero_ps();
    const std::uint8_t* p = rows + e;
    for (std::uint32_t k = 0; k < count; ++k, p += row_bytes) {
      std::uint32_t bytes;
      // Copies exactly four bytes, since a 16-byte load here could run past the end of the last
      // row.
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
  std::uint32_t i = 0;
  // Four output pixels at a time, one sum of four channels each, so that four
  // independent chains of additions overlap. Each pixel still adds its own
  // window's products in increasing source order; the shared steps stop at
  // the shortest of the four windows and each pixel then finishes alone.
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
    // The shortest window bounds the shared loop, so no pixel reads weights belonging to its
    // neighbour. With counts 6, 7, 7 and 6, six steps are shared and the middle two pixels add one
    // more each.
    for (int q = 1; q < 4; ++q) shared = win[q].count < shared ? win[q].count : shared;
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::uint32_t k = 0;
    for (; k < shared; ++k) {
      // The row holds four floats per pixel, so one load takes all channels of a source pixel and
      // one weight is spread over them.
      s0 = mul_add(s0, _mm_loadu_ps(p0 + 4 * k), _mm_set1_ps(w0[k]));
      s1 = mul_add(s1, _mm_loadu_ps(p1 + 4 * k), _mm_set1_ps(w1[k]));
      s2 = mul_add(s2, _mm_loadu_ps(p2 + 4 * k), _mm_set1_ps(w2[k]));
      s3 = mul_add(s3, _mm_loadu_ps(p3 + 4 * k), _mm_set1_ps(w3[k]));
    }
    for (std::uint32_t j = k; j < win[0].count; ++j) s0 = mul_add(s0, _mm_loadu_ps(p0 + 4 * j), _mm_set1_ps(w0[j]));
    for (std::uint32_t j = k; j < win[1].count; ++j) s1 = mul_add(s1, _mm_loadu_ps(p1 + 4 * j), _mm_set1_ps(w1[j]));
    for (std::uint32_t j = k; j < win[2].count; ++j) s2 = mul_add(s2, _mm_loadu_ps(p2 + 4 * j), _mm_set1_ps(w2[j]));
    for (std::uint32_t j = k; j < win[3].count; ++j) s3 = mul_add(s3, _mm_loadu_ps(p3 + 4 * j), _mm_set1_ps(w3[j]));
    // The packs keep argument order, so the sixteen bytes come out as pixels i to i + 3.
    __m128i packed = _mm_packus_epi16(_mm_packs_epi32(clamp_round(s0), clamp_round(s1)),
                                      _mm_packs_epi32(clamp_round(s2), clamp_round(s3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{4} * i), packed);
  }
  // Handles the last one to three pixels, such as 8 and 9 of a width of 10. They are stored four
  // bytes at a time because a 16-byte store would pass the end of the output row.
  for (; i < target_width; ++i) {
    const WeightWindow& win = windows[i];
    const float* p = row + std::size_t{4} * win.first;
    const float* w = weights + win.weight_start;
    __m128 s = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < win.count; ++k) s = mul_add(s, _mm_loadu_ps(p + 4 * k), _mm_set1_ps(w[k]));
    store_pixel(out + std::size_t{4} * i, clamp_round(s));
  }
}

#else

void vertical_row_sse2(const std::uint8_t* rows, std::size_t row_bytes, std::uint32_t count, const float* weights,
                       float* out) {
  vertical_row_scalar(rows, row_bytes, count, weights, out);
}

void horizontal_row_sse2(const float* row, const WeightWindow* windows, const float* weights,
                         std::uint32_t target_width, std::uint8_t* out) {
  horizontal_row_scalar(row, windows, weights, target_width, out);
}

#endif
