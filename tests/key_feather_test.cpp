// The chroma key and the edge feather: which alpha bytes change, to what, and
// that nothing else ever does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "pipeline/stages/chroma_key.h"
#include "pipeline/stages/chroma_key_kernels.h"
#include "pipeline/stages/feather.h"

namespace {

// Checks the two stages that edit alpha in place, keying by colour and fading towards the borders,
// mostly by copying a raster, running the stage on one copy and comparing bytes. Fixed tables pin
// exact results at the boundaries. Randomised rounds compare a faster routine with a slower
// reference, either another kernel or a scan written out in the test. The random tests seed their
// own generator with a constant, so a failing round repeats on the next run.
constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

// Randomises all four channels, alpha included. The generator is taken by reference, so successive
// calls continue one sequence; adding a draw anywhere changes the rasters that follow it.
RgbaRaster random_raster(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
  RgbaRaster r = make_raster(width, height);
  for (auto& b : r.pixels) b = static_cast<std::uint8_t>(random());
  return r;
}

// Every byte but the alpha bytes is unchanged.
void expect_only_alpha_changed(const RgbaRaster& before, const RgbaRaster& after) {
  // A failed ASSERT returns from this helper only, so the calling test carries on with its own
  // checks. The size check must come first because the loop indexes both buffers by the length of
  // `before`.
  ASSERT_EQ(before.pixels.size(), after.pixels.size());
  for (std::size_t i = 0; i < before.pixels.size(); ++i)
    if (i % 4 != 3) {
      ASSERT_EQ(before.pixels[i], after.pixels[i]) << "byte " << i;
    }
}

// Widening to size_t before multiplying keeps the offset from wrapping at 32 bits. In a raster 5
// wide, (2, 1) is pixel 7, whose alpha is byte 31.
std::uint8_t alpha_at(const RgbaRaster& r, std::uint32_t x, std::uint32_t y) {
  return r.pixels[std::size_t{4} * (std::size_t{y} * r.width + x) + 3];
}

// Uniform alpha over colours that differ from pixel to pixel, so a stray write to a colour byte is
// likely to show. The products wrap modulo 256: at byte 40, red is 280 - 256 = 24.
RgbaRaster opaque(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  RgbaRaster r = make_raster(width, height);
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    r.pixels[i] = static_cast<std::uint8_t>(i * 7);
    r.pixels[i + 1] = static_cast<std::uint8_t>(i * 13);
    r.pixels[i + 2] = static_cast<std::uint8_t>(i * 29);
    r.pixels[i + 3] = alpha;
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- chroma key

TEST(ChromaKey, WhichPixelsAreKeyed) {
  struct Case {
    std::optional<KeyColour> key;
    std::int64_t tolerance;
    std::uint8_t r, g, b;
    bool keyed;
  };
  // A pixel is keyed when the sum of its three absolute channel differences is at most 3 x
  // tolerance, and the rows sit in pairs on either side of that limit. INT64_MAX_VALUE / 3 + 1 is
  // the smallest tolerance whose triple no longer fits in 64 bits; the distance there is only
  // 2000005, so the pixel must still be keyed.
  const Case cases[] = {
      {KeyColour{0, 255, 0}, 10, 10, 245, 10, true},     // distance 30 = 3 x 10: inclusive
      {KeyColour{0, 255, 0}, 10, 10, 245, 11, false},    // distance 31
      {KeyColour{0, 255, 0}, 0, 0, 255, 0, false},       // tolerance 0: off, even at distance 0
      {KeyColour{0, 255, 0}, -5, 0, 255, 0, false},
      {std::nullopt, 100, 0, 255, 0, false},             // no key colour: off
      {KeyColour{0, 0, 0}, 255, 255, 255, 255, true},    // 765: the largest distance
      {KeyColour{0, 0, 0}, 254, 255, 255, 255, false},   // 765 > 762
      {KeyColour{0, 0, 0}, 254, 255, 255, 252, true},    // 762
      {KeyColour{0, 0, 0}, INT64_MAX_VALUE, 255, 255, 255, true},  // 3 x t saturates
      {KeyColour{1000000, -1000000, 5}, INT64_MAX_VALUE / 3 + 1, 0, 0, 0, true},
      {KeyColour{-10, 265, 0}, 7, 0, 255, 0, true},      // components out of range: 10 + 10 + 0 <= 21
      {KeyColour{-10, 265, 0}, 6, 0, 255, 0, false},     // 20 > 18
  };
  for (const Case& c : cases) {
    // Nine pixels of the colour: the four-at-a-time loop and the tail both run.
    RgbaRaster r = make_raster(3, 3);
    for (std::uint32_t i = 0; i < 9; ++i) {
      // Alphas run from 200 to 208: none is 0, so clearing is visible, and all differ, so a value
      // written to the wrong pixel is caught.
      const std::uint8_t px[4] = {c.r, c.g, c.b, static_cast<std::uint8_t>(200 + i)};
      std::memcpy(r.pixels.data() + 4 * i, px, 4);
    }
    RgbaRaster before = r;
    apply_chroma_key(r, c.key, c.tolerance);
    expect_only_alpha_changed(before, r);
    for (std::uint32_t i = 0; i < 9; ++i)
      EXPECT_EQ(alpha_at(r, i % 3, i / 3), c.keyed ? 0 : 200 + i)
          << "tolerance " << c.tolerance << " colour " << int{c.r} << "," << int{c.g} << "," << int{c.b};
  }
}

TEST(ChromaKey, FastLoopEqualsGeneralLoop) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    // Lengths from 0 to 39 cover the empty raster, runs shorter than four pixels and every
    // remainder after groups of four.
    auto pixels = static_cast<std::size_t>(random() % 40);
    RgbaRaster r = random_raster(static_cast<std::uint32_t>(pixels), 1, random);
    KeyColour key{static_cast<std::int64_t>(random() % 256), static_cast<std::int64_t>(random() % 256),
                  static_cast<std::int64_t>(random() % 256)};
    // Near-key colours so that the threshold cuts through the raster.
    for (std::size_t i = 0; i < pixels; ++i)
      if (random() % 2) {
        // Red lands 0 to 8 above the key and green 0 to 8 below, while blue stays random. Near the
        // ends of the range the cast wraps, so key red 250 plus 8 becomes 2, a far colour instead
        // of a near one.
        r.pixels[4 * i] = static_cast<std::uint8_t>(key.r + random() % 9);
        r.pixels[4 * i + 1] = static_cast<std::uint8_t>(key.g - random() % 9);
      }
    // Every third round draws from 0 to 764, nearly the whole span of distances; the others stay
    // below 40, where the near-key pixels lie.
    auto threshold = static_cast<std::int32_t>(round % 3 == 0 ? random() % 765 : random() % 40);
    // Each kernel writes into its buffer, so each needs its own copy of the same input.
    RgbaRaster general = r, fast = r, plain = r;
    key_alpha_any(general.pixels.data(), pixels, key, threshold);
    key_alpha_narrow(fast.pixels.data(), pixels, key, threshold);
    key_alpha_narrow_plain(plain.pixels.data(), pixels, key, threshold);
    ASSERT_EQ(fast.pixels, general.pixels) << "round " << round;
    ASSERT_EQ(plain.pixels, general.pixels) << "round " << round;
  }
}

