// Person fitting: the box check, the target size, and the Lanczos-3 resampler
// to the byte, with every kernel form giving the bytes of the plain loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/stages/fit.h"
#include "pipeline/stages/resample.h"
#include "pipeline/stages/resample_kernels.h"

namespace {

using Pixel = std::vector<std::uint8_t>;  // 4 channels

RgbaRaster raster_of(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& pixels) {
  RgbaRaster r = make_raster(width, height);
  for (std::size_t i = 0; i < pixels.size(); ++i) std::memcpy(r.pixels.data() + 4 * i, pixels[i].data(), 4);
  return r;
}

// A raster whose channels all hold the given values along one row (or one
// column).
RgbaRaster grey_line(const std::vector<std::uint8_t>& values, bool vertical) {
  auto n = static_cast<std::uint32_t>(values.size());
  RgbaRaster r = make_raster(vertical ? 1 : n, vertical ? n : 1);
  for (std::size_t i = 0; i < values.size(); ++i) std::memset(r.pixels.data() + 4 * i, values[i], 4);
  return r;
}

std::vector<std::uint8_t> first_channel(const RgbaRaster& r) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) out.push_back(r.pixels[i]);
  return out;
}

const CpuLevel ALL_KERNELS[] = {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2};

std::string kernel_name(CpuLevel k) {
  switch (k) {
    case CpuLevel::Scalar: return "scalar";
    case CpuLevel::Sse2: return "sse2";
    case CpuLevel::Avx2: return "avx2";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------- the box

TEST(FitPerson, BadBoxFails) {
  const double bad[][2] = {{0.0, 0.5}, {0.5, 0.0}, {-0.1, 0.5}, {0.5, -3.0}, {0.0, 0.0}, {-1e300, 1.0}};
  for (const auto& wh : bad) {
    PlacementBox box{0.0, 0.0, wh[0], wh[1]};
    auto result = fit_person(raster_of(1, 1, {{1, 2, 3, 4}}), box, 10, 10);
    ASSERT_FALSE(result.ok()) << wh[0] << " " << wh[1];
    EXPECT_EQ(reason_line_text(result.failure()), "box.w / box.h 必须大于 0");
    EXPECT_EQ(reason_line_text(result.failure()).size(), 28u);
  }
}

TEST(FitPerson, TargetSize) {
  struct Case {
    double w, h;
    std::uint32_t base_width, base_height;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {0.5, 0.25, 7, 10, 4, 3},         // 3.5 and 2.5 round away from zero
      {0.01, 0.01, 10, 10, 1, 1},       // 0.1 rounds to 0, which becomes 1
      {2.5, 1e300, 9, 6, 9, 6},         // above 1 counts as 1
      {1.0, 0.5, 5, 3, 5, 2},           // 1.5 rounds to 2
      {0.3, 0.7, 1000, 1, 300, 1},      // a base 1 pixel high
      {1e-300, 1.0, 4000000000u, 2, 1, 2},
  };
  for (const Case& c : cases) {
    PlacementBox box{0.9, 0.9, c.w, c.h};
    auto result = fit_person(raster_of(2, 2, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}), box,
                             c.base_width, c.base_height);
    ASSERT_TRUE(result.ok());
    const RgbaRaster& fitted = result.value();
    EXPECT_EQ(fitted.width, c.width) << c.w;
    EXPECT_EQ(fitted.height, c.height) << c.h;
    EXPECT_EQ(fitted.pixels.size(), std::size_t{4} * c.width * c.height);
  }
}

TEST(FitPerson, SameSizeIsHandedOnWithoutCopyOrFilter) {
  // A hard edge that any filtering would soften.
  RgbaRaster person = raster_of(3, 2, {{255, 0, 0, 255}, {0, 0, 0, 0}, {255, 0, 0, 255},
                                       {0, 255, 0, 10}, {1, 2, 3, 4}, {250, 251, 252, 253}});
  PixelBytes before = person.pixels;
  const std::uint8_t* buffer = person.pixels.data();
  auto result = fit_person(std::move(person), PlacementBox{0.0, 0.0, 1.0, 1.0}, 3, 2);
  ASSERT_TRUE(result.ok());
  const RgbaRaster& fitted = result.value();
  EXPECT_EQ(fitted.pixels, before);
  EXPECT_EQ(fitted.pixels.data(), buffer);
}

TEST(FitPerson, OneDimensionDifferingResamples) {
  // Width stays 2, height goes 1 -> 2: both passes run, and the horizontal
  // pass at ratio 1 keeps the values.
  auto result = fit_person(grey_line({0, 255}, false), PlacementBox{0.0, 0.0, 1.0, 1.0}, 2, 2);
  ASSERT_TRUE(result.ok());
  const RgbaRaster& fitted = result.value();
  ASSERT_EQ(fitted.width, 2u);
  ASSERT_EQ(fitted.height, 2u);
  EXPECT_EQ(first_channel(fitted), (std::vector<std::uint8_t>{0, 255, 0, 255}));
}

// ---------------------------------------------------------------- the kernel

TEST(LanczosWeight, Values) {
  EXPECT_EQ(lanczos_weight(0.0f), 1.0f);
  EXPECT_EQ(lanczos_weight(3.0f), 0.0f);
  EXPECT_EQ(lanczos_weight(-3.0f), 0.0f);
  EXPECT_EQ(lanczos_weight(7.5f), 0.0f);
  // pi is rounded to single precision, so the whole numbers are not zeros.
  EXPECT_EQ(lanczos_weight(1.0f), -2.301318602349056e-08f);
  EXPECT_EQ(lanczos_weight(2.0f), 1.1506592123566861e-08f);
  for (float x : {0.1f, 0.5f, 0.99f, 1.2f, 1.5f, 1.9f, 2.1f, 2.5f, 2.99f}) {
    EXPECT_EQ(lanczos_weight(-x), lanczos_weight(x)) << x;
    float w = lanczos_weight(x);
    if (x < 1.0f) EXPECT_GT(w, 0.0f) << x;
    else if (x < 2.0f) EXPECT_LT(w, 0.0f) << x;
    else EXPECT_GT(w, 0.0f) << x;
  }
}

// ---------------------------------------------------------------- resampling

// Expected bytes from an independent model of the filter that performs each
// single-precision operation in double precision and rounds it to single.
TEST(Resample, ReferenceLines) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const Case cases[] = {
      {{0, 255}, {0, 59, 196, 255}},     // overshoot at both ends is clamped
      {{0, 5}, {0, 3, 6}},               // the middle sum is exactly 2.5
      {{10, 200, 30, 250}, {84, 157}},   // every source sample counts
      {{0, 0, 0, 255}, {0, 118}},        // the far sample has a negative weight
      {{255, 0, 0, 0}, {118, 0}},
      {{0, 90, 255}, {113}},             // a centre-weighted mean
      {{77}, {77, 77, 77, 77, 77}},      // one sample fills any length
  };
  for (const Case& c : cases) {
    for (bool vertical : {false, true}) {
      auto n = static_cast<std::uint32_t>(c.out.size());
      RgbaRaster out = resample_lanczos3(grey_line(c.in, vertical), vertical ? 1 : n, vertical ? n : 1);
      std::vector<std::uint8_t> expected;
      for (auto v : c.out) expected.insert(expected.end(), {v, v, v, v});
      EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.begin(), out.pixels.end()), expected)
          << c.in.size() << " -> " << n << (vertical ? " vertically" : " horizontally");
    }
  }
}

