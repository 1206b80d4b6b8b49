// The Lanczos-3 resampler against a plain reference written from its
// definition: the whole intermediate raster of source width x target height
// floats, every sum taken in index order in single precision, then the
// horizontal pass, clamping and rounding half away from zero. The scalar,
// SSE2 and AVX2 kernels (those this processor has) must give exactly the
// reference's bytes, with the default weight budget and with small ones that
// split the work into runs of columns and pieces of windows.
//
// Input: source width, source height, target width, target height (one byte
// each, 1..96), then the source pixels as a program (fuzz_input.h).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "pipeline/stages/resample.h"
#include "pipeline/stages/resample_kernels.h"

namespace {

struct Window {
  std::uint32_t first = 0, end = 0;
  std::vector<float> weights;
};

std::int64_t to_int64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Window window(std::uint32_t source_length, std::uint32_t target_length, std::uint32_t i) {
  float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
  float scale = ratio >= 1.0f ? ratio : 1.0f;
  float support = 3.0f * scale;
  float centre = (static_cast<float>(i) + 0.5f) * ratio;
  std::int64_t last = std::int64_t{source_length} - 1;
  std::int64_t first = std::clamp<std::int64_t>(to_int64(std::floor(centre - support)), 0, last);
  std::int64_t end = to_int64(std::ceil(centre + support));
  end = end <= first ? first + 1 : std::min<std::int64_t>(end, source_length);
  float offset = centre - 0.5f;
  Window w;
  w.first = static_cast<std::uint32_t>(first);
  w.end = static_cast<std::uint32_t>(end);
  float sum = 0.0f;
  for (std::int64_t j = first; j < end; ++j) {
    float raw = lanczos_weight((static_cast<float>(j) - offset) / scale);
    w.weights.push_back(raw);
    sum += raw;
  }
  for (float& weight : w.weights) weight /= sum;
  return w;
}

std::uint8_t to_byte(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(std::round(v));
}

std::vector<std::uint8_t> reference(const RgbaRaster& source, std::uint32_t tw, std::uint32_t th) {
  const std::uint32_t sw = source.width, sh = source.height;
  std::vector<float> mid(std::size_t{sw} * th * 4);
  for (std::uint32_t i = 0; i < th; ++i) {
    Window w = window(sh, th, i);
    for (std::uint32_t x = 0; x < sw; ++x)
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (std::uint32_t j = w.first; j < w.end; ++j) {
          float product = static_cast<float>(source.pixels[(std::size_t{j} * sw + x) * 4 + c]) * w.weights[j - w.first];
          sum = sum + product;
        }
        mid[(std::size_t{i} * sw + x) * 4 + c] = sum;
      }
  }
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  for (std::uint32_t i = 0; i < tw; ++i) {
    Window w = window(sw, tw, i);
    for (std::uint32_t y = 0; y < th; ++y)
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (std::uint32_t j = w.first; j < w.end; ++j) {
          float product = mid[(std::size_t{y} * sw + j) * 4 + c] * w.weights[j - w.first];
          sum = sum + product;
        }
        out[(std::size_t{y} * tw + i) * 4 + c] = to_byte(sum);
      }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader in{data, size};
  std::uint32_t sw = in.side(96), sh = in.side(96), tw = in.side(96), th = in.side(96);
  RgbaRaster source = fuzz::program_raster(in, sw, sh);
  std::vector<std::uint8_t> expected = reference(source, tw, th);

  for (CpuLevel kernels : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    if (!cpu_level_available(kernels)) continue;
    // The small budgets come from the sizes, so the input format stays as it is.
    for (std::size_t budget : {RESAMPLE_WEIGHT_BUDGET, std::size_t{8}, std::size_t{8 + (sw + 3 * tw + 5 * sh) % 120}}) {
      RgbaRaster got = resample_lanczos3_using(source, tw, th, kernels, budget);
      FUZZ_CHECK(got.width == tw && got.height == th);
      FUZZ_CHECK(std::equal(expected.begin(), expected.end(), got.pixels.begin()));
      // The same rows made one at a time.
      ResampleRows rows = begin_resample_rows(source, tw, th, kernels, budget);
      for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint8_t* row = next_resample_row(*rows);
        FUZZ_CHECK(std::equal(row, row + std::size_t{4} * tw, expected.begin() + std::size_t{4} * tw * y));
      }
    }
  }
  RgbaRaster dispatched = resample_lanczos3(source, tw, th);
  FUZZ_CHECK(std::equal(expected.begin(), expected.end(), dispatched.pixels.begin()));
  return 0;
}
