// load_rgba on x.webp. Beyond the common properties, a file that loads gives
// the same pixels as libwebp's one-call RGBA decode.
//
// The RIFF header and every chunk declare their sizes; after most mutations
// the mutator below makes them agree with the bytes again, so that the
// decoder sees the mutated image data instead of a size mismatch.

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "fuzz_load.h"

namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// "RIFF", size of the rest, "WEBP", then chunks: fourcc, size, data padded
// to an even length. The last chunk takes whatever bytes remain.
void fix_sizes(std::uint8_t* data, std::size_t size) {
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0) return;
  put_le32(data + 4, static_cast<std::uint32_t>(size - 8));
  std::size_t at = 12;
  while (at + 8 <= size) {
    std::size_t length = get_le32(data + at + 4);
    std::size_t room = size - at - 8;
    if (length + (length & 1) >= room) {
      put_le32(data + at + 4, static_cast<std::uint32_t>(room));
      return;
    }
    at += 8 + length + (length & 1);
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                              unsigned int seed) {
  std::minstd_rand random(seed);
  size = LLVMFuzzerMutate(data, size, max_size);
  if (random() % 8 != 0) fix_sizes(data, size);
  return size;
}

// A file loads exactly when libwebp's one-call decode of it, ended at the
// RIFF end, gives an image: the loader reads the bitstream on past a chunk's
// claimed end to the RIFF end but never further, and the pixels are the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = fuzz::check_load("webp", "WebP", data, size);
  // libwebp also takes a bare bitstream; the loader only RIFF files.
  const bool riff_file = size >= 12 && std::memcmp(data, "RIFF", 4) == 0;
  std::size_t riff = riff_file ? std::min<std::size_t>(size, 8 + std::size_t{get_le32(data + 4)}) : size;
  int width = 0, height = 0;
  std::uint8_t* reference = WebPDecodeRGBA(data, riff, &width, &height);
  FUZZ_CHECK(loaded.ok() ? reference != nullptr : !riff_file || reference == nullptr);
  if (loaded.ok()) {
    const RgbaRaster* raster = &loaded.value();
    FUZZ_CHECK(static_cast<std::uint32_t>(width) == raster->width && static_cast<std::uint32_t>(height) == raster->height);
    FUZZ_CHECK(std::equal(raster->pixels.begin(), raster->pixels.end(), reference));
  }
  WebPFree(reference);
  return 0;
}
