#include "pipeline/stages/chroma_key.h"

#include <cstdlib>
#include <limits>

#include "pipeline/stages/chroma_key_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// No distance of colours with channels 0..255 to a key with components
// 0..255 exceeds 3 x 255.
constexpr std::int64_t MAX_NARROW_DISTANCE = 765;

bool in_byte_range(std::int64_t v) { return v >= 0 && v <= 255; }

// |a - b| of 64-bit values, modulo 2^64.
std::uint64_t wrapping_distance(std::uint64_t a, std::uint64_t b) {
  std::uint64_t d = a - b;
  return static_cast<std::int64_t>(d) < 0 ? std::uint64_t{0} - d : d;
}

}  // namespace

void key_alpha_any(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key, std::int64_t threshold) {
  auto kr = static_cast<std::uint64_t>(key.r), kg = static_cast<std::uint64_t>(key.g),
       kb = static_cast<std::uint64_t>(key.b);
  for (std::size_t i = 0; i < pixel_count; ++i) {
    std::uint8_t* p = pixels + 4 * i;
    std::uint64_t d = wrapping_distance(p[0], kr) + wrapping_distance(p[1], kg) + wrapping_distance(p[2], kb);
    if (static_cast<std::int64_t>(d) <= threshold) p[3] = 0;
  }
}

void key_alpha_narrow_plain(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key,
                             std::int32_t threshold) {
  auto kr = static_cast<int>(key.r), kg = static_cast<int>(key.g), kb = static_cast<int>(key.b);
  for (std::size_t i = 0; i < pixel_count; ++i) {
    std::uint8_t* p = pixels + 4 * i;
    int d = std::abs(p[0] - kr) + std::abs(p[1] - kg) + std::abs(p[2] - kb);
    if (d <= threshold) p[3] = 0;
  }
}

void key_alpha_narrow(std::uint8_t* pixels, std::size_t pixel_count, const KeyColour& key, std::int32_t threshold) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four pixels per step: byte-wise |channel - key| (alpha against a key byte
  // of 0, then masked off), the three bytes of each pixel summed into its
  // 32-bit lane, compared with the threshold, and alpha cleared where keyed.
  auto key_word = static_cast<std::uint32_t>(key.r) | static_cast<std::uint32_t>(key.g) << 8 |
                  static_cast<std::uint32_t>(key.b) << 16;
  const __m128i key_bytes = _mm_set1_epi32(static_cast<int>(key_word));
  const __m128i colour_mask = _mm_set1_epi32(0x00FFFFFF);
  const __m128i alpha_mask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i low_words = _mm_set1_epi32(0x0000FFFF);
  const __m128i limit = _mm_set1_epi32(threshold);
  for (; i + 4 <= pixel_count; i += 4) {
    auto* p = reinterpret_cast<__m128i*>(pixels + 4 * i);
    __m128i v = _mm_loadu_si128(p);
    __m128i diff = _mm_or_si128(_mm_subs_epu8(v, key_bytes), _mm_subs_epu8(key_bytes, v));
    diff = _mm_and_si128(diff, colour_mask);
    __m128i pairs = _mm_add_epi16(_mm_and_si128(diff, low_bytes), _mm_srli_epi16(diff, 8));  // R+G, B
    __m128i distance = _mm_add_epi32(_mm_and_si128(pairs, low_words), _mm_srli_epi32(pairs, 16));
    __m128i kept = _mm_cmpgt_epi32(distance, limit);
    __m128i cleared = _mm_andnot_si128(kept, alpha_mask);
    _mm_storeu_si128(p, _mm_andnot_si128(cleared, v));
  }
#endif
  key_alpha_narrow_plain(pixels + 4 * i, pixel_count - i, key, threshold);
}

void apply_chroma_key_to_pixels(std::uint8_t* pixels, std::size_t pixel_count, const std::optional<KeyColour>& key,
                                std::int64_t tolerance) {
  if (!key || tolerance <= 0) return;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t threshold = tolerance > max / 3 ? max : 3 * tolerance;
  if (in_byte_range(key->r) && in_byte_range(key->g) && in_byte_range(key->b)) {
    if (threshold >= MAX_NARROW_DISTANCE) {
      for (std::size_t i = 0; i < pixel_count; ++i) pixels[4 * i + 3] = 0;
    } else {
      key_alpha_narrow(pixels, pixel_count, *key, static_cast<std::int32_t>(threshold));
    }
    return;
  }
  key_alpha_any(pixels, pixel_count, *key, threshold);
}

void apply_chroma_key(RgbaRaster& person, const std::optional<KeyColour>& key, std::int64_t tolerance) {
  apply_chroma_key_to_pixels(person.pixels.data(), std::size_t{person.width} * person.height, key, tolerance);
}
