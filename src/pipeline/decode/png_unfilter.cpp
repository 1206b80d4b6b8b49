#include "pipeline/decode/png_unfilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)

// One pixel of BPP (3 or 4) bytes, zero-extended into the low lanes. The
// bytes are put together in a general register: a 3-byte copy through the
// stack would stall each load on the partial stores before it.
template <std::size_t BPP>
__m128i load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  if constexpr (BPP == 4) {
    std::memcpy(&v, p, 4);
  } else {
    std::uint16_t low;
    std::memcpy(&low, p, 2);
    v = low | std::uint32_t{p[2]} << 16;
  }
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <std::size_t BPP>
void store_pixel(std::uint8_t* p, __m128i v) {
  auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if constexpr (BPP == 4) {
    std::memcpy(p, &bits, 4);
  } else {
    auto low = static_cast<std::uint16_t>(bits);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<std::uint8_t>(bits >> 16);
  }
}

__m128i abs_16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// Sub, Average and Paeth depend on the pixel to the left, so they go one
// pixel at a time, each pixel's bytes side by side in one register; Up has
// no such chain and goes 16 bytes at a time.
template <std::size_t BPP>
void unfilter_sse2(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                   std::size_t length) {
  constexpr std::size_t bpp = BPP;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  // The pixels to the left and upper left of the first one restored.
  const __m128i first_left = begin >= bpp ? load_pixel<BPP>(row + begin - bpp) : zero;
  const __m128i first_upper_left = begin >= bpp ? load_pixel<BPP>(prior + begin - bpp) : zero;
  std::size_t i = begin;
  switch (filter) {
    case 1: {
      __m128i left = first_left;
      for (; i + bpp <= length; i += bpp) {
        left = _mm_add_epi8(load_pixel<BPP>(row + i), left);
        store_pixel<BPP>(row + i, left);
      }
      break;
    }
    case 2:
      for (; i + 16 <= length; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
      }
      for (; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
      break;
    case 3: {
      __m128i left = first_left;
      for (; i + bpp <= length; i += bpp) {
        __m128i b = load_pixel<BPP>(prior + i);
        // floor((a + b) / 2): the rounded-up average less the dropped odd bit.
        __m128i average = _mm_sub_epi8(_mm_avg_epu8(left, b), _mm_and_si128(_mm_xor_si128(left, b), one));
        left = _mm_add_epi8(load_pixel<BPP>(row + i), average);
        store_pixel<BPP>(row + i, left);
      }
      break;
    }
    case 4: {
      const __m128i low_bytes = _mm_set1_epi16(0x00FF);
      __m128i a = _mm_unpacklo_epi8(first_left, zero);  // left, upper left: 16-bit lanes
      __m128i c = _mm_unpacklo_epi8(first_upper_left, zero);
      for (; i + bpp <= length; i += bpp) {
        __m128i b = _mm_unpacklo_epi8(load_pixel<BPP>(prior + i), zero);
        // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |b - c + a - c|.
        __m128i b_minus_c = _mm_sub_epi16(b, c);
        __m128i a_minus_c = _mm_sub_epi16(a, c);
        __m128i pa = abs_16(b_minus_c);
        __m128i pb = abs_16(a_minus_c);
        __m128i pc = abs_16(_mm_add_epi16(b_minus_c, a_minus_c));
        __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // a when pa is smallest, else b when pb is, else c: the order of the ties.
        __m128i predictor = select(_mm_cmpeq_epi16(smallest, pb), b, c);
        predictor = select(_mm_cmpeq_epi16(smallest, pa), a, predictor);
        // The sum stays in 16-bit lanes, cut to a byte by the mask: no
        // packing and unpacking on the chain from one pixel to the next.
        __m128i x = _mm_and_si128(_mm_add_epi16(_mm_unpacklo_epi8(load_pixel<BPP>(row + i), zero), predictor),
                                  low_bytes);
        store_pixel<BPP>(row + i, _mm_packus_epi16(x, zero));
        a = x;
        c = b;
      }
      break;
    }
    default: break;
  }
}

#endif

}  // namespace

void unfilter_row_plain_from(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                              std::size_t length, std::size_t bpp) {
  switch (filter) {
    case 1:
      for (std::size_t i = std::max(begin, bpp); i < length; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      break;
    case 2:
      for (std::size_t i = begin; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
      break;
    case 3:
      for (std::size_t i = begin; i < length; ++i) {
        unsigned left = i >= bpp ? row[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + ((left + prior[i]) >> 1));
      }
      break;
    case 4:
      for (std::size_t i = begin; i < length; ++i) {
        std::uint8_t left = i >= bpp ? row[i - bpp] : 0;
        std::uint8_t upper_left = i >= bpp ? prior[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + png_paeth_predictor(left, prior[i], upper_left));
      }
      break;
    default: break;
  }
}

void unfilter_row_plain(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                         std::size_t bpp) {
  unfilter_row_plain_from(filter, row, prior, 0, length, bpp);
}

void unfilter_row_from(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t begin,
                       std::size_t length, std::size_t bpp) {
#if defined(__SSE2__)
  // Rows of whole pixels only: a scanline is always a whole number of pixels
  // at 8 bits per sample.
  if (bpp == 3 && length % 3 == 0 && begin % 3 == 0) return unfilter_sse2<3>(filter, row, prior, begin, length);
  if (bpp == 4 && length % 4 == 0 && begin % 4 == 0) return unfilter_sse2<4>(filter, row, prior, begin, length);
#endif
  unfilter_row_plain_from(filter, row, prior, begin, length, bpp);
}

void unfilter_row(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                  std::size_t bpp) {
  unfilter_row_from(filter, row, prior, 0, length, bpp);
}