TEST(ChromaKey, FarOutsideComponentsOnlyTouchAlpha) {
  std::mt19937 random(9);
  // Subtracting a pixel value from these components, or adding up the differences, can exceed 64
  // bits: 255 - INT64_MIN_VALUE already does.
  const KeyColour keys[] = {{INT64_MIN_VALUE, INT64_MAX_VALUE, 0},
                            {INT64_MAX_VALUE, INT64_MAX_VALUE, INT64_MAX_VALUE},
                            {INT64_MIN_VALUE, INT64_MIN_VALUE, INT64_MIN_VALUE},
                            {4000000000000000000, -4000000000000000000, 255}};
  for (const KeyColour& key : keys) {
    for (std::int64_t tolerance : {std::int64_t{1}, std::int64_t{1000}, INT64_MAX_VALUE}) {
      RgbaRaster r = random_raster(7, 5, random);
      RgbaRaster before = r;
      apply_chroma_key(r, key, tolerance);
      expect_only_alpha_changed(before, r);
      for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 7; ++x) {
          std::uint8_t a = alpha_at(r, x, y);
          // Either outcome is accepted, so this test does not fix which pixels are keyed, only
          // that no third alpha value appears.
          EXPECT_TRUE(a == 0 || a == alpha_at(before, x, y));
        }
    }
  }
}

// ---------------------------------------------------------------- feather

TEST(Feather, NoActionCases) {
  std::mt19937 random(3);
  struct Case {
    std::uint32_t width, height, feather;
  };
  // The band is the smallest of feather, width / 2 and height / 2. A side of 1 halves to 0, so
  // even the largest 32-bit feather changes nothing.
  const Case cases[] = {{8, 8, 0}, {1, 9, 5}, {9, 1, 5}, {1, 1, 100}, {1, 30, 4294967295u}};
  for (const Case& c : cases) {
    RgbaRaster r = random_raster(c.width, c.height, random);
    RgbaRaster before = r;
    feather_edges(r, c.feather);
    EXPECT_EQ(r.pixels, before.pixels) << c.width << "x" << c.height << " feather " << c.feather;
  }
}

