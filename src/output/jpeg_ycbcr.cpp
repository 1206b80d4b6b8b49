/*
 * Converts interleaved RGBA pixels into separate Y, Cb and Cr planes and lays them out as strips
 * of eight rows padded to whole blocks. rgba_to_ycbcr looks up the CPU level and
 * rgba_to_ycbcr_using picks the converter for it. The converters chain by remainder: the AVX2 loop
 * takes 32 pixels at a time and hands the rest to the SSE2 loop, which takes 16 and leaves the
 * last few to the plain one. One row can thus pass through all three, so a coefficient changed in
 * one has to change in the others.
 */
#include "output/jpeg_ycbcr.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "base/function_attributes.h"
// Gates both the vector converters and their cases in rgba_to_ycbcr_using; without it every level
// takes the plain loop.
#define JPEG_YCBCR_X86 1
#endif

void rgba_to_ycbcr_plain(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                         std::uint8_t* cr) {
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
    y[i] = static_cast<std::uint8_t>((19595 * r + 38469 * g + 7471 * b + 32767) >> 16);
    // The chroma multipliers sum to zero, so any grey gives 8421375 >> 16 = 128. Rounding with
    // 32767 rather than 32768 matters at the top: pure blue gives 32768 * 255 + 8421375 =
    // 16777215, which shifts to 255; one more would give 256 and wrap to 0 in the byte. Pure red
    // does the same in Cr.
    cb[i] = static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16);
    cr[i] = static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
  }
}

#if defined(JPEG_YCBCR_X86)

namespace {

// Two 16-bit multipliers in every 32-bit lane, low word first, for pmaddwd.
std::int32_t multiplier_pair(std::int16_t low, std::int16_t high) {
  // The casts through uint16_t stop a negative low word from sign-extending into the high one:
  // (-27067, 0) becomes 0x00009645. With the sign extended, the high multiplier would be -1 and
  // alpha would leak into the sum.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16 |
                                   static_cast<std::uint16_t>(low));
}

// Four pixels per 32-bit lanes. Masking a pixel gives the word pairs (R, B)
// and (G, A); one pmaddwd of each pair with its multipliers and one sum give
// the formulas exactly, rewritten so that every multiplier fits a signed
// 16-bit word (all sums stay far inside 32 bits):
//   Y  = 19595 R + 7471 B + (-27067) G + 65536 G + 32767       (38469 = 65536 - 27067)
//   Cb = 8421375 - (11059 R + (-32768) B + 21709 G)
//   Cr = 8421375 - ((-32768) R + 5329 B + 27439 G)
// The alpha word meets a multiplier of 0, and G * 65536 is the (G, A) lane
// shifted left by 16, which pushes A out. Each result lies in 0..255, so the
// saturating packs that gather them do not change it.
void ycbcr_sse2(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i y_rb = _mm_set1_epi32(multiplier_pair(19595, 7471)), y_ga = _mm_set1_epi32(multiplier_pair(-27067, 0));
  const __m128i cb_rb = _mm_set1_epi32(multiplier_pair(11059, -32768)), cb_ga = _mm_set1_epi32(multiplier_pair(21709, 0));
  const __m128i cr_rb = _mm_set1_epi32(multiplier_pair(-32768, 5329)), cr_ga = _mm_set1_epi32(multiplier_pair(27439, 0));
  const __m128i y_rounding = _mm_set1_epi32(32767), chroma_offset = _mm_set1_epi32(8421375);
  auto four = [&](const std::uint8_t* pixels, __m128i& y4, __m128i& cb4, __m128i& cr4) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    // Bytes load little-endian, so R is the lowest byte of a lane and the mask leaves R and B as
    // words; the shift by 8 below brings G and A into the same places.
    __m128i rb = _mm_and_si128(px, low_bytes);
    __m128i ga = _mm_and_si128(_mm_srli_epi32(px, 8), low_bytes);
    // For R 100, G 200, B 50: 1959500 + 373550 - 5413400 + 13107200 + 32767 = 10059617, and >> 16
    // gives 153, as in the plain formula.
    y4 = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rb, y_rb), _mm_madd_epi16(ga, y_ga)),
                       _mm_add_epi32(_mm_slli_epi32(ga, 16), y_rounding));
    cb4 = _mm_sub_epi32(chroma_offset, _mm_add_epi32(_mm_madd_epi16(rb, cb_rb), _mm_madd_epi16(ga, cb_ga)));
    cr4 = _mm_sub_epi32(chroma_offset, _mm_add_epi32(_mm_madd_epi16(rb, cr_rb), _mm_madd_epi16(ga, cr_ga)));
    // A logical shift is enough because none of the three sums can be negative; the smallest
    // chroma sum is 8421375 - 32768 * 255 = 65535, which gives 0.
    y4 = _mm_srli_epi32(y4, 16);
    cb4 = _mm_srli_epi32(cb4, 16);
    cr4 = _mm_srli_epi32(cr4, 16);
  };
  auto pack16 = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  };
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const std::uint8_t* pixels = rgba + 4 * i;
    // Well ahead of the loads: the hardware prefetcher alone leaves this loop
    // waiting for memory.
    _mm_prefetch(reinterpret_cast<const char*>(pixels + 1024), _MM_HINT_T0);
    __m128i y0, y1, y2, y3, cb0, cb1, cb2, cb3, cr0, cr1, cr2, cr3;
    four(pixels, y0, cb0, cr0);
    four(pixels + 16, y1, cb1, cr1);
    four(pixels + 32, y2, cb2, cr2);
    four(pixels + 48, y3, cb3, cr3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), pack16(y0, y1, y2, y3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), pack16(cb0, cb1, cb2, cb3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), pack16(cr0, cr1, cr2, cr3));
  }
  // Takes the 0 to 15 pixels left over, so no load or store reaches past the caller's buffers. For
  // a count below 16 it does all the work.
  rgba_to_ycbcr_plain(rgba + 4 * i, count - i, y + i, cb + i, cr + i);
}