TEST(Resample, MixedAxesAllChannels) {
  // 3 x 5 -> 7 x 2: enlarged across, reduced down; every channel on its own.
  std::vector<Pixel> source;
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      source.push_back({static_cast<std::uint8_t>((x * 70 + y * 13) % 256),
                        static_cast<std::uint8_t>((x * x * 31 + y * 50) % 256),
                        static_cast<std::uint8_t>((x + y) % 2 ? 255 : 0), static_cast<std::uint8_t>((y * 60 + x) % 256)});
  const std::vector<Pixel> expected = {
      {3, 40, 110, 48},    {15, 40, 118, 48},   {37, 43, 131, 48},   {80, 71, 140, 49},   {123, 122, 131, 50},
      {146, 161, 118, 50}, {158, 182, 110, 50}, {34, 151, 110, 192}, {46, 166, 118, 192}, {69, 190, 131, 192},
      {112, 191, 140, 193}, {155, 146, 131, 194}, {177, 99, 118, 194}, {189, 72, 110, 194}};
  for (CpuLevel k : ALL_KERNELS) {
    if (!cpu_level_available(k)) continue;
    RgbaRaster out = resample_lanczos3_using(raster_of(3, 5, source), 7, 2, k);
    EXPECT_EQ(out.pixels, raster_of(7, 2, expected).pixels) << kernel_name(k);
  }
}

