#pragma once
// The Lanczos-3 resampler, fixed to the bit; its row kernels are in
// resample_kernels.h.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/cpu_level.h"
#include "base/rgba_raster.h"

// Separable Lanczos-3, vertical pass first, single precision.
RgbaRaster resample_lanczos3(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height);

float lanczos_weight(float x);

// How many weights the resampler holds at a time along the horizontal axis
// (a window record counting as 4) and along the vertical one. Beside the
// source and the result it then allocates at most, per weight of the budget,
// 16 bytes for the intermediate, 7 for the column weights and their windows,
// 8 for the current and the previous row's weights, 4 for a piece of a long
// vertical window and 8 for a long column's weights and running sums: under
// 11 MiB whatever the image's shape. The row producer adds a band of output
// rows: one row for an ordinary fit, otherwise up to 4 bytes per weight
// (at least one row). Ordinary fits (up to about 40000 person
// pixels across when reducing, 23000 box pixels across when enlarging) hold
// their whole weight table at once.
inline constexpr std::size_t RESAMPLE_WEIGHT_BUDGET = std::size_t{1} << 18;

// resample_lanczos3 with the inner loops chosen by the caller; the kernels must
// be available. A smaller weight budget (at least 8) takes the same steps in
// more pieces and gives the same bytes.
RgbaRaster resample_lanczos3_using(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height,
                                   CpuLevel kernels, std::size_t weight_budget = RESAMPLE_WEIGHT_BUDGET);

// The resampler as a producer of output rows, top to bottom, with
// resample_lanczos3's bytes: each call gives the next row, made as the
// whole-raster resampler makes it (the vertical pass for that row, then the
// horizontal one), from the source held whole. An ordinary fit keeps the
// column weights of the whole width and makes one row per call; a very wide
// one makes a band of rows at a time, each column run's weights once per
// band. Everything it needs is allocated by begin_resample_rows, so the rows
// themselves allocate nothing. The target sides are each at least 1. The
// source must stay in place, unchanged, while rows are taken (moving the
// raster that owns it is fine).
struct ResampleRowsState;
struct ResampleRowsFree {
  void operator()(ResampleRowsState* state) const;
};
using ResampleRows = std::unique_ptr<ResampleRowsState, ResampleRowsFree>;

ResampleRows begin_resample_rows(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height,
                                 CpuLevel kernels = fastest_cpu_level(),
                                 std::size_t weight_budget = RESAMPLE_WEIGHT_BUDGET);

// The next output row, 4 x target width bytes, valid until the next call;
// at most target height calls.
const std::uint8_t* next_resample_row(ResampleRowsState& rows);