// The same arithmetic on eight pixels per vector.
struct Avx2Constants {
  // Built once per ycbcr_avx2 call and passed by reference to both helpers; `pixel_order` serves
  // only store32_avx2.
  __m256i low_bytes, y_rb, y_ga, cb_rb, cb_ga, cr_rb, cr_ga, y_rounding, chroma_offset, pixel_order;
};

VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE void eight_avx2(const Avx2Constants& k, const std::uint8_t* pixels,
                                                         __m256i& y8, __m256i& cb8, __m256i& cr8) {
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
  __m256i rb = _mm256_and_si256(px, k.low_bytes);
  __m256i ga = _mm256_and_si256(_mm256_srli_epi32(px, 8), k.low_bytes);
  y8 = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rb, k.y_rb), _mm256_madd_epi16(ga, k.y_ga)),
                        _mm256_add_epi32(_mm256_slli_epi32(ga, 16), k.y_rounding));
  cb8 = _mm256_sub_epi32(k.chroma_offset, _mm256_add_epi32(_mm256_madd_epi16(rb, k.cb_rb), _mm256_madd_epi16(ga, k.cb_ga)));
  cr8 = _mm256_sub_epi32(k.chroma_offset, _mm256_add_epi32(_mm256_madd_epi16(rb, k.cr_rb), _mm256_madd_epi16(ga, k.cr_ga)));
  y8 = _mm256_srli_epi32(y8, 16);
  cb8 = _mm256_srli_epi32(cb8, 16);
  cr8 = _mm256_srli_epi32(cr8, 16);
}

// The packs work within each 128-bit half, so that 32 packed results come out
// in the order 0-3, 8-11, 16-19, 24-27, 4-7, 12-15, 20-23, 28-31 (groups of
// four bytes); one permutation of those 32-bit groups puts them in order.
VELVANE_TARGET_AVX2 VELVANE_FORCE_INLINE void store32_avx2(const Avx2Constants& k, std::uint8_t* out, __m256i a,
                                                           __m256i b, __m256i c, __m256i d) {
  __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  // Index 1 of the result takes group 4, where pixels 4-7 landed, index 2 takes group 1 with
  // pixels 8-11, and so on.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(packed, k.pixel_order));
}