TEST(Resample, UniformStaysUniform) {
  const Pixel colour = {12, 200, 255, 99};
  const std::uint32_t sizes[][4] = {{1, 1, 9, 4}, {5, 3, 1, 1}, {17, 9, 40, 3}, {64, 64, 7, 100}, {3, 30, 30, 3}};
  for (const auto& s : sizes) {
    RgbaRaster source = raster_of(s[0], s[1], std::vector<Pixel>(std::size_t{s[0]} * s[1], colour));
    RgbaRaster out = resample_lanczos3(source, s[2], s[3]);
    ASSERT_EQ(out.width, s[2]);
    ASSERT_EQ(out.height, s[3]);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4)
      ASSERT_EQ(Pixel(out.pixels.begin() + i, out.pixels.begin() + i + 4), colour) << s[0] << "x" << s[1] << " pixel " << i / 4;
  }
}

TEST(Resample, EmptySourceGivesZeros) {
  RgbaRaster empty;
  RgbaRaster out = resample_lanczos3(empty, 3, 2);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 2u);
  EXPECT_EQ(out.pixels, PixelBytes(24, 0));
}

TEST(Resample, ColourOfTransparentPixelsFlowsIntoNeighbours) {
  // Left half opaque red, right half transparent green, reduced 8 -> 3.
  std::vector<Pixel> source;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) source.push_back(x < 4 ? Pixel{255, 0, 0, 255} : Pixel{0, 255, 0, 0});
  RgbaRaster out = resample_lanczos3(raster_of(8, 2, source), 3, 2);
  const std::uint8_t* middle = out.pixels.data() + 4;  // pixel (1, 0)
  EXPECT_GT(middle[0], 0);
  EXPECT_GT(middle[1], 0);
  EXPECT_GT(middle[3], 0);
  EXPECT_LT(middle[3], 255);
}

// ---------------------------------------------------------------- kernel forms

