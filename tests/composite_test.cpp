// Compositing: placement, clipping, the three coverage cases and the blend.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/stages/blend.h"
#include "pipeline/stages/composite.h"

namespace {

using Pixel = std::vector<std::uint8_t>;

RgbaRaster filled(std::uint32_t width, std::uint32_t height, const Pixel& colour) {
  RgbaRaster r = make_raster(width, height);
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) std::memcpy(r.pixels.data() + i, colour.data(), 4);
  return r;
}

// A base whose every pixel differs, so a misplaced copy shows.
RgbaRaster patterned(std::uint32_t width, std::uint32_t height) {
  RgbaRaster r = make_raster(width, height);
  for (std::size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 256);
  return r;
}

Pixel pixel_at(const RgbaRaster& r, std::uint32_t x, std::uint32_t y) {
  auto at = r.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{4} * (std::size_t{y} * r.width + x));
  return Pixel(at, at + 4);
}

}  // namespace

TEST(Blend, IntegerFormEqualsDoubleFormForAllInputs) {
  for (int alpha = 0; alpha < 256; ++alpha)
    for (int base = 0; base < 256; ++base)
      for (int person = 0; person < 256; ++person) {
        auto b = static_cast<std::uint8_t>(base), p = static_cast<std::uint8_t>(person),
             a = static_cast<std::uint8_t>(alpha);
        ASSERT_EQ(blend_channel(b, p, a), blend_channel_double(b, p, a))
            << "base " << base << " person " << person << " alpha " << alpha;
      }
}

TEST(Composite, CoverageCases) {
  struct Case {
    Pixel base, person, expected;
  };
  const Case cases[] = {
      {{9, 8, 7, 6}, {200, 100, 50, 0}, {9, 8, 7, 6}},              // alpha 0: base kept, alpha included
      {{9, 8, 7, 6}, {200, 100, 50, 255}, {200, 100, 50, 255}},     // alpha 255: person copied
      {{0, 0, 0, 255}, {255, 255, 255, 128}, {128, 128, 128, 255}},
      {{10, 20, 30, 255}, {250, 130, 0, 64}, {70, 48, 22, 255}},
      {{10, 20, 30, 0}, {250, 130, 0, 64}, {70, 48, 22, 255}},      // whatever the base's alpha
      {{100, 50, 200, 0}, {0, 0, 0, 1}, {100, 50, 199, 255}},       // transparent base becomes opaque
      {{0, 0, 0, 0}, {7, 7, 7, 254}, {7, 7, 7, 255}},
  };
  for (const Case& c : cases) {
    RgbaRaster canvas = composite_onto(filled(1, 1, c.base), filled(1, 1, c.person), PlacementBox{0, 0, 1, 1});
    EXPECT_EQ(pixel_at(canvas, 0, 0), c.expected);
  }
}

TEST(Composite, PlacementAndClipping) {
  // An opaque person at the offset round(clamp(x) x W), round(clamp(y) x H):
  // every canvas pixel is either the person's colour, where the person
  // covers it, or the base's own.
  struct Case {
    std::uint32_t base_width, base_height, person_width, person_height;
    double x, y;
    std::uint32_t left, top;
  };
  const Case cases[] = {
      {101, 3, 2, 1, 0.5, 0.25, 51, 1},   // 50.5 -> 51, 0.75 -> 1
      {10, 10, 3, 3, -0.5, -7.0, 0, 0},   // below 0 counts as 0
      {10, 10, 3, 3, 1.0, 0.0, 10, 0},    // x = 1: entirely outside
      {10, 10, 3, 3, 0.0, 4.0, 0, 10},    // y above 1 counts as 1
      {10, 8, 6, 5, 0.7, 0.5, 7, 4},      // cut off at the right and the bottom
      {4, 4, 9, 9, 0.0, 0.0, 0, 0},       // larger than the base: the base's size stays
      {7, 5, 1, 1, 0.99, 0.99, 7, 5},     // 6.93 -> 7 and 4.95 -> 5: outside
  };
  const Pixel colour = {1, 2, 3, 255};
  for (const Case& c : cases) {
    RgbaRaster base = patterned(c.base_width, c.base_height);
    RgbaRaster canvas = composite_onto(base, filled(c.person_width, c.person_height, colour), PlacementBox{c.x, c.y, 0.5, 0.5});
    ASSERT_EQ(canvas.width, c.base_width);
    ASSERT_EQ(canvas.height, c.base_height);
    ASSERT_EQ(canvas.pixels.size(), base.pixels.size());
    for (std::uint32_t y = 0; y < c.base_height; ++y)
      for (std::uint32_t x = 0; x < c.base_width; ++x) {
        bool covered = x >= c.left && x < c.left + c.person_width && y >= c.top && y < c.top + c.person_height;
        ASSERT_EQ(pixel_at(canvas, x, y), covered ? colour : pixel_at(base, x, y))
            << "x " << c.x << " y " << c.y << " at " << x << "," << y;
      }
  }
}

TEST(Composite, PersonPixelsLandAtTheirOwnPlaces) {
  // A person whose pixels all differ, clipped at the right: each visible
  // person pixel (c, r) lands at (left + c, top + r).
  RgbaRaster person = make_raster(4, 3);
  for (std::size_t i = 0; i < person.pixels.size(); i += 4) {
    const std::uint8_t px[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1), 99, 255};
    std::memcpy(person.pixels.data() + i, px, 4);
  }
  RgbaRaster canvas = composite_onto(patterned(6, 6), person, PlacementBox{0.5, 1.0 / 6.0, 1, 1});
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(pixel_at(canvas, 3 + c, 1 + r), pixel_at(person, c, r));
}

TEST(Composite, CanvasReusesTheBaseBuffer) {
  RgbaRaster base = patterned(5, 4);
  const std::uint8_t* buffer = base.pixels.data();
  RgbaRaster canvas = composite_onto(std::move(base), filled(2, 2, {0, 0, 0, 0}), PlacementBox{0.2, 0.2, 1, 1});
  EXPECT_EQ(canvas.pixels.data(), buffer);
  EXPECT_EQ(canvas.pixels, patterned(5, 4).pixels);
}
