// Damaged files of each format. Every prefix of good files, in one table over
// the three formats, fails with the text of a cut file. Files made by
// flipping, cutting and overwriting bytes of good ones with a fixed seed end
// in a raster of the right size or in one of the failure families, never in
// a crash or hang.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"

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
      ASSERT_TRUE(is_known_failure(result.failure().detail, format_name)) << round << ": " << result.failure().detail;
    }
  }
}

}  // namespace

// Every length short of the whole file fails. PNG and WebP report the data
// running out as an I/O failure; JPEG does so within its first marker and
// after it as a premature end, and loads without its final EOI marker, then
// to the pixels of the whole file. Chunks passed over before and after the
// image are cut too.
TEST(CutFiles, EveryLengthShortOfTheImageFails) {
  const std::string SHORT_READ = "failed to fill whole buffer";
  struct Cut {
    std::string what;
    std::string name;  // the file name, for the format
    Bytes file;
    std::size_t loads_from;       // lengths from here on load as the whole file
    std::size_t short_read_below; // shorter cuts fail as a short read, longer ones with `later`
    std::string later;
  };
  auto png = [&](const std::string& what, PngCase k) {
    return Cut{what, "cut.png", png_case(k).first, SIZE_MAX, SIZE_MAX, ""};
  };
  auto webp = [&](const std::string& what, Bytes file) { return Cut{what, "cut.webp", file, SIZE_MAX, SIZE_MAX, ""}; };
  auto jpeg = [&](const std::string& what, const JpegImage& img) {
    Bytes file = encode_jpeg(img);
    EXPECT_EQ(file.substr(file.size() - 2), "\xFF\xD9") << what;
    return Cut{what, "cut.jpg", file, file.size() - 2, 2, "Format error decoding Jpeg: Premature end of JPEG file"};
  };

  JpegImage progressive = colour_image(23, 17);
  progressive.progressive = true;
  // Three sequential scans, one per component: a cut between two of them
  // leaves a colour plane missing.
  JpegImage planes = colour_image(23, 17);
  for (int c = 0; c < 3; ++c) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1, scan.component_index[0] = c, scan.Ss = 0, scan.Se = 63;
    planes.scans.push_back(scan);
  }
  JpegImage restarts = colour_image(23, 17);
  restarts.restart_interval = 1;
  Bytes lossless = encode_webp_lossless_rgba(rgba_with_alpha(11, 9), 11, 9);

  const Cut cuts[] = {
      png("PNG RGBA 8-bit", PngCase{6, 8, false, false}),
      png("PNG grey 16-bit, tRNS, interlaced", PngCase{0, 16, true, true}),
      png("PNG palette 2-bit, tRNS", PngCase{3, 2, true, false}),
      jpeg("JPEG baseline", colour_image(23, 17)),
      jpeg("JPEG progressive", progressive),
      jpeg("JPEG sequential scan per component", planes),
      jpeg("JPEG restart marker after every MCU", restarts),
      webp("WebP lossless", lossless),
      webp("WebP lossy with alpha", encode_webp_lossy_rgba(rgba_with_alpha(11, 9), 11, 9)),
      webp("WebP lossy", encode_webp_lossy_rgb(pattern(11 * 9 * 3, 12), 11, 9)),
      webp("WebP extended, profile and Exif", riff_webp(vp8x_chunk(0x20 | 0x10 | 0x08, 11, 9) +
                                                        riff_chunk("ICCP", Bytes(31, 'p')) + webp_chunks(lossless) +
                                                        riff_chunk("EXIF", Bytes(17, 'e')))),
  };
  for (const Cut& c : cuts) {
    TempDir dir;
    auto whole = load_rgba(dir.file(c.name, c.file));
    ASSERT_TRUE(whole.ok()) << c.what;
    for (std::size_t length = 0; length < c.file.size(); ++length) {
      SCOPED_TRACE(testing::Message() << c.what << ", length " << length << " of " << c.file.size());
      auto result = load_rgba(dir.file(c.name, c.file.substr(0, length)));
      if (length >= c.loads_from) {
        ASSERT_TRUE(result.ok()) << result.failure().detail;
        EXPECT_EQ(raster_bytes(result.value()), raster_bytes(whole.value()));
        continue;
      }
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.failure().detail, length < c.short_read_below ? SHORT_READ : c.later);
    }
  }
}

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
