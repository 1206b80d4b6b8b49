#include "pipeline/stages/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/page_memory.h"
#include "pipeline/stages/resample_kernels.h"

namespace {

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

// Where the window of output index i lies: source indices first .. end - 1,
// and the offset that puts the kernel's centre into index units.
struct WindowBounds {
  std::int64_t first = 0;
  std::int64_t end = 0;
  float offset = 0.0f;
};

WindowBounds window_bounds(const AxisFilter& f, std::uint32_t i) {
  float centre = (static_cast<float>(i) + 0.5f) * f.ratio;
  auto last_index = static_cast<std::int64_t>(f.source_length) - 1;
  WindowBounds b;
  b.first = std::clamp<std::int64_t>(saturate_to_int64(std::floor(centre - f.support)), 0, last_index);
  b.end = saturate_to_int64(std::ceil(centre + f.support));
  b.end = b.end <= b.first ? b.first + 1 : std::min<std::int64_t>(b.end, f.source_length);
  b.offset = centre - 0.5f;
  return b;
}

float raw_weight(const AxisFilter& f, const WindowBounds& b, std::int64_t j) {
  return lanczos_weight((static_cast<float>(j) - b.offset) / f.scale);
}

// The sum of a window's raw weights, added in increasing index order from 0.
// The sum is positive: the index nearest the centre always lies in the
// window with a weight above one half.
float raw_weight_sum(const AxisFilter& f, const WindowBounds& b) {
  float sum = 0.0f;
  for (std::int64_t j = b.first; j < b.end; ++j) sum = sum + raw_weight(f, b, j);
  return sum;
}

// The normalised weights of source indices from .. to - 1 of a window whose
// raw weights sum to `sum`; each is the same float whether the window is
// computed whole or in pieces.
void append_normalised_weights(const AxisFilter& f, const WindowBounds& b, float sum, std::int64_t from,
                               std::int64_t to, std::vector<float>& weights) {
  for (std::int64_t j = from; j < to; ++j) weights.push_back(raw_weight(f, b, j) / sum);
}

// A whole window's normalised weights appended to `weights`, each raw weight
// computed once; returns the raw sum.
float append_window_weights(const AxisFilter& f, const WindowBounds& b, std::vector<float>& weights) {
  std::size_t start = weights.size();
  float sum = 0.0f;
  for (std::int64_t j = b.first; j < b.end; ++j) {
    float w = raw_weight(f, b, j);
    weights.push_back(w);
    sum = sum + w;
  }
  for (std::size_t k = start; k < weights.size(); ++k) weights[k] = weights[k] / sum;
  return sum;
}

// The window of output index i: appends its normalised weights to `weights`.
WeightWindow compute_window(const AxisFilter& f, const WindowBounds& b, std::vector<float>& weights) {
  WeightWindow window;
  window.first = static_cast<std::uint32_t>(b.first);
  window.count = static_cast<std::uint32_t>(b.end - b.first);
  window.weight_start = weights.size();
  append_window_weights(f, b, weights);
  return window;
}

void vertical_row(CpuLevel kernels, const std::uint8_t* rows, std::size_t row_stride, std::size_t row_bytes,
                  std::uint32_t count, const float* weights, float* out, bool continue_sums) {
  switch (kernels) {
    case CpuLevel::Scalar:
      return vertical_row_plain(rows, row_stride, row_bytes, count, weights, out, continue_sums);
    case CpuLevel::Sse2: return vertical_row_sse2(rows, row_stride, row_bytes, count, weights, out, continue_sums);
    case CpuLevel::Avx2: return vertical_row_avx2(rows, row_stride, row_bytes, count, weights, out, continue_sums);
  }
}

void horizontal_row(CpuLevel kernels, const float* row, const WeightWindow* windows, const float* weights,
                    std::uint32_t target_width, std::uint8_t* out) {
  switch (kernels) {
    case CpuLevel::Scalar: return horizontal_row_plain(row, windows, weights, target_width, out);
    case CpuLevel::Sse2: return horizontal_row_sse2(row, windows, weights, target_width, out);
    case CpuLevel::Avx2: return horizontal_row_avx2(row, windows, weights, target_width, out);
  }
}

// The vertical window of one output row. A window of at most the budget's
// length holds its normalised weights; a longer one only its raw sum, and its
// weights are made a budget's length at a time when used.
struct VerticalWindow {
  bool valid = false;
  WindowBounds bounds;
  bool whole = true;
  float sum = 0.0f;
  std::vector<float> weights;
};

void compute_vertical_window(const AxisFilter& f, std::uint32_t i, std::size_t budget, VerticalWindow& w) {
  w.valid = true;
  w.bounds = window_bounds(f, i);
  w.whole = static_cast<std::uint64_t>(w.bounds.end - w.bounds.first) <= budget;
  w.weights.clear();
  w.sum = w.whole ? append_window_weights(f, w.bounds, w.weights) : raw_weight_sum(f, w.bounds);
}

// Whether two rows' vertical windows give the same intermediate row: the same source
// rows with bit-identical weights. (A source of height 1 gives every output
// row the single weight 1.) Long windows count as the same only when their
// weights are computed from the same numbers.
bool same_vertical_window(const VerticalWindow& a, const VerticalWindow& b) {
  if (!a.valid || !b.valid || a.bounds.first != b.bounds.first || a.bounds.end != b.bounds.end) return false;
  if (a.whole != b.whole) return false;
  if (a.whole) return std::memcmp(a.weights.data(), b.weights.data(), a.weights.size() * sizeof(float)) == 0;
  return a.bounds.offset == b.bounds.offset && a.sum == b.sum;
}

// The resampler's working state, beside the source and the result.
struct Resampling {
  const RgbaRaster& source;
  RgbaRaster& result;
  CpuLevel kernels;
  std::size_t budget;
  AxisFilter horizontal;
  AxisFilter vertical;
  VerticalWindow row, previous_row;
  std::vector<float> piece_weights;  // a long vertical window's current piece
  std::vector<float> intermediate;   // source columns of one output row, 4 floats per pixel
};

// Room for `count` floats without the slack of a growing vector, so that the
// budget's bound holds for what is allocated, not only for what is used.
void reserve_exactly(std::vector<float>& v, std::size_t count) {
  if (v.capacity() >= count) return;
  std::vector<float> fresh;
  fresh.reserve(count);
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

// Intermediate values of output row `w` for source columns begin .. end - 1,
// into s.intermediate from its start.
void vertical_columns(Resampling& s, const VerticalWindow& w, std::uint32_t begin, std::uint32_t end) {
  std::size_t stride = std::size_t{4} * s.source.width;
  std::size_t bytes = std::size_t{4} * (end - begin);
  const std::uint8_t* column = s.source.pixels.data() + std::size_t{4} * begin;
  const WindowBounds& b = w.bounds;
  if (w.whole) {
    vertical_row(s.kernels, column + static_cast<std::size_t>(b.first) * stride, stride, bytes,
                 static_cast<std::uint32_t>(b.end - b.first), w.weights.data(), s.intermediate.data(), false);
    return;
  }
  for (std::int64_t from = b.first; from < b.end; from += static_cast<std::int64_t>(s.budget)) {
    std::int64_t to = std::min<std::int64_t>(b.end, from + static_cast<std::int64_t>(s.budget));
    s.piece_weights.clear();
    reserve_exactly(s.piece_weights, s.budget);
    append_normalised_weights(s.vertical, b, w.sum, from, to, s.piece_weights);
    vertical_row(s.kernels, column + static_cast<std::size_t>(from) * stride, stride, bytes,
                 static_cast<std::uint32_t>(to - from), s.piece_weights.data(), s.intermediate.data(), from != b.first);
  }
}

std::uint8_t* result_at(Resampling& s, std::uint32_t x, std::uint32_t y) {
  return s.result.pixels.data() + std::size_t{4} * (std::size_t{y} * s.result.width + x);
}

// Output columns first_column .. first_column + windows.size() - 1, whose
// windows (relative to source column span_begin) and weights are held whole.
void resample_columns(Resampling& s, std::uint32_t first_column, std::vector<WeightWindow>& windows,
                      const std::vector<float>& weights, std::uint32_t span_begin, std::uint32_t span_end) {
  auto count = static_cast<std::uint32_t>(windows.size());
  reserve_exactly(s.intermediate, std::size_t{4} * (span_end - span_begin));
  s.intermediate.resize(std::size_t{4} * (span_end - span_begin));
  s.previous_row.valid = false;
  for (std::uint32_t i = 0; i < s.result.height; ++i) {
    compute_vertical_window(s.vertical, i, s.budget, s.row);
    if (same_vertical_window(s.row, s.previous_row)) {
      std::memcpy(result_at(s, first_column, i), result_at(s, first_column, i - 1), std::size_t{4} * count);
    } else {
      vertical_columns(s, s.row, span_begin, span_end);
      horizontal_row(s.kernels, s.intermediate.data(), windows.data(), weights.data(), count,
                     result_at(s, first_column, i));
    }
    std::swap(s.row, s.previous_row);
  }
}

// One output column whose window is longer than the budget: its weights are
// made a piece at a time, and each output row keeps its four running sums
// from piece to piece, for a bounded run of rows at a time.
void resample_long_column(Resampling& s, std::uint32_t column, const WindowBounds& b) {
  float sum = raw_weight_sum(s.horizontal, b);
  std::uint32_t run_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, s.budget / 4));
  std::vector<float> weights, sums;
  std::vector<std::uint8_t> repeated;
  weights.reserve(std::min<std::size_t>(s.budget, static_cast<std::size_t>(b.end - b.first)));
  for (std::uint32_t top = 0; top < s.result.height; top += std::min(run_rows, s.result.height - top)) {
    std::uint32_t rows = std::min(run_rows, s.result.height - top);
    sums.assign(std::size_t{4} * rows, 0.0f);
    repeated.assign(rows, 0);
    for (std::int64_t from = b.first; from < b.end; from += static_cast<std::int64_t>(s.budget)) {
      std::int64_t to = std::min<std::int64_t>(b.end, from + static_cast<std::int64_t>(s.budget));
      weights.clear();
      append_normalised_weights(s.horizontal, b, sum, from, to, weights);
      reserve_exactly(s.intermediate, std::size_t{4} * static_cast<std::size_t>(to - from));
      s.intermediate.resize(std::size_t{4} * static_cast<std::size_t>(to - from));
      s.previous_row.valid = false;
      if (top > 0) compute_vertical_window(s.vertical, top - 1, s.budget, s.previous_row);
      for (std::uint32_t r = 0; r < rows; ++r) {
        compute_vertical_window(s.vertical, top + r, s.budget, s.row);
        repeated[r] = same_vertical_window(s.row, s.previous_row) ? 1 : 0;
        std::swap(s.row, s.previous_row);
        if (repeated[r]) continue;
        vertical_columns(s, s.previous_row, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
        float* acc = sums.data() + std::size_t{4} * r;
        const float* values = s.intermediate.data();
        for (std::size_t k = 0; k < weights.size(); ++k)
          for (std::size_t c = 0; c < 4; ++c) acc[c] = acc[c] + values[4 * k + c] * weights[k];
      }
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint8_t* out = result_at(s, column, top + r);
      if (repeated[r]) {
        std::memcpy(out, result_at(s, column, top + r - 1), 4);
      } else {
        for (std::size_t c = 0; c < 4; ++c) out[c] = clamp_round_to_byte(sums[std::size_t{4} * r + c]);
      }
    }
  }
}

}  // namespace