TEST(CpuLevel, RoundingOfAccumulatedValues) {
  // One weight of exactly 1 per output pixel turns each value into its byte,
  // so the rounding and clamping of every kernel form can be checked on
  // values right at and next to the halves.
  std::vector<float> values = {-1e30f, -300.0f, -0.5f, -0.0f, 0.0f, 0.49999997f, 0.5f, 254.49998f, 254.5f,
                               255.49998f, 256.0f, 1e30f};
  for (int n = 0; n <= 255; ++n) {
    float half = static_cast<float>(n) + 0.5f;
    values.push_back(half);
    values.push_back(std::nextafter(half, -1.0f));
    values.push_back(std::nextafter(half, 1000.0f));
    values.push_back(static_cast<float>(n));
  }
  while (values.size() % 4 != 0) values.push_back(1.0f);
  // The row holds the values as pixels of four channels; output pixel i reads
  // source pixel i with weight 1.
  auto pixel_count = static_cast<std::uint32_t>(values.size() / 4);
  std::vector<WeightWindow> windows(pixel_count);
  for (std::uint32_t i = 0; i < pixel_count; ++i) windows[i] = WeightWindow{i, 1, 0};
  const float one = 1.0f;

  std::vector<std::uint8_t> expected;
  for (float v : values) {
    float c = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    expected.push_back(static_cast<std::uint8_t>(std::round(c)));
  }
  EXPECT_EQ(expected[5], 0);  // 0.49999997
  EXPECT_EQ(expected[6], 1);  // 0.5
  for (CpuLevel k : ALL_KERNELS) {
    if (!cpu_level_available(k)) continue;
    std::vector<std::uint8_t> out(values.size());
    switch (k) {
      case CpuLevel::Scalar: horizontal_row_plain(values.data(), windows.data(), &one, pixel_count, out.data()); break;
      case CpuLevel::Sse2: horizontal_row_sse2(values.data(), windows.data(), &one, pixel_count, out.data()); break;
      case CpuLevel::Avx2: horizontal_row_avx2(values.data(), windows.data(), &one, pixel_count, out.data()); break;
    }
    EXPECT_EQ(out, expected) << kernel_name(k);
  }
}

TEST(CpuLevel, VerticalRowsBitForBit) {
  // Every form, over a run of columns of wider rows, and with the window
  // taken whole or in two pieces whose sums carry on: the bits of the scalar
  // loop over the whole window.
  std::mt19937 random(1);
  for (std::size_t pixels = 1; pixels <= 70; ++pixels) {
    std::size_t row_bytes = 4 * pixels;
    std::size_t stride = row_bytes + 4 * (random() % 3);
    auto count = static_cast<std::uint32_t>(1 + random() % 20);
    std::vector<std::uint8_t> rows(stride * count);
    for (auto& b : rows) b = static_cast<std::uint8_t>(random());
    std::vector<float> weights(count);
    std::uniform_real_distribution<float> spread(-0.3f, 1.0f);
    for (auto& w : weights) w = spread(random);
    std::vector<float> reference(row_bytes), out(row_bytes);
    vertical_row_plain(rows.data(), stride, row_bytes, count, weights.data(), reference.data(), false);
    std::uint32_t split = count / 2;
    for (CpuLevel k : ALL_KERNELS) {
      if (!cpu_level_available(k)) continue;
      auto run = [&](const std::uint8_t* r, std::uint32_t n, const float* w, bool continue_sums) {
        switch (k) {
          case CpuLevel::Scalar: vertical_row_plain(r, stride, row_bytes, n, w, out.data(), continue_sums); break;
          case CpuLevel::Sse2: vertical_row_sse2(r, stride, row_bytes, n, w, out.data(), continue_sums); break;
          case CpuLevel::Avx2: vertical_row_avx2(r, stride, row_bytes, n, w, out.data(), continue_sums); break;
        }
      };
      std::fill(out.begin(), out.end(), -1.0f);
      run(rows.data(), count, weights.data(), false);
      ASSERT_EQ(std::memcmp(out.data(), reference.data(), row_bytes * sizeof(float)), 0)
          << kernel_name(k) << " " << pixels << " pixels, " << count << " rows";
      std::fill(out.begin(), out.end(), -1.0f);
      run(rows.data(), split, weights.data(), false);
      run(rows.data() + split * stride, count - split, weights.data() + split, true);
      ASSERT_EQ(std::memcmp(out.data(), reference.data(), row_bytes * sizeof(float)), 0)
          << kernel_name(k) << " in pieces, " << pixels << " pixels, " << count << " rows";
    }
  }
}

