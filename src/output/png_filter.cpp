#include "output/png_filter.h"

#include "base/function_attributes.h"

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

// The plain loops, also the head and tail around the vector loops. Bytes
// [begin, end) of the span under filter TYPE: their cost, the bytes stored
// to out unless it is null. Before a span that starts its row there is no
// pixel to the left.
template <std::uint8_t TYPE>
std::uint64_t span_cost_plain(const std::uint8_t* row, const std::uint8_t* above, std::size_t begin, std::size_t end,
                              bool row_start, std::uint8_t* out) {
  std::uint64_t sum = 0;
  std::size_t i = begin;
  for (; row_start && i < end && i < 4; ++i) {
    std::uint8_t v = filter_byte(TYPE, row[i], 0, above[i], 0);
    if (out) out[i] = v;
    sum += signed_magnitude(v);
  }
  for (; i < end; ++i) {
    std::uint8_t v = filter_byte(TYPE, row[i], row[i - 4], above[i], above[i - 4]);
    if (out) out[i] = v;
    sum += signed_magnitude(v);
  }
  return sum;
}

// One filter after the other, each a loop of its own; the bytes of filter
// `keep` (0 for none) stored to out on the way.
void span_costs_plain(const std::uint8_t* row, const std::uint8_t* above, std::size_t begin, std::size_t end,
                      bool row_start, std::uint64_t sums[4], std::uint8_t keep = 0, std::uint8_t* out = nullptr) {
  auto to = [&](std::uint8_t type) { return type == keep ? out : nullptr; };
  sums[PNG_FILTER_SUB - 1] += span_cost_plain<PNG_FILTER_SUB>(row, above, begin, end, row_start, to(PNG_FILTER_SUB));
  sums[PNG_FILTER_UP - 1] += span_cost_plain<PNG_FILTER_UP>(row, above, begin, end, row_start, to(PNG_FILTER_UP));
  sums[PNG_FILTER_AVERAGE - 1] +=
      span_cost_plain<PNG_FILTER_AVERAGE>(row, above, begin, end, row_start, to(PNG_FILTER_AVERAGE));
  sums[PNG_FILTER_PAETH - 1] +=
      span_cost_plain<PNG_FILTER_PAETH>(row, above, begin, end, row_start, to(PNG_FILTER_PAETH));
}

void span_apply_plain(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* above, std::size_t begin,
                      std::size_t end, bool row_start, std::uint8_t* out) {
  switch (type) {
    case PNG_FILTER_SUB: span_cost_plain<PNG_FILTER_SUB>(row, above, begin, end, row_start, out); break;
    case PNG_FILTER_UP: span_cost_plain<PNG_FILTER_UP>(row, above, begin, end, row_start, out); break;
    case PNG_FILTER_AVERAGE: span_cost_plain<PNG_FILTER_AVERAGE>(row, above, begin, end, row_start, out); break;
    default: span_cost_plain<PNG_FILTER_PAETH>(row, above, begin, end, row_start, out); break;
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

// The filtered vector of type TYPE from x, a, b, c (16 or 32 bytes).
template <int TYPE>
VELVANE_FORCE_INLINE __m128i filtered_sse2(__m128i x, __m128i a, __m128i b, __m128i c) {
  if constexpr (TYPE == PNG_FILTER_SUB) return _mm_sub_epi8(x, a);
  if constexpr (TYPE == PNG_FILTER_UP) return _mm_sub_epi8(x, b);
  if constexpr (TYPE == PNG_FILTER_AVERAGE) {
    return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1))));
  }
  if constexpr (TYPE == PNG_FILTER_PAETH) {
    __m128i pa = _mm_or_si128(_mm_subs_epu8(b, c), _mm_subs_epu8(c, b));
    __m128i pb = _mm_or_si128(_mm_subs_epu8(a, c), _mm_subs_epu8(c, a));
    __m128i b_ge_c = _mm_cmpeq_epi8(_mm_max_epu8(b, c), b);
    __m128i a_ge_c = _mm_cmpeq_epi8(_mm_max_epu8(a, c), a);
    __m128i same = _mm_cmpeq_epi8(b_ge_c, a_ge_c);
    __m128i pc = _mm_or_si128(_mm_and_si128(same, _mm_adds_epu8(pa, pb)),
                              _mm_andnot_si128(same, _mm_or_si128(_mm_subs_epu8(pa, pb), _mm_subs_epu8(pb, pa))));
    __m128i use_a =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(pa, pb), pa), _mm_cmpeq_epi8(_mm_min_epu8(pa, pc), pa));
    __m128i use_b = _mm_cmpeq_epi8(_mm_min_epu8(pb, pc), pb);
    __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
    return _mm_sub_epi8(x, _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, b_or_c)));
  }
}

template <int TYPE>
VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE __m256i filtered_avx2(__m256i x, __m256i a, __m256i b, __m256i c) {
  if constexpr (TYPE == PNG_FILTER_SUB) return _mm256_sub_epi8(x, a);
  if constexpr (TYPE == PNG_FILTER_UP) return _mm256_sub_epi8(x, b);
  if constexpr (TYPE == PNG_FILTER_AVERAGE) {
    return _mm256_sub_epi8(
        x, _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1))));
  }
  if constexpr (TYPE == PNG_FILTER_PAETH) {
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
    return _mm256_sub_epi8(x, _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, use_b), a, use_a));
  }
}

