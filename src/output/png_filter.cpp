#include "output/png_filter.h"

#include "pipeline/function_attributes.h"

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#define PNG_FILTER_X86 1
#endif

namespace {

inline std::uint8_t filter_byte(std::uint8_t type, std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  switch (type) {
    case PNG_FILTER_SUB: return static_cast<std::uint8_t>(x - a);
    case PNG_FILTER_UP: return static_cast<std::uint8_t>(x - b);
    case PNG_FILTER_AVERAGE: return static_cast<std::uint8_t>(x - ((a + b) >> 1));
    default: return static_cast<std::uint8_t>(x - png_paeth_predictor(a, b, c));
  }
}

// |v read as a signed 8-bit number|.
inline unsigned signed_magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Filters bytes [begin, end) of the span with all four filters, adding their
// costs to sums[type - 1]: the head and tail around the vector loops. Before
// a span that starts its row there is no pixel to the left.
void filter_span_all(const std::uint8_t* row, const std::uint8_t* above, std::size_t begin, std::size_t end,
                     bool row_start, std::uint8_t* const candidates[4], std::uint64_t sums[4]) {
  for (std::size_t i = begin; i < end; ++i) {
    std::uint8_t x = row[i], b = above[i];
    bool left = !row_start || i >= 4;
    std::uint8_t a = left ? row[i - 4] : 0;
    std::uint8_t c = left ? above[i - 4] : 0;
    for (std::uint8_t type = 1; type <= 4; ++type) {
      std::uint8_t v = filter_byte(type, x, a, b, c);
      candidates[type - 1][i] = v;
      sums[type - 1] += signed_magnitude(v);
    }
  }
}

}  // namespace

std::uint8_t pick_png_filter(const std::uint64_t sums[4]) {
  static constexpr std::uint8_t ORDER[4] = {PNG_FILTER_UP, PNG_FILTER_SUB, PNG_FILTER_AVERAGE, PNG_FILTER_PAETH};
  std::uint8_t best = 0;
  std::uint64_t best_cost = 0;
  for (std::uint8_t type : ORDER) {
    std::uint64_t cost = sums[type - 1];
    if (cost == 0) return type;
    if (best == 0 || cost <= best_cost) {
      best = type;
      best_cost = cost;
    }
  }
  return best;
}

namespace {

#ifdef PNG_FILTER_X86

// The vector loops compute all four filters of 16 or 32 bytes at once. Paeth
// stays in 8 bits: pa = |b - c| and pb = |a - c| fit, and pc = |(b - c) + (a - c)|
// is pa + pb when both differences have the same sign and |pa - pb| otherwise;
// saturating pc at 255 changes no comparison with pa or pb, which are at most 255.
// The cost of a byte is min(v, 256 - v), summed exactly by sad against zero.
// A row's last bytes are done by one more step that ends at the row's end,
// overlapping the step before: it stores the same bytes again, and `keep`
// leaves the bytes already counted out of the costs.

// Rows are filtered top to bottom and the image is far larger than the caches:
// asking for the next row's bytes while this one is filtered keeps the loop
// from waiting on memory. (A prefetch past the image's end is harmless.)
VELVANE_FORCE_INLINE void prefetch_row_below(const std::uint8_t* row, std::size_t i, std::size_t n) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(row) + i + n), _MM_HINT_T0);
}