TEST(CpuLevel, WholeRastersMatchScalarBitForBit) {
  std::mt19937 random(2024);
  auto length = [&](std::uint32_t limit) { return static_cast<std::uint32_t>(1 + random() % limit); };
  struct Size {
    std::uint32_t sw, sh, tw, th;
  };
  std::vector<Size> sizes = {{1, 1, 1, 1},     {1, 1, 37, 5},     {37, 5, 1, 1},   {2, 2, 3, 3},
                             {1000, 3, 333, 2}, {3, 1000, 2, 333}, {17, 17, 16, 18}, {257, 9, 513, 4},
                             {5, 5, 5, 12},    {640, 2, 641, 3}};
  for (int i = 0; i < 120; ++i) {
    std::uint32_t limit = i % 4 == 0 ? 300 : 40;
    sizes.push_back({length(limit), length(limit), length(limit), length(limit)});
  }
  for (const Size& s : sizes) {
    RgbaRaster source = make_raster(s.sw, s.sh);
    // Noise, hard 0/255 edges (overshoot to clamp) or smooth ramps.
    int content = static_cast<int>(random() % 3);
    for (std::size_t b = 0; b < source.pixels.size(); ++b) {
      if (content == 0) source.pixels[b] = static_cast<std::uint8_t>(random());
      else if (content == 1) source.pixels[b] = random() % 2 ? 255 : 0;
      else source.pixels[b] = static_cast<std::uint8_t>(b / 4 % 256);
    }
    RgbaRaster reference = resample_lanczos3_using(source, s.tw, s.th, CpuLevel::Scalar);
    for (CpuLevel k : {CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (!cpu_level_available(k)) continue;
      RgbaRaster out = resample_lanczos3_using(source, s.tw, s.th, k);
      ASSERT_EQ(out.pixels, reference.pixels)
          << kernel_name(k) << " " << s.sw << "x" << s.sh << " -> " << s.tw << "x" << s.th;
    }
  }
}

// ---------------------------------------------------------------- pieces and repeated rows

namespace {

// The resampler written out step by step with the whole intermediate raster
// and every window's weights computed where they are used: the reference the
// pieced and row-sharing forms must match to the bit.
RgbaRaster reference_resample(const RgbaRaster& source, std::uint32_t tw, std::uint32_t th) {
  struct Window {
    std::int64_t first;
    std::vector<float> weights;
  };
  auto window = [](std::uint32_t s, std::uint32_t d, std::uint32_t i) {
    float ratio = static_cast<float>(s) / static_cast<float>(d);
    float scale = ratio >= 1.0f ? ratio : 1.0f;
    float support = 3.0f * scale;
    float centre = (static_cast<float>(i) + 0.5f) * ratio;
    auto first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, s - 1);
    auto end = static_cast<std::int64_t>(std::ceil(centre + support));
    end = end <= first ? first + 1 : std::min<std::int64_t>(end, s);
    float offset = centre - 0.5f;
    Window w{first, {}};
    float sum = 0.0f;
    for (std::int64_t j = first; j < end; ++j) {
      w.weights.push_back(lanczos_weight((static_cast<float>(j) - offset) / scale));
      sum = sum + w.weights.back();
    }
    for (float& v : w.weights) v = v / sum;
    return w;
  };
  std::vector<float> mid(std::size_t{4} * source.width * th);
  for (std::uint32_t i = 0; i < th; ++i) {
    Window w = window(source.height, th, i);
    for (std::size_t e = 0; e < std::size_t{4} * source.width; ++e) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < w.weights.size(); ++k)
        sum = sum + static_cast<float>(source.pixels[(w.first + k) * 4 * source.width + e]) * w.weights[k];
      mid[i * std::size_t{4} * source.width + e] = sum;
    }
  }
  RgbaRaster out = make_raster(tw, th);
  for (std::uint32_t i = 0; i < tw; ++i) {
    Window w = window(source.width, tw, i);
    for (std::uint32_t y = 0; y < th; ++y)
      for (std::size_t c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < w.weights.size(); ++k)
          sum = sum + mid[(std::size_t{y} * source.width + w.first + k) * 4 + c] * w.weights[k];
        out.pixels[(std::size_t{y} * tw + i) * 4 + c] = clamp_round_to_byte(sum);
      }
  }
  return out;
}