VELVANE_TARGET_AVX2 void ycbcr_avx2(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb,
                                    std::uint8_t* cr) {
  const Avx2Constants k{_mm256_set1_epi32(0x00FF00FF),
                        _mm256_set1_epi32(multiplier_pair(19595, 7471)),
                        _mm256_set1_epi32(multiplier_pair(-27067, 0)),
                        _mm256_set1_epi32(multiplier_pair(11059, -32768)),
                        _mm256_set1_epi32(multiplier_pair(21709, 0)),
                        _mm256_set1_epi32(multiplier_pair(-32768, 5329)),
                        _mm256_set1_epi32(multiplier_pair(27439, 0)),
                        _mm256_set1_epi32(32767),
                        _mm256_set1_epi32(8421375),
                        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)};
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const std::uint8_t* pixels = rgba + 4 * i;
    // One round reads 128 bytes, two 64-byte cache lines, hence two prefetches, eight rounds
    // ahead. Near the end of the image they may point past the pixels; a prefetch is only a hint
    // and does not fault.
    _mm_prefetch(reinterpret_cast<const char*>(pixels + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(pixels + 1088), _MM_HINT_T0);
    __m256i y0, y1, y2, y3, cb0, cb1, cb2, cb3, cr0, cr1, cr2, cr3;
    eight_avx2(k, pixels, y0, cb0, cr0);
    eight_avx2(k, pixels + 32, y1, cb1, cr1);
    eight_avx2(k, pixels + 64, y2, cb2, cr2);
    eight_avx2(k, pixels + 96, y3, cb3, cr3);
    store32_avx2(k, y + i, y0, y1, y2, y3);
    store32_avx2(k, cb + i, cb0, cb1, cb2, cb3);
    store32_avx2(k, cr + i, cr0, cr1, cr2, cr3);
  }
  // Up to 31 pixels remain. A count of 60 splits into 32 here, 16 in the SSE2 loop and 12 in the
  // plain one.
  ycbcr_sse2(rgba + 4 * i, count - i, y + i, cb + i, cr + i);
}

}  // namespace

#endif

// Runs the path it is told to without checking the processor, so the caller must not name a level
// the CPU lacks. A level with no case of its own falls to the plain loop.
void rgba_to_ycbcr_using(CpuLevel path, const std::uint8_t* rgba, std::size_t count, std::uint8_t* y,
                         std::uint8_t* cb, std::uint8_t* cr) {
  switch (path) {
#if defined(JPEG_YCBCR_X86)
    case CpuLevel::Avx2: return ycbcr_avx2(rgba, count, y, cb, cr);
    case CpuLevel::Sse2: return ycbcr_sse2(rgba, count, y, cb, cr);
#endif
    default: return rgba_to_ycbcr_plain(rgba, count, y, cb, cr);
  }
}

void rgba_to_ycbcr(const std::uint8_t* rgba, std::size_t count, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  rgba_to_ycbcr_using(fastest_cpu_level(), rgba, count, y, cb, cr);
}

Strip make_strip(std::uint32_t width) {
  Strip strip;
  strip.padded_width = (width + JPEG_BLOCK - 1) / JPEG_BLOCK * JPEG_BLOCK;
  // Three planes of eight rows in one block; Strip::row relies on this layout and on
  // `padded_width` as the stride.
  strip.samples.resize(std::size_t{3} * JPEG_BLOCK * strip.padded_width);
  return strip;
}

void fill_strip_from_rows(const std::uint8_t* rgba_rows, std::uint32_t width, int rows, Strip& strip) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* rgba = rgba_rows + std::size_t{4} * width * r;
    rgba_to_ycbcr(rgba, width, strip.row(0, r), strip.row(1, r), strip.row(2, r));
    for (int c = 0; c < 3; ++c) {
      std::uint8_t* samples = strip.row(c, r);
      // Width must be at least 1, as the last real column is the fill value. At width 20 columns
      // 20 to 23 repeat column 19; at a multiple of 8 the length is 0 and nothing is written.
      std::memset(samples + width, samples[width - 1], strip.padded_width - width);
    }
  }
  // Without this a short last block row would still hold samples of the strip's previous contents,
  // and they would be coded into the image.
  for (int r = rows; r < JPEG_BLOCK; ++r)
    for (int c = 0; c < 3; ++c) std::memcpy(strip.row(c, r), strip.row(c, rows - 1), strip.padded_width);
}

void fill_strip(const RgbaRaster& canvas, std::uint32_t block_row, Strip& strip) {
  std::uint32_t first = block_row * JPEG_BLOCK;
  // At height 20, block row 2 starts at row 16 and has min(8, 4) = 4 rows. `block_row` must lie
  // inside the canvas, or the unsigned subtraction wraps and yields a full 8.
  int rows = static_cast<int>(std::min<std::uint32_t>(JPEG_BLOCK, canvas.height - first));
  // Starting the product with size_t keeps the byte offset of a large canvas from wrapping at 32
  // bits on 64-bit targets.
  fill_strip_from_rows(canvas.pixels.data() + std::size_t{4} * canvas.width * first, canvas.width, rows, strip);
}
