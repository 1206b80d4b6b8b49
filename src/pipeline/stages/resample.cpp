#include "pipeline/stages/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "base/page_memory.h"
#include "pipeline/stages/resample_kernels.h"

namespace {

// The resampler's float buffers (weights and the intermediate row) start on
// a cache line's boundary, which the vector kernels read in whole lines, so
// that their speed does not depend on where the heap happens to put them.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t ALIGNMENT{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGNMENT)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, ALIGNMENT); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const { return true; }
};
using Floats = std::vector<float, CacheLineAllocator<float>>;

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
                               std::int64_t to, Floats& weights) {
  for (std::int64_t j = from; j < to; ++j) weights.push_back(raw_weight(f, b, j) / sum);
}

// A whole window's normalised weights appended to `weights`, each raw weight
// computed once; returns the raw sum.
float append_window_weights(const AxisFilter& f, const WindowBounds& b, Floats& weights) {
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
WeightWindow compute_window(const AxisFilter& f, const WindowBounds& b, Floats& weights) {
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
  Floats weights;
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

// Where the output rows of one call of fill_rows go: rows top .. top +
// count - 1, row y at rows + (y - top) * stride; `above` holds row top - 1 as
// the previous call left it (none when top is 0). Each row is 4 x target
// width bytes.
struct RowsOut {
  std::uint8_t* rows = nullptr;
  std::size_t stride = 0;
  std::uint32_t top = 0;
  std::uint32_t count = 0;
  const std::uint8_t* above = nullptr;
};

const std::uint8_t* out_row(const RowsOut& out, std::uint32_t y) {
  if (y + 1 == out.top) return out.above;
  return out.rows + std::size_t{y - out.top} * out.stride;
}

std::uint8_t* out_row(RowsOut& out, std::uint32_t y) { return out.rows + std::size_t{y - out.top} * out.stride; }

// Row y's bytes from column `column` on, as row y - 1's: copied unless they
// are the same bytes (a band of one row, which holds the row above itself).
void repeat_row_above(const RowsOut& out, std::uint32_t y, std::size_t offset, std::size_t bytes) {
  const std::uint8_t* from = out_row(out, y - 1) + offset;
  std::uint8_t* to = out.rows + std::size_t{y - out.top} * out.stride + offset;
  if (from != to) std::memcpy(to, from, bytes);
}

// One run of output columns: first_column .. end_column - 1, whose windows
// reach source columns span_begin .. span_end - 1; or a single column whose
// window is longer than the budget.
struct ColumnRun {
  std::uint32_t first_column = 0;
  std::uint32_t end_column = 0;
  std::int64_t span_begin = 0;
  std::int64_t span_end = 0;
  bool long_column = false;
};

// The run that starts at `column`: as many columns as keep the run's windows
// and weights within the budget (a window record counted as 4 weights).
ColumnRun column_run(const AxisFilter& f, std::uint32_t column, std::uint32_t target_width, std::size_t budget) {
  ColumnRun run;
  run.first_column = column;
  WindowBounds b = window_bounds(f, column);
  run.span_begin = b.first;
  run.span_end = b.end;
  if (static_cast<std::uint64_t>(b.end - b.first) + 4 > budget) {
    run.long_column = true;
    run.end_column = column + 1;
    return run;
  }
  std::uint64_t table = 0;
  for (; column < target_width; ++column) {
    b = window_bounds(f, column);
    std::uint64_t entry = static_cast<std::uint64_t>(b.end - b.first) + 4;
    if (table + entry > budget) break;
    table += entry;
    run.span_begin = std::min(run.span_begin, b.first);
    run.span_end = std::max(run.span_end, b.end);
  }
  run.end_column = column;
  return run;
}


}  // namespace

// The resampler's working state, beside the source and the output rows.
struct ResampleRowsState {
  const std::uint8_t* source = nullptr;  // source_width x source_height RGBA pixels
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  CpuLevel kernels = CpuLevel::Scalar;
  std::size_t budget = 0;
  AxisFilter horizontal;
  AxisFilter vertical;
  VerticalWindow row, previous_row;
  std::int64_t previous_index = -1;  // the output row previous_row belongs to
  Floats piece_weights;  // a long vertical window's current piece
  Floats intermediate;             // source columns of one output row, 4 floats per pixel
  // The windows and weights of one run of output columns. When one run
  // covers the whole width (every ordinary fit) they are made once, for
  // every row; otherwise again for each call of fill_rows.
  bool one_run = false;
  ColumnRun whole_width;
  std::vector<WeightWindow> windows;
  Floats weights;
  // A long column's weights, running sums and repeated rows.
  Floats long_weights, long_sums;
  std::vector<std::uint8_t> long_repeated;
  // The row producer's band of output rows, and where it stands.
  std::vector<std::uint8_t> band;
  std::uint32_t band_rows = 0;  // rows the band holds
  std::uint32_t band_top = 0;   // the output row in the band's first row
  std::uint32_t band_count = 0;  // rows filled by the last call
  std::uint32_t next_row = 0;
};

void ResampleRowsFree::operator()(ResampleRowsState* state) const { delete state; }

namespace {

// Room for `count` floats without the slack of a growing vector, so that the
// budget's bound holds for what is allocated, not only for what is used.
template <class Vector>
void reserve_exactly(Vector& v, std::size_t count) {
  if (v.capacity() >= count) return;
  Vector fresh;
  fresh.reserve(count);
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

// Intermediate values of output row `w` for source columns begin .. end - 1,
// into s.intermediate from its start.
void vertical_columns(ResampleRowsState& s, const VerticalWindow& w, std::uint32_t begin, std::uint32_t end) {
  std::size_t stride = std::size_t{4} * s.source_width;
  std::size_t bytes = std::size_t{4} * (end - begin);
  const std::uint8_t* column = s.source + std::size_t{4} * begin;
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

// s.previous_row as the vertical window of output row y - 1 (invalid for row
// 0), computed only when it does not hold that row's already.
void vertical_window_above(ResampleRowsState& s, std::uint32_t y) {
  if (y == 0) {
    s.previous_row.valid = false;
    s.previous_index = -1;
  } else if (s.previous_index != static_cast<std::int64_t>(y) - 1) {
    compute_vertical_window(s.vertical, y - 1, s.budget, s.previous_row);
    s.previous_index = static_cast<std::int64_t>(y) - 1;
  }
}

// s.row as the vertical window of output row y, and whether it gives the
// same intermediate row as row y - 1's; then it becomes s.previous_row.
bool next_vertical_window(ResampleRowsState& s, std::uint32_t y) {
  compute_vertical_window(s.vertical, y, s.budget, s.row);
  bool repeated = same_vertical_window(s.row, s.previous_row);
  std::swap(s.row, s.previous_row);
  s.previous_index = y;
  return repeated;
}

// The output rows of `out` in the columns of `run`, whose windows (relative
// to source column run.span_begin) and weights are held whole.
void resample_columns(ResampleRowsState& s, const ColumnRun& run, const std::vector<WeightWindow>& windows,
                      const Floats& weights, RowsOut& out) {
  auto count = static_cast<std::uint32_t>(windows.size());
  auto span = static_cast<std::size_t>(run.span_end - run.span_begin);
  reserve_exactly(s.intermediate, std::size_t{4} * span);
  s.intermediate.resize(std::size_t{4} * span);
  std::size_t offset = std::size_t{4} * run.first_column;
  vertical_window_above(s, out.top);
  for (std::uint32_t i = out.top; i < out.top + out.count; ++i) {
    if (next_vertical_window(s, i)) {
      repeat_row_above(out, i, offset, std::size_t{4} * count);
    } else {
      vertical_columns(s, s.previous_row, static_cast<std::uint32_t>(run.span_begin),
                       static_cast<std::uint32_t>(run.span_end));
      horizontal_row(s.kernels, s.intermediate.data(), windows.data(), weights.data(), count,
                     out_row(out, i) + offset);
    }
  }
}

// One output column whose window is longer than the budget: its weights are
// made a piece at a time, and each output row keeps its four running sums
// from piece to piece, for a bounded run of rows at a time.
void resample_long_column(ResampleRowsState& s, std::uint32_t column, RowsOut& out) {
  const WindowBounds b = window_bounds(s.horizontal, column);
  float sum = raw_weight_sum(s.horizontal, b);
  std::uint32_t run_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, s.budget / 4));
  Floats& weights = s.long_weights;
  Floats& sums = s.long_sums;
  std::vector<std::uint8_t>& repeated = s.long_repeated;
  const std::uint32_t end_row = out.top + out.count;
  for (std::uint32_t top = out.top; top < end_row; top += std::min(run_rows, end_row - top)) {
    std::uint32_t rows = std::min(run_rows, end_row - top);
    sums.assign(std::size_t{4} * rows, 0.0f);
    repeated.assign(rows, 0);
    for (std::int64_t from = b.first; from < b.end; from += static_cast<std::int64_t>(s.budget)) {
      std::int64_t to = std::min<std::int64_t>(b.end, from + static_cast<std::int64_t>(s.budget));
      weights.clear();
      append_normalised_weights(s.horizontal, b, sum, from, to, weights);
      reserve_exactly(s.intermediate, std::size_t{4} * static_cast<std::size_t>(to - from));
      s.intermediate.resize(std::size_t{4} * static_cast<std::size_t>(to - from));
      vertical_window_above(s, top);
      for (std::uint32_t r = 0; r < rows; ++r) {
        repeated[r] = next_vertical_window(s, top + r) ? 1 : 0;
        if (repeated[r]) continue;
        vertical_columns(s, s.previous_row, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
        float* acc = sums.data() + std::size_t{4} * r;
        const float* values = s.intermediate.data();
        for (std::size_t k = 0; k < weights.size(); ++k)
          for (std::size_t c = 0; c < 4; ++c) acc[c] = acc[c] + values[4 * k + c] * weights[k];
      }
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (repeated[r]) {
        repeat_row_above(out, top + r, std::size_t{4} * column, 4);
      } else {
        std::uint8_t* to = out_row(out, top + r) + std::size_t{4} * column;
        for (std::size_t c = 0; c < 4; ++c) to[c] = clamp_round_to_byte(sums[std::size_t{4} * r + c]);
      }
    }
  }
}

// The windows and weights of `run`'s columns into s.windows and s.weights,
// windows relative to the run's first source column.
void make_column_table(ResampleRowsState& s, const ColumnRun& run) {
  s.windows.clear();
  s.weights.clear();
  for (std::uint32_t column = run.first_column; column < run.end_column; ++column)
    s.windows.push_back(compute_window(s.horizontal, window_bounds(s.horizontal, column), s.weights));
  for (WeightWindow& w : s.windows) w.first -= static_cast<std::uint32_t>(run.span_begin);
}

// The output rows of `out`, every column: column run by column run, each
// with its table, so that the table of the whole width is never held when it
// exceeds the budget.
void fill_rows(ResampleRowsState& s, RowsOut& out) {
  std::size_t row_bytes = std::size_t{4} * s.target_width;
  if (s.source_width == 0 || s.source_height == 0) {
    for (std::uint32_t r = 0; r < out.count; ++r) std::memset(out.rows + r * out.stride, 0, row_bytes);
    return;
  }
  if (s.one_run) return resample_columns(s, s.whole_width, s.windows, s.weights, out);
  for (std::uint32_t column = 0; column < s.target_width;) {
    ColumnRun run = column_run(s.horizontal, column, s.target_width, s.budget);
    if (run.long_column) {
      resample_long_column(s, column, out);
    } else {
      make_column_table(s, run);
      resample_columns(s, run, s.windows, s.weights, out);
    }
    column = run.end_column;
  }
}

// The state for a target of target_width x target_height, with everything
// that filling up to `max_rows` rows at a time takes allocated here: filling
// them allocates nothing more.
std::unique_ptr<ResampleRowsState> begin_state(const std::uint8_t* source, std::uint32_t source_width,
                                               std::uint32_t source_height, std::uint32_t target_width,
                                               std::uint32_t target_height, CpuLevel kernels,
                                               std::size_t weight_budget, std::uint32_t max_rows) {
  auto s = std::make_unique<ResampleRowsState>();
  s->source = source;
  s->source_width = source_width;
  s->source_height = source_height;
  s->target_width = target_width;
  s->target_height = target_height;
  s->kernels = kernels;
  s->budget = std::max<std::size_t>(weight_budget, 8);
  if (source_width == 0 || source_height == 0) return s;
  s->horizontal = axis_filter(source_width, target_width);
  s->vertical = axis_filter(source_height, target_height);
  const std::size_t budget = s->budget;

  // The output columns go in runs whose windows and weights together take at
  // most the budget. An ordinary fit is one run over the whole width; a
  // run's intermediate spans no more source columns than its weights, since
  // neighbouring windows overlap.
  std::size_t widest_span = 0, table = 0, long_window = 0;
  std::size_t runs = 0;
  for (std::uint32_t column = 0; column < target_width;) {
    ColumnRun run = column_run(s->horizontal, column, target_width, budget);
    auto span = static_cast<std::size_t>(run.span_end - run.span_begin);
    if (run.long_column) {
      long_window = std::max(long_window, span);
    } else {
      widest_span = std::max(widest_span, span);
      std::size_t run_table = 0;
      for (std::uint32_t c = run.first_column; c < run.end_column; ++c) {
        WindowBounds b = window_bounds(s->horizontal, c);
        run_table += static_cast<std::size_t>(b.end - b.first);
      }
      table = std::max(table, run_table);
    }
    if (runs++ == 0) s->whole_width = run;
    column = run.end_column;
  }
  s->one_run = runs == 1 && !s->whole_width.long_column;
  s->weights.reserve(table);
  s->windows.reserve(std::min<std::size_t>(target_width, budget / 5));
  reserve_exactly(s->intermediate, std::size_t{4} * std::max(widest_span, std::min(long_window, budget)));
  if (long_window > 0) {
    std::size_t rows = std::min<std::size_t>(std::max<std::size_t>(1, budget / 4), max_rows);
    reserve_exactly(s->long_weights, std::min(long_window, budget));
    reserve_exactly(s->long_sums, 4 * rows);
    s->long_repeated.reserve(rows);
  }
  std::size_t vertical_reserve = std::min<std::size_t>(budget, source_height);
  s->row.weights.reserve(vertical_reserve);
  s->previous_row.weights.reserve(vertical_reserve);
  // A vertical window longer than the budget is made a piece at a time.
  if (2.0 * static_cast<double>(s->vertical.support) + 3.0 > static_cast<double>(budget))
    reserve_exactly(s->piece_weights, budget);
  if (s->one_run) make_column_table(*s, s->whole_width);
  return s;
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
  // The whole result is one band of rows: each column run's table is made
  // once.
  std::unique_ptr<ResampleRowsState> s = begin_state(source.pixels.data(), source.width, source.height, target_width,
                                                     target_height, kernels, weight_budget, target_height);
  RowsOut out{result.pixels.data(), std::size_t{4} * target_width, 0, target_height, nullptr};
  fill_rows(*s, out);
  return result;
}

ResampleRows begin_resample_rows(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height,
                                 CpuLevel kernels, std::size_t weight_budget) {
  // One row at a time when the whole width's table is held; otherwise a band
  // of up to 4 bytes per weight of the budget (at least a row), so that each
  // column run's table is made once per band rather than once per row.
  std::size_t row_bytes = std::size_t{4} * target_width;
  std::size_t budget = std::max<std::size_t>(weight_budget, 8);
  auto band_rows = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(4 * budget / std::max<std::size_t>(row_bytes, 1), 1, target_height));
  std::unique_ptr<ResampleRowsState> s = begin_state(source.pixels.data(), source.width, source.height, target_width,
                                                     target_height, kernels, weight_budget, band_rows);
  if (s->one_run || source.width == 0 || source.height == 0) band_rows = 1;
  s->band_rows = band_rows;
  s->band.resize(row_bytes * band_rows);
  return ResampleRows(s.release());
}

const std::uint8_t* next_resample_row(ResampleRowsState& s) {
  std::size_t row_bytes = std::size_t{4} * s.target_width;
  if (s.next_row == s.band_top + s.band_count) {
    // Every band but the last is full, so the row above the next band is
    // the band's last row.
    RowsOut out{s.band.data(), row_bytes, s.next_row, std::min(s.band_rows, s.target_height - s.next_row),
                s.next_row == 0 ? nullptr : s.band.data() + row_bytes * (s.band_rows - 1)};
    fill_rows(s, out);
    s.band_top = out.top;
    s.band_count = out.count;
  }
  return s.band.data() + row_bytes * (s.next_row++ - s.band_top);
}