RgbaRaster random_raster(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
  RgbaRaster r = make_raster(width, height);
  bool edges = random() % 2 == 0;  // hard 0/255 edges overshoot, so the clamp matters
  for (auto& b : r.pixels) b = edges ? (random() % 2 ? 255 : 0) : static_cast<std::uint8_t>(random());
  return r;
}

}  // namespace

TEST(ResamplePieces, OneRowAndOneColumnSourcesGiveTheReferenceInEveryRow) {
  // A source one pixel high gives every output row the single weight 1, so
  // all rows are alike (and one pixel wide, all columns); whether a row is
  // computed or repeated, and whatever pieces the weights come in, each
  // equals the step-by-step reference.
  struct Case {
    std::uint32_t sw, sh, tw, th;
  };
  const Case cases[] = {{1, 1, 5, 7},      {2, 1, 4, 3},    {301, 1, 7, 9},   {5000, 1, 13, 6},
                        {777, 1, 2049, 3}, {1, 301, 9, 7},  {1, 5000, 6, 13}, {1, 777, 3, 2049},
                        {3000, 1, 1, 4},   {1, 3000, 4, 1}, {7, 1, 7, 5},     {1, 7, 5, 7}};
  std::mt19937 random(13);
  for (const Case& c : cases) {
    RgbaRaster source = random_raster(c.sw, c.sh, random);
    RgbaRaster reference = reference_resample(source, c.tw, c.th);
    std::size_t row = std::size_t{4} * c.tw;
    for (std::uint32_t y = 1; y < c.th && c.sh == 1; ++y)
      ASSERT_EQ(std::memcmp(reference.pixels.data(), reference.pixels.data() + y * row, row), 0);
    for (CpuLevel k : ALL_KERNELS) {
      if (!cpu_level_available(k)) continue;
      for (std::size_t budget : {RESAMPLE_WEIGHT_BUDGET, std::size_t{100}, std::size_t{8}}) {
        RgbaRaster out = resample_lanczos3_using(source, c.tw, c.th, k, budget);
        ASSERT_EQ(out.pixels, reference.pixels) << kernel_name(k) << " budget " << budget << " " << c.sw << "x"
                                                << c.sh << " -> " << c.tw << "x" << c.th;
      }
    }
  }
}

TEST(ResamplePieces, AnyWeightBudgetGivesTheSameBytes) {
  // Small budgets split the columns into runs, long windows into pieces with
  // running sums, and the rows of a long column into runs; the bytes are
  // those of the step-by-step reference.
  std::mt19937 random(99);
  auto length = [&](std::uint32_t limit) { return static_cast<std::uint32_t>(1 + random() % limit); };
  for (int i = 0; i < 60; ++i) {
    std::uint32_t limit = i % 3 == 0 ? 200 : 30;
    std::uint32_t sw = length(limit), sh = length(limit), tw = length(limit), th = length(limit);
    if (i % 5 == 0) sw = 1 + 4 * sw;  // a wide source: long windows across
    if (i % 7 == 0) sh = 1 + 4 * sh;  // a tall source: long windows down
    RgbaRaster source = random_raster(sw, sh, random);
    RgbaRaster reference = reference_resample(source, tw, th);
    for (CpuLevel k : ALL_KERNELS) {
      if (!cpu_level_available(k)) continue;
      for (std::size_t budget : {RESAMPLE_WEIGHT_BUDGET, std::size_t{8 + random() % 200}, std::size_t{8}}) {
        if (budget == 8 && std::size_t{sw} * sh > 5000) continue;  // every piece re-reads its rows: slow
        RgbaRaster out = resample_lanczos3_using(source, tw, th, k, budget);
        ASSERT_EQ(out.pixels, reference.pixels)
            << kernel_name(k) << " budget " << budget << " " << sw << "x" << sh << " -> " << tw << "x" << th;
      }
    }
  }
}
