// The fitted person a row at a time: the resampler's row producer, the
// chroma key and the feather on single rows, and the blend pulling rows band
// by band give exactly the bytes of fitting, keying, feathering and
// compositing whole rasters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_level.h"
#include "pipeline/stages/chroma_key.h"
#include "pipeline/stages/composite.h"
#include "pipeline/stages/feather.h"
#include "pipeline/stages/fit.h"
#include "pipeline/stages/resample.h"

namespace {

// Noise, hard 0/255 edges (whose overshoot the clamp cuts) or a backdrop of
// key green with some pixels near it, so that the key has work to do.
RgbaRaster person_raster(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
  RgbaRaster r = make_raster(width, height);
  const int content = static_cast<int>(random() % 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::uint8_t* p = r.pixels.data() + 4 * i;
    for (int c = 0; c < 4; ++c) {
      if (content == 0) p[c] = static_cast<std::uint8_t>(random());
      if (content == 1) p[c] = random() % 2 ? 255 : 0;
    }
    if (content == 2) {
      bool backdrop = random() % 3 != 0;
      p[0] = backdrop ? static_cast<std::uint8_t>(random() % 30) : static_cast<std::uint8_t>(random());
      p[1] = backdrop ? static_cast<std::uint8_t>(255 - random() % 60) : static_cast<std::uint8_t>(random());
      p[2] = backdrop ? static_cast<std::uint8_t>(random() % 30) : static_cast<std::uint8_t>(random());
      p[3] = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 255);
    }
  }
  return r;
}

std::string shape_text(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
  return std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(tw) + "x" + std::to_string(th);
}

const std::uint8_t* row_of(const RgbaRaster& r, std::uint32_t y) {
  return r.pixels.data() + std::size_t{4} * r.width * y;
}

}  // namespace

// ---------------------------------------------------------------- the resampler's rows