// 32 zero bytes, then 32 bytes of ones: from TAIL_KEEP + r, a mask keeping the
// last r bytes of a step.
alignas(64) constexpr std::uint8_t TAIL_KEEP[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One step: stores the four filtered vectors and returns their costs (four
// partial sums in each).
struct Costs128 {
  __m128i sum[4];
};

VELVANE_FORCE_INLINE void accumulate(__m128i acc[4], const Costs128& costs) {
  for (int k = 0; k < 4; ++k) acc[k] = _mm_add_epi64(acc[k], costs.sum[k]);
}

template <bool TAIL>
VELVANE_FORCE_INLINE Costs128 step_sse2(const std::uint8_t* row, const std::uint8_t* above,
                                                         std::size_t i, std::size_t n, __m128i keep,
                                                         std::uint8_t* const candidates[4]) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  prefetch_row_below(row, i, n);
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - 4));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i - 4));
  __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
  __m128i pa = _mm_or_si128(_mm_subs_epu8(b, c), _mm_subs_epu8(c, b));
  __m128i pb = _mm_or_si128(_mm_subs_epu8(a, c), _mm_subs_epu8(c, a));
  __m128i b_ge_c = _mm_cmpeq_epi8(_mm_max_epu8(b, c), b);
  __m128i a_ge_c = _mm_cmpeq_epi8(_mm_max_epu8(a, c), a);
  __m128i same = _mm_cmpeq_epi8(b_ge_c, a_ge_c);
  __m128i pc = _mm_or_si128(_mm_and_si128(same, _mm_adds_epu8(pa, pb)),
                            _mm_andnot_si128(same, _mm_or_si128(_mm_subs_epu8(pa, pb), _mm_subs_epu8(pb, pa))));
  __m128i use_a = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(pa, pb), pa), _mm_cmpeq_epi8(_mm_min_epu8(pa, pc), pa));
  __m128i use_b = _mm_cmpeq_epi8(_mm_min_epu8(pb, pc), pb);
  __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
  __m128i paeth = _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, b_or_c));
  __m128i sub = _mm_sub_epi8(x, a), up = _mm_sub_epi8(x, b), average = _mm_sub_epi8(x, avg);
  __m128i filtered_paeth = _mm_sub_epi8(x, paeth);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(candidates[0] + i), sub);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(candidates[1] + i), up);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(candidates[2] + i), average);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(candidates[3] + i), filtered_paeth);
  auto cost = [&](__m128i v) {
    __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
    if constexpr (TAIL) magnitude = _mm_and_si128(keep, magnitude);
    return _mm_sad_epu8(magnitude, zero);
  };
  return {{cost(sub), cost(up), cost(average), cost(filtered_paeth)}};
}

void filter_sse2(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, bool row_start,
                 std::uint8_t* const candidates[4], std::uint64_t sums[4]) {
  std::size_t head = row_start ? std::min<std::size_t>(4, n) : 0;
  filter_span_all(row, above, 0, head, row_start, candidates, sums);
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  std::size_t i = head;
  for (; i + 16 <= n; i += 16) {
    Costs128 costs = step_sse2<false>(row, above, i, n, _mm_setzero_si128(), candidates);
    accumulate(acc, costs);
  }
  if (i < n && n >= head + 16) {
    __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(TAIL_KEEP + 16 + (n - i)));
    Costs128 costs = step_sse2<true>(row, above, n - 16, n, keep, candidates);
    accumulate(acc, costs);
  } else {
    filter_span_all(row, above, i, n, row_start, candidates, sums);
  }
  for (int k = 0; k < 4; ++k) {
    sums[k] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc[k])) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[k], acc[k])));
  }
}

struct Costs256 {
  __m256i sum[4];
};

VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE void accumulate(__m256i acc[4], const Costs256& costs) {
  for (int k = 0; k < 4; ++k) acc[k] = _mm256_add_epi64(acc[k], costs.sum[k]);
}

template <bool TAIL>
VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE __m256i cost_avx2(__m256i v, __m256i keep) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i magnitude = _mm256_min_epu8(v, _mm256_sub_epi8(zero, v));
  if constexpr (TAIL) magnitude = _mm256_and_si256(keep, magnitude);
  return _mm256_sad_epu8(magnitude, zero);
}

