// Damaged files of each format, made by flipping, cutting and overwriting
// bytes of good ones with a fixed seed: each load ends in a raster of the
// right size or in one of the failure families, never in a crash or hang.

#include <gtest/gtest.h>

#include <random>

#include "image_fixtures.h"
#include "pipeline/load.h"

using namespace fixtures;

namespace {

bool is_known_failure(const std::string& text, const std::string& name) {
  return text == "failed to fill whole buffer" || text == "Memory limit exceeded" ||
         text.rfind("Format error decoding " + name, 0) == 0 ||
         (name == "Jpeg" && text.rfind("The decoder for Jpeg does not support the format features ", 0) == 0);
}

Bytes mutate(const Bytes& good, std::mt19937& rng) {
  Bytes b = good;
  std::uniform_int_distribution<std::size_t> at(0, b.size() - 1);
  switch (rng() % 4) {
    case 0:  // a few flipped bits
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) b[at(rng)] ^= static_cast<char>(1 << (rng() % 8));
      break;
    case 1:  // a run of bytes set to an extreme
      for (std::size_t i = at(rng), n = 1 + rng() % 8; i < b.size() && n > 0; ++i, --n) b[i] = (rng() % 2) ? '\xFF' : '\0';
      break;
    case 2:  // cut, then a flip
      b.resize(at(rng) + 1);
      b[rng() % b.size()] ^= 0x10;
      break;
    default:  // a span copied over another place
    {
      std::size_t from = at(rng), to = at(rng), n = 1 + rng() % 16;
      for (std::size_t i = 0; i < n && from + i < b.size() && to + i < b.size(); ++i) b[to + i] = good[from + i];
      b[to] ^= 0x55;
    }
  }
  return b;
}

void run_mutations(const Bytes& good, const std::string& file_name, const std::string& format_name, unsigned seed) {
  std::mt19937 rng(seed);
  TempDir dir;
  for (int round = 0; round < 400; ++round) {
    Bytes damaged = mutate(good, rng);
    auto result = load_rgba(dir.file(file_name, damaged));
    if (result.ok()) {
      const RgbaRaster& raster = result.value();
      ASSERT_EQ(raster.pixels.size(), std::size_t{4} * raster.width * raster.height) << round;
    } else {
      ASSERT_TRUE(is_known_failure(result.failure().detail, format_name))
          << round << ": " << result.failure().detail;
    }
  }
}

}  // namespace

TEST(LoadMutations, Png) {
  PngImage img = small_rgba_png(24, 16);
  img.interlaced = true;
  img.before_idat = png_chunk("tEXt", Bytes("k") + '\0' + "v");
  run_mutations(make_png(img), "m.png", "Png", 1);
  PngImage palette;
  palette.width = 17, palette.height = 9, palette.depth = 4, palette.color_type = 3;
  palette.samples.assign(17 * 9, 3);
  palette.before_idat = png_chunk("PLTE", Bytes(48, '\x40')) + png_chunk("tRNS", Bytes(4, '\x80'));
  run_mutations(make_png(palette), "m.png", "Png", 2);
}

TEST(LoadMutations, Jpeg) {
  JpegImage img;
  img.width = 24, img.height = 16;
  img.samples = pattern(24 * 16 * 3, 1);
  run_mutations(encode_jpeg(img), "m.jpg", "Jpeg", 3);
  img.progressive = true;
  run_mutations(encode_jpeg(img), "m.jpg", "Jpeg", 4);
}

TEST(LoadMutations, Webp) {
  std::vector<std::uint8_t> px = pattern(24 * 16 * 4, 2);
  run_mutations(encode_webp_lossless_rgba(px, 24, 16), "m.webp", "WebP", 5);
  run_mutations(encode_webp_lossy_rgba(px, 24, 16), "m.webp", "WebP", 6);
}