float lanczos_weight(float x) {
  if (!(std::fabs(x) < 3.0f)) return 0.0f;
  return sinc(x) * sinc(x / 3.0f);
}

RgbaRaster resample_lanczos3(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height) {
  return resample_lanczos3_using(source, target_width, target_height, fastest_cpu_level());
}

RgbaRaster resample_lanczos3_using(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height,
                                   CpuLevel kernels, std::size_t weight_budget) {
  RgbaRaster result = make_raster(target_width, target_height);
  make_present(result.pixels.data(), 0, result.pixels.size());  // every byte is written below
  if (source.width == 0 || source.height == 0) {
    std::fill(result.pixels.begin(), result.pixels.end(), std::uint8_t{0});
    return result;
  }

  Resampling s{source, result, kernels, std::max<std::size_t>(weight_budget, 8), axis_filter(source.width, target_width),
               axis_filter(source.height, target_height), {}, {}, {}, {}};
  // The output columns go in runs whose windows and weights together take at
  // most the budget (a window record counted as 4 weights). An ordinary fit
  // is one run over the whole width; a run's intermediate spans no more
  // source columns than its weights, since neighbouring windows overlap.
  std::size_t table = 0;  // weights and window records of the whole width, as far as the budget
  for (std::uint32_t i = 0; i < target_width && table <= s.budget; ++i) {
    WindowBounds b = window_bounds(s.horizontal, i);
    table += static_cast<std::size_t>(b.end - b.first) + 4;
  }
  std::vector<WeightWindow> windows;
  std::vector<float> weights;
  weights.reserve(std::min(table, s.budget));
  windows.reserve(std::min<std::size_t>(target_width, s.budget / 5));
  std::size_t vertical_reserve = std::min<std::size_t>(s.budget, source.height);
  s.row.weights.reserve(vertical_reserve);
  s.previous_row.weights.reserve(vertical_reserve);
  std::uint32_t column = 0;
  while (column < target_width) {
    WindowBounds b = window_bounds(s.horizontal, column);
    if (static_cast<std::uint64_t>(b.end - b.first) + 4 > s.budget) {
      resample_long_column(s, column, b);
      ++column;
      continue;
    }
    windows.clear();
    weights.clear();
    std::uint32_t first_column = column;
    std::int64_t span_begin = b.first, span_end = b.end;
    for (; column < target_width; ++column) {
      b = window_bounds(s.horizontal, column);
      auto length = static_cast<std::uint64_t>(b.end - b.first);
      if (weights.size() + length + 4 * (windows.size() + 1) > s.budget) break;
      windows.push_back(compute_window(s.horizontal, b, weights));
      span_begin = std::min(span_begin, b.first);
      span_end = std::max(span_end, b.end);
    }
    for (WeightWindow& w : windows) w.first -= static_cast<std::uint32_t>(span_begin);
    resample_columns(s, first_column, windows, weights, static_cast<std::uint32_t>(span_begin),
                     static_cast<std::uint32_t>(span_end));
  }
  return result;
}