template <bool TAIL>
VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE Costs256 step_avx2(const std::uint8_t* row, const std::uint8_t* above,
                                                                  std::size_t i, std::size_t n, __m256i keep,
                                                                  std::uint8_t* const candidates[4]) {
  const __m256i one = _mm256_set1_epi8(1);
  prefetch_row_below(row, i, n);
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - 4));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i - 4));
  __m256i avg = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
  __m256i pa = _mm256_or_si256(_mm256_subs_epu8(b, c), _mm256_subs_epu8(c, b));
  __m256i pb = _mm256_or_si256(_mm256_subs_epu8(a, c), _mm256_subs_epu8(c, a));
  __m256i b_ge_c = _mm256_cmpeq_epi8(_mm256_max_epu8(b, c), b);
  __m256i a_ge_c = _mm256_cmpeq_epi8(_mm256_max_epu8(a, c), a);
  __m256i same = _mm256_cmpeq_epi8(b_ge_c, a_ge_c);
  __m256i pc = _mm256_blendv_epi8(_mm256_or_si256(_mm256_subs_epu8(pa, pb), _mm256_subs_epu8(pb, pa)),
                                  _mm256_adds_epu8(pa, pb), same);
  __m256i use_a = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(pa, pb), pa),
                                   _mm256_cmpeq_epi8(_mm256_min_epu8(pa, pc), pa));
  __m256i use_b = _mm256_cmpeq_epi8(_mm256_min_epu8(pb, pc), pb);
  __m256i paeth = _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, use_b), a, use_a);
  __m256i v[4] = {_mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, avg),
                  _mm256_sub_epi8(x, paeth)};
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(candidates[0] + i), v[0]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(candidates[1] + i), v[1]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(candidates[2] + i), v[2]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(candidates[3] + i), v[3]);
  return {{cost_avx2<TAIL>(v[0], keep), cost_avx2<TAIL>(v[1], keep), cost_avx2<TAIL>(v[2], keep),
           cost_avx2<TAIL>(v[3], keep)}};
}

VELVANE_TARGET_AVX2 void filter_avx2(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, bool row_start,
                          std::uint8_t* const candidates[4], std::uint64_t sums[4]) {
  std::size_t head = row_start ? std::min<std::size_t>(4, n) : 0;
  filter_span_all(row, above, 0, head, row_start, candidates, sums);
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  std::size_t i = head;
  for (; i + 32 <= n; i += 32) {
    Costs256 costs = step_avx2<false>(row, above, i, n, _mm256_setzero_si256(), candidates);
    accumulate(acc, costs);
  }
  if (i < n && n >= head + 32) {
    __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(TAIL_KEEP + (n - i)));
    Costs256 costs = step_avx2<true>(row, above, n - 32, n, keep, candidates);
    accumulate(acc, costs);
  } else {
    filter_span_all(row, above, i, n, row_start, candidates, sums);
  }
  for (int k = 0; k < 4; ++k) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
    sums[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
}

#endif

}  // namespace

void filter_png_span(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                     bool row_start, std::uint8_t* const candidates[4], std::uint64_t sums[4]) {
#ifdef PNG_FILTER_X86
  if (path == CpuLevel::Avx2) return filter_avx2(row, above, n, row_start, candidates, sums);
  if (path == CpuLevel::Sse2) return filter_sse2(row, above, n, row_start, candidates, sums);
#endif
  filter_span_all(row, above, 0, n, row_start, candidates, sums);
}

std::uint8_t choose_png_filter(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above,
                               std::size_t row_bytes, std::uint8_t* const candidates[4]) {
  if (path == CpuLevel::Scalar) return choose_png_filter_scalar(row, above, row_bytes, candidates);
  std::uint64_t sums[4] = {0, 0, 0, 0};
  filter_png_span(path, row, above, row_bytes, true, candidates, sums);
  return pick_png_filter(sums);
}

std::uint8_t choose_png_filter_scalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                                      std::uint8_t* const candidates[4]) {
  static constexpr std::uint8_t ORDER[4] = {PNG_FILTER_UP, PNG_FILTER_SUB, PNG_FILTER_AVERAGE, PNG_FILTER_PAETH};
  std::uint8_t best = 0;
  std::uint64_t best_cost = 0;
  for (std::uint8_t type : ORDER) {
    std::uint8_t* out = candidates[type - 1];
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      std::uint8_t a = i >= 4 ? row[i - 4] : 0;
      std::uint8_t c = i >= 4 ? above[i - 4] : 0;
      out[i] = filter_byte(type, row[i], a, above[i], c);
      cost += signed_magnitude(out[i]);
    }
    if (cost == 0) return type;
    if (best == 0 || cost <= best_cost) {
      best = type;
      best_cost = cost;
    }
  }
  return best;
}