// The two vector widths behind one interface: loads, the filters, the cost
// of a filtered vector (partial sums in 64-bit elements) and their total.
struct Sse2 {
  using V = __m128i;
  static constexpr std::size_t W = 16;
  static VELVANE_FORCE_INLINE V load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static VELVANE_FORCE_INLINE void store(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static VELVANE_FORCE_INLINE V zero() { return _mm_setzero_si128(); }
  static VELVANE_FORCE_INLINE V keep_last(std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const V*>(TAIL_KEEP + 16 + r));
  }
  template <int TYPE>
  static VELVANE_FORCE_INLINE V filtered(V x, V a, V b, V c) { return filtered_sse2<TYPE>(x, a, b, c); }
  static VELVANE_FORCE_INLINE V cost(V v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)), _mm_setzero_si128());
  }
  static VELVANE_FORCE_INLINE V masked_cost(V v, V keep) {
    return _mm_sad_epu8(_mm_and_si128(keep, _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v))),
                        _mm_setzero_si128());
  }
  static VELVANE_FORCE_INLINE V add(V s, V t) { return _mm_add_epi64(s, t); }
  static VELVANE_FORCE_INLINE V high(V s) { return _mm_slli_epi64(s, 32); }
  static VELVANE_FORCE_INLINE std::uint64_t total(V s) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  }
};

struct Avx2 {
  using V = __m256i;
  static constexpr std::size_t W = 32;
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE void store(std::uint8_t* p, V v) {
    _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
  }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V zero() { return _mm256_setzero_si256(); }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V keep_last(std::size_t r) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(TAIL_KEEP + r));
  }
  template <int TYPE>
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V filtered(V x, V a, V b, V c) {
    return filtered_avx2<TYPE>(x, a, b, c);
  }
  // The magnitude by abs, which takes -128 to 128 (0x80) as min(v, 256 - v) does.
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V cost(V v) {
    return _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256());
  }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V masked_cost(V v, V keep) {
    return _mm256_sad_epu8(_mm256_and_si256(keep, _mm256_abs_epi8(v)), _mm256_setzero_si256());
  }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V add(V s, V t) { return _mm256_add_epi64(s, t); }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE V high(V s) { return _mm256_slli_epi64(s, 32); }
  VELVANE_TARGET_AVX2 static VELVANE_FORCE_INLINE std::uint64_t total(V s) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<V*>(lanes), s);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
};

namespace sse2_loops {
#define LOOP_TARGET
#include "output/png_filter_loops.inc"
#undef LOOP_TARGET
}  // namespace sse2_loops

namespace avx2_loops {
#define LOOP_TARGET VELVANE_TARGET_AVX2
#include "output/png_filter_loops.inc"
#undef LOOP_TARGET
}  // namespace avx2_loops

void costs_sse2(std::uint8_t keep, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                bool row_start, std::uint64_t sums[4], std::uint8_t* out) {
  sse2_loops::span_costs_keeping<Sse2>(keep, row, above, n, row_start, sums, out);
}

void apply_sse2(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* above, std::size_t n, bool row_start,
                std::uint8_t* out) {
  sse2_loops::span_apply_type<Sse2>(type, row, above, n, row_start, out);
}

VELVANE_TARGET_AVX2 void costs_avx2(std::uint8_t keep, const std::uint8_t* row, const std::uint8_t* above,
                                    std::size_t n, bool row_start, std::uint64_t sums[4], std::uint8_t* out) {
  avx2_loops::span_costs_keeping<Avx2>(keep, row, above, n, row_start, sums, out);
}

VELVANE_TARGET_AVX2 void apply_avx2(std::uint8_t type, const std::uint8_t* row, const std::uint8_t* above,
                                    std::size_t n, bool row_start, std::uint8_t* out) {
  avx2_loops::span_apply_type<Avx2>(type, row, above, n, row_start, out);
}

#endif

}  // namespace

void png_filter_costs(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                      bool row_start, std::uint64_t sums[4]) {
  switch (path) {
#ifdef PNG_FILTER_X86
    case CpuLevel::Avx2: return costs_avx2(0, row, above, n, row_start, sums, nullptr);
    case CpuLevel::Sse2: return costs_sse2(0, row, above, n, row_start, sums, nullptr);
#endif
    default: return span_costs_plain(row, above, 0, n, row_start, sums);
  }
}

void png_filter_apply(CpuLevel path, std::uint8_t type, const std::uint8_t* row, const std::uint8_t* above,
                      std::size_t n, bool row_start, std::uint8_t* out) {
  switch (path) {
#ifdef PNG_FILTER_X86
    case CpuLevel::Avx2: return apply_avx2(type, row, above, n, row_start, out);
    case CpuLevel::Sse2: return apply_sse2(type, row, above, n, row_start, out);
#endif
    default: return span_apply_plain(type, row, above, 0, n, row_start, out);
  }
}

std::uint8_t choose_png_filter_into(CpuLevel path, const std::uint8_t* row, const std::uint8_t* above,
                                    std::size_t row_bytes, std::uint8_t guess, std::uint8_t* out) {
  std::uint64_t sums[4] = {0, 0, 0, 0};
  switch (path) {
#ifdef PNG_FILTER_X86
    case CpuLevel::Avx2: costs_avx2(guess, row, above, row_bytes, true, sums, out); break;
    case CpuLevel::Sse2: costs_sse2(guess, row, above, row_bytes, true, sums, out); break;
#endif
    default: span_costs_plain(row, above, 0, row_bytes, true, sums, guess, out); break;
  }
  std::uint8_t type = pick_png_filter(sums);
  if (type != guess) png_filter_apply(path, type, row, above, row_bytes, true, out);
  return type;
}

std::uint8_t choose_png_filter_plain(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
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
