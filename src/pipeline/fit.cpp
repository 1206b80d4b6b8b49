#include "pipeline/fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "pipeline/resample_kernels.h"

namespace {

// One target dimension: the clamped fraction of the base dimension, rounded
// half away from zero, saturated to unsigned 32-bit, and at least 1.
std::uint32_t target_length(double fraction, std::uint32_t base_length) {
  double rounded = std::round(fraction * static_cast<double>(base_length));
  std::uint32_t length = 0;
  if (rounded >= 4294967295.0) {
    length = std::numeric_limits<std::uint32_t>::max();
  } else if (rounded > 0.0) {
    length = static_cast<std::uint32_t>(rounded);
  }
  return length == 0 ? 1 : length;
}

double clamp_unit(double q) {
  if (q < 0.0) return 0.0;
  if (q > 1.0) return 1.0;
  return q;
}

// Saturating conversion of a whole-valued float to signed 64-bit.
std::int64_t saturate_to_int64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

float sinc(float t) {
  if (t == 0.0f) return 1.0f;
  constexpr float pi = 3.14159265358979323846f;  // 3.14159274, the float nearest pi
  float pt = pi * t;
  // sin in double of the float argument, rounded once to float: the correctly
  // rounded single-precision sine for every argument the kernel sees.
  auto sine = static_cast<float>(std::sin(static_cast<double>(pt)));
  return sine / pt;
}

// The filter along one axis from source length S to target length D.
struct AxisFilter {
  std::uint32_t source_length = 0;
  float ratio = 0.0f;
  float scale = 0.0f;
  float support = 0.0f;
};

AxisFilter axis_filter(std::uint32_t source_length, std::uint32_t target_length) {
  AxisFilter f;
  f.source_length = source_length;
  f.ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
  f.scale = f.ratio >= 1.0f ? f.ratio : 1.0f;
  f.support = 3.0f * f.scale;
  return f;
}

// The window of output index i: appends its normalised weights to `weights`.
WeightWindow compute_window(const AxisFilter& f, std::uint32_t i, std::vector<float>& weights) {
  float centre = (static_cast<float>(i) + 0.5f) * f.ratio;
  auto last_index = static_cast<std::int64_t>(f.source_length) - 1;
  std::int64_t first = std::clamp<std::int64_t>(saturate_to_int64(std::floor(centre - f.support)), 0, last_index);
  std::int64_t end = saturate_to_int64(std::ceil(centre + f.support));
  end = end <= first ? first + 1 : std::min<std::int64_t>(end, f.source_length);
  float offset = centre - 0.5f;

  WeightWindow window;
  window.first = static_cast<std::uint32_t>(first);
  window.count = static_cast<std::uint32_t>(end - first);
  window.weight_start = weights.size();
  float sum = 0.0f;
  for (std::int64_t j = first; j < end; ++j) {
    float w = lanczos_weight((static_cast<float>(j) - offset) / f.scale);
    weights.push_back(w);
    sum = sum + w;
  }
  // The sum is positive: the index nearest the centre always lies in the
  // window with a weight above one half.
  for (std::size_t k = window.weight_start; k < weights.size(); ++k) weights[k] = weights[k] / sum;
  return window;
}

void vertical_row(ResampleKernels kernels, const std::uint8_t* rows, std::size_t row_bytes, std::uint32_t count,
                  const float* weights, float* out) {
  switch (kernels) {
    case ResampleKernels::Scalar: return vertical_row_scalar(rows, row_bytes, count, weights, out);
    case ResampleKernels::Sse2: return vertical_row_sse2(rows, row_bytes, count, weights, out);
    case ResampleKernels::Avx2: return vertical_row_avx2(rows, row_bytes, count, weights, out);
  }
}

void horizontal_row(ResampleKernels kernels, const float* row, const WeightWindow* windows, const float* weights,
                    std::uint32_t target_width, std::uint8_t* out) {
  switch (kernels) {
    case ResampleKernels::Scalar: return horizontal_row_scalar(row, windows, weights, target_width, out);
    case ResampleKernels::Sse2: return horizontal_row_sse2(row, windows, weights, target_width, out);
    case ResampleKernels::Avx2: return horizontal_row_avx2(row, windows, weights, target_width, out);
  }
}

}  // namespace

std::variant<RgbaRaster, std::string> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                                                 std::uint32_t base_height) {
  double w = clamp_unit(box.w);
  double h = clamp_unit(box.h);
  if (w <= 0.0 || h <= 0.0) return std::string("box.w / box.h 必须大于 0");
  std::uint32_t target_width = target_length(w, base_width);
  std::uint32_t target_height = target_length(h, base_height);
  if (person.width == target_width && person.height == target_height) return person;
  return resample_lanczos3(person, target_width, target_height);
}

float lanczos_weight(float x) {
  if (!(std::fabs(x) < 3.0f)) return 0.0f;
  return sinc(x) * sinc(x / 3.0f);
}

RgbaRaster resample_lanczos3(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height) {
  return resample_lanczos3_using(source, target_width, target_height, fastest_resample_kernels());
}

RgbaRaster resample_lanczos3_using(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height,
                                   ResampleKernels kernels) {
  RgbaRaster result = make_raster(target_width, target_height);
  make_present(result.pixels.data(), 0, result.pixels.size());  // every byte is written below
  if (source.width == 0 || source.height == 0) {
    std::fill(result.pixels.begin(), result.pixels.end(), std::uint8_t{0});
    return result;
  }

  // Horizontal windows are the same for every row: computed once, about
  // target width x (2 x support + 1) weights in all.
  AxisFilter horizontal = axis_filter(source.width, target_width);
  std::vector<WeightWindow> columns(target_width);
  std::vector<float> column_weights;
  for (std::uint32_t i = 0; i < target_width; ++i) columns[i] = compute_window(horizontal, i, column_weights);

  AxisFilter vertical = axis_filter(source.height, target_height);
  std::vector<float> row_weights;
  std::size_t row_bytes = std::size_t{4} * source.width;
  std::size_t out_row_bytes = std::size_t{4} * target_width;
  std::vector<float> intermediate(row_bytes);
  for (std::uint32_t i = 0; i < target_height; ++i) {
    row_weights.clear();
    WeightWindow window = compute_window(vertical, i, row_weights);
    vertical_row(kernels, source.pixels.data() + window.first * row_bytes, row_bytes, window.count,
                 row_weights.data(), intermediate.data());
    horizontal_row(kernels, intermediate.data(), columns.data(), column_weights.data(), target_width,
                   result.pixels.data() + i * out_row_bytes);
  }
  return result;
}