TEST(ResampleRows, EveryRowIsTheWholeRastersRowForAnyKernelAndBudget) {
  // Small budgets cut the width into column runs and long windows into
  // pieces, and make the producer hold a band of several rows, whose first
  // row may repeat the last row of the band before (sources one pixel high).
  struct Size {
    std::uint32_t sw, sh, tw, th;
  };
  std::vector<Size> sizes = {{1, 1, 1, 1},     {1, 1, 9, 40},    {2, 1, 5, 37},     {301, 1, 7, 45},
                             {5000, 1, 3, 20}, {1, 300, 40, 6},  {1, 3000, 5, 2},   {640, 2, 641, 3},
                             {17, 17, 16, 18}, {3, 1000, 2, 333}, {1000, 3, 333, 2}, {40, 30, 1, 1},
                             {7, 5, 7, 9},     {7, 5, 11, 5},    {1, 7, 5, 50}};
  std::mt19937 random(7);
  auto length = [&](std::uint32_t limit) { return static_cast<std::uint32_t>(1 + random() % limit); };
  for (int i = 0; i < 50; ++i) {
    std::uint32_t limit = i % 4 == 0 ? 160 : 30;
    sizes.push_back({length(limit), length(limit), length(limit), length(limit)});
  }
  for (const Size& s : sizes) {
    RgbaRaster source = person_raster(s.sw, s.sh, random);
    const RgbaRaster reference = resample_lanczos3_using(source, s.tw, s.th, CpuLevel::Scalar);
    for (CpuLevel k : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (!cpu_level_available(k)) continue;
      for (std::size_t budget : {RESAMPLE_WEIGHT_BUDGET, std::size_t{100}, std::size_t{8 + random() % 200},
                                 std::size_t{8}}) {
        if (budget == 8 && std::size_t{s.sw} * s.sh > 5000) continue;  // every piece re-reads its rows: slow
        SCOPED_TRACE(shape_text(s.sw, s.sh, s.tw, s.th) + " budget " + std::to_string(budget) + " kernels " +
                     std::to_string(static_cast<int>(k)));
        ResampleRows rows = begin_resample_rows(source, s.tw, s.th, k, budget);
        for (std::uint32_t y = 0; y < s.th; ++y) {
          const std::uint8_t* row = next_resample_row(*rows);
          ASSERT_EQ(std::memcmp(row, row_of(reference, y), std::size_t{4} * s.tw), 0) << "row " << y;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- key and feather on rows

TEST(FittedRows, KeyAndFeatherRowByRowGiveTheWholeRastersBytes) {
  struct Key {
    std::optional<KeyColour> colour;
    std::int64_t tolerance;
  };
  const Key keys[] = {{std::nullopt, 40},           {KeyColour{0, 255, 0}, 0},   {KeyColour{0, 255, 0}, 40},
                      {KeyColour{10, 240, 5}, 254}, {KeyColour{0, 255, 0}, 300}, {KeyColour{-7, 300, 0}, 50}};
  struct Size {
    std::uint32_t width, height;
  };
  const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {5, 5}, {10, 4}, {7, 30}, {33, 21}, {3, 17}};
  const std::uint32_t feathers[] = {0, 1, 2, 3, 5, 100};
  std::mt19937 random(21);
  for (const Size& size : sizes) {
    const RgbaRaster source = person_raster(size.width, size.height, random);
    for (const Key& key : keys) {
      for (std::uint32_t feather : feathers) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " tolerance " +
                     std::to_string(key.tolerance) + " feather " + std::to_string(feather));
        RgbaRaster whole = source;
        apply_chroma_key(whole, key.colour, key.tolerance);
        feather_edges(whole, feather);
        std::vector<std::uint8_t> row(std::size_t{4} * size.width);
        for (std::uint32_t y = 0; y < size.height; ++y) {
          std::memcpy(row.data(), row_of(source, y), row.size());
          apply_chroma_key_to_pixels(row.data(), size.width, key.colour, key.tolerance);
          feather_row(row.data(), size.width, size.height, y, feather);
          ASSERT_EQ(std::memcmp(row.data(), row_of(whole, y), row.size()), 0) << "row " << y;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- fitting, keying and blending a row at a time

TEST(FittedRows, GiveTheBytesOfFittingKeyingFeatheringAndCompositingWhole) {
  struct Case {
    const char* name;
    std::uint32_t person_width, person_height;
    std::uint32_t base_width, base_height;
    PlacementBox box;
    std::uint32_t feather;
    std::uint32_t band_rows;  // the canvas rows blended at a time
  };
  const Case cases[] = {
      {"enlarged", 7, 5, 40, 30, {0.2, 0.1, 0.5, 0.8}, 3, 8},
      {"reduced", 300, 200, 100, 100, {0.1, 0.3, 0.3, 0.4}, 2, 16},
      {"enlarged across, reduced down", 9, 120, 60, 50, {0.0, 0.0, 0.9, 0.3}, 1, 5},
      {"person one pixel high", 50, 1, 40, 30, {0.3, 0.2, 0.3, 0.6}, 4, 3},
      {"person one pixel wide", 1, 40, 40, 30, {0.1, 0.1, 0.5, 0.5}, 2, 1},
      {"fitted one pixel high", 40, 30, 50, 20, {0.0, 0.5, 0.8, 0.01}, 5, 7},
      {"person of the box's size", 20, 12, 40, 24, {0.25, 0.25, 0.5, 0.5}, 2, 8},
      {"box past the right and bottom", 30, 30, 50, 40, {0.8, 0.7, 0.5, 0.6}, 3, 8},
      {"box past every edge", 30, 20, 40, 32, {-0.4, -0.1, 2.0, 1.5}, 6, 16},
      {"box outside the canvas", 10, 10, 30, 20, {1.0, 1.0, 0.3, 0.3}, 1, 8},
      // 60000 source columns reduced to 21600: the column weights of the
      // whole width exceed the budget, so the width goes in runs and the
      // rows in bands.
      {"person wider than a column run", 60000, 3, 24000, 64, {0.0, 0.1, 0.9, 0.8}, 2, 16},
      // Each output column's window spans 150000 source columns, more than
      // the budget holds: the long columns' pieces and running sums.
      {"window longer than the budget", 300000, 2, 40, 30, {0.5, 0.2, 0.05, 0.5}, 0, 4},
  };
  const std::optional<KeyColour> key = KeyColour{0, 255, 0};
  const std::int64_t tolerance = 40;
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaRaster person = person_raster(c.person_width, c.person_height, random);
    const RgbaRaster base = person_raster(c.base_width, c.base_height, random);

    // The whole-raster stages.
    Result<RgbaRaster> fit = fit_person(person, c.box, c.base_width, c.base_height);
    ASSERT_TRUE(fit.ok());
    const RgbaRaster fitted = fit.value();
    RgbaRaster treated = fitted;
    apply_chroma_key(treated, key, tolerance);
    feather_edges(treated, c.feather);
    const RgbaRaster canvas = composite_onto(base, treated, c.box);

    // The same fitted rows, one at a time.
    Result<FitSize> size = fit_size(c.box, c.base_width, c.base_height);
    ASSERT_TRUE(size.ok());
    ASSERT_EQ(size.value().width, fitted.width);
    ASSERT_EQ(size.value().height, fitted.height);
    {
      FittedRows rows = begin_fitted_rows(person, size.value());
      ASSERT_EQ(rows.width, fitted.width);
      ASSERT_EQ(rows.height, fitted.height);
      EXPECT_EQ(static_cast<bool>(rows.resampled), person.width != fitted.width || person.height != fitted.height);
      std::vector<std::uint8_t> row(std::size_t{4} * fitted.width);
      for (std::uint32_t y = 0; y < fitted.height; ++y) {
        next_fitted_row(rows, row.data());
        ASSERT_EQ(std::memcmp(row.data(), row_of(fitted, y), row.size()), 0) << "fitted row " << y;
        apply_chroma_key_to_pixels(row.data(), fitted.width, key, tolerance);
        feather_row(row.data(), fitted.width, fitted.height, y, c.feather);
        ASSERT_EQ(std::memcmp(row.data(), row_of(treated, y), row.size()), 0) << "treated row " << y;
      }
    }

    // The canvas made band by band, each band taking the person rows that
    // land in it as they come, keyed only as far as the canvas reaches.
    const PersonPlacement placed =
        place_person(c.base_width, c.base_height, size.value().width, size.value().height, c.box);
    const PersonPlacement placed_whole = place_person(c.base_width, c.base_height, treated, c.box);
    EXPECT_EQ(placed.left, placed_whole.left);
    EXPECT_EQ(placed.top, placed_whole.top);
    EXPECT_EQ(placed.columns, placed_whole.columns);
    EXPECT_EQ(placed.rows, placed_whole.rows);
    FittedRows rows = begin_fitted_rows(person, size.value());
    std::vector<std::uint8_t> row(std::size_t{4} * fitted.width);
    RgbaRaster banded = base;
    std::size_t pulled = 0;
    for (std::uint32_t first = 0; first < c.base_height; first += c.band_rows) {
      std::uint32_t count = std::min(c.band_rows, c.base_height - first);
      std::uint8_t* band = banded.pixels.data() + std::size_t{4} * c.base_width * first;
      PersonRowSpan span = person_rows_in_band(first, count, placed);
      for (std::size_t r = span.first; r < span.end; ++r) {
        ASSERT_EQ(r, pulled) << "person rows are taken once each, top to bottom";
        next_fitted_row(rows, row.data());
        ++pulled;
        apply_chroma_key_to_pixels(row.data(), placed.columns, key, tolerance);
        feather_row(row.data(), fitted.width, fitted.height, static_cast<std::uint32_t>(r), c.feather);
        blend_person_row_into_band(row.data(), r, band, c.base_width, first, placed);
      }
    }
    EXPECT_EQ(pulled, placed.rows);
    EXPECT_TRUE(banded.pixels == canvas.pixels);
  }
}

TEST(FittedRows, SizeFailsExactlyWhereFittingFails) {
  const PlacementBox boxes[] = {{0, 0, 0, 0.5}, {0, 0, 0.5, 0},    {0, 0, -1, 0.5},  {0, 0, 0.5, -0.1},
                                {0, 0, 1e-9, 1e-9}, {0, 0, 2.5, 1e300}, {0, 0, 0.5, 0.25}};
  const RgbaRaster person = make_raster(3, 3);
  for (const PlacementBox& box : boxes) {
    SCOPED_TRACE(std::to_string(box.w) + " x " + std::to_string(box.h));
    Result<RgbaRaster> fitted = fit_person(person, box, 7, 10);
    Result<FitSize> size = fit_size(box, 7, 10);
    ASSERT_EQ(size.ok(), fitted.ok());
    if (!size.ok()) {
      EXPECT_EQ(size.failure().reason, fitted.failure().reason);
      EXPECT_EQ(size.failure().reason, Reason::BoxNotPositive);
    } else {
      EXPECT_EQ(size.value().width, fitted.value().width);
      EXPECT_EQ(size.value().height, fitted.value().height);
    }
  }
}