TEST(Feather, FiveByFiveBandOfTwo) {
  RgbaRaster r = opaque(5, 5);
  RgbaRaster before = r;
  feather_edges(r, 2);
  expect_only_alpha_changed(before, r);
  // Alpha is scaled by distance / band: 0 / 2 on the border, 1 / 2 one pixel in, and the centre at
  // distance 2 is outside the band.
  const std::uint8_t expected[5][5] = {{0, 0, 0, 0, 0},
                                       {0, 128, 128, 128, 0},  // 255 x 0.5 = 127.5 rounds up
                                       {0, 128, 255, 128, 0},
                                       {0, 128, 128, 128, 0},
                                       {0, 0, 0, 0, 0}};
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(alpha_at(r, x, y), expected[y][x]) << x << "," << y;
}

TEST(Feather, BandLimitedByHalfTheSmallerSide) {
  // 10 x 4 with feather 5: the band is 2, half the height.
  RgbaRaster r = opaque(10, 4);
  // Values go from 1 to 235, so none wraps. With 4 rows and a band of 2, every pixel is at
  // distance 0 or 1 and none keeps its alpha.
  for (std::uint32_t i = 0; i < 40; ++i) r.pixels[4 * i + 3] = static_cast<std::uint8_t>(i * 6 + 1);  // odd alphas
  RgbaRaster before = r;
  feather_edges(r, 5);
  expect_only_alpha_changed(before, r);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      bool outer = x == 0 || y == 0 || x == 9 || y == 3;
      std::uint8_t a = alpha_at(before, x, y);
      EXPECT_EQ(alpha_at(r, x, y), outer ? 0 : (a + 1) / 2) << x << "," << y;  // halves of odd values round up
    }

  // On 7 x 30 a feather of 100 acts like one of 3.
  std::mt19937 random(8);
  RgbaRaster wide = random_raster(7, 30, random);
  RgbaRaster narrow = wide;
  feather_edges(wide, 100);
  feather_edges(narrow, 3);
  EXPECT_EQ(wide.pixels, narrow.pixels);
}

TEST(Feather, QuotientFirstThenProduct) {
  // 45 x (7 / 10) lies just below 31.5 in double precision: 31, not 32.
  RgbaRaster r = opaque(24, 24, 45);
  feather_edges(r, 10);
  // Multiplying first would give 315 / 10 = 31.5 exactly, which rounds to 32, so this value
  // detects a reordered formula.
  EXPECT_EQ(alpha_at(r, 7, 12), 31);
  EXPECT_EQ(alpha_at(r, 12, 16), 31);  // 7 from the bottom
  EXPECT_EQ(alpha_at(r, 11, 11), 45);  // 11 from every border
  EXPECT_EQ(alpha_at(r, 10, 11), 45);  // 10: the first distance left alone
  EXPECT_EQ(alpha_at(r, 9, 11), 41);   // 45 x 0.9 = 40.5
  EXPECT_EQ(alpha_at(r, 0, 11), 0);

  RgbaRaster cleared = opaque(24, 24, 0);
  feather_edges(cleared, 10);
  EXPECT_EQ(cleared.pixels, opaque(24, 24, 0).pixels);
}

TEST(Feather, EqualsTheFullScanOverEveryPixel) {
  // Visiting only the band must give what the definition gives when every
  // pixel is visited.
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    // Half a side reaches 20 and feather 24, so across the rounds either one can set the band, and
    // sides of 1 leave none.
    auto width = static_cast<std::uint32_t>(1 + random() % 40);
    auto height = static_cast<std::uint32_t>(1 + random() % 40);
    auto feather = static_cast<std::uint32_t>(random() % 25);
    RgbaRaster r = random_raster(width, height, random);
    RgbaRaster expected = r;
    std::uint32_t v = std::min({feather, width / 2, height / 2});
    if (v > 0) {
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
          // Distance to the nearest border, 0 on the border itself. In a 24 x 24 raster, (12, 16)
          // gives min(12, 16, 11, 7) = 7.
          std::uint32_t d = std::min({x, y, width - 1 - x, height - 1 - y});
          if (d >= v) continue;
          std::uint8_t& a = expected.pixels[std::size_t{4} * (std::size_t{y} * width + x) + 3];
          // Rewriting `expected` in place is sound because each result depends only on that
          // pixel's own alpha and position. The brackets matter: the quotient is rounded to a
          // double before the product, and std::round takes halves away from zero.
          double q = std::round(static_cast<double>(a) * (static_cast<double>(d) / static_cast<double>(v)));
          a = static_cast<std::uint8_t>(std::clamp(q, 0.0, 255.0));
        }
    }
    feather_edges(r, feather);
    ASSERT_EQ(r.pixels, expected.pixels) << width << "x" << height << " feather " << feather;
  }
}
