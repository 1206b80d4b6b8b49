#pragma once
// Fitting the person image to the box: the target size in pixels of the base,
// and the resampling to it (resample.h).

#include <cstdint>

#include "base/failure.h"
#include "base/placement_box.h"
#include "base/rgba_raster.h"
#include "pipeline/stages/resample.h"

// The box's size in pixels of the base, or the failure Reason::BoxNotPositive.
struct FitSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<FitSize> fit_size(const PlacementBox& box, std::uint32_t base_width, std::uint32_t base_height);

// The person raster at the box's size (the raster itself when it already has
// that size), or the failure Reason::BoxNotPositive.
Result<RgbaRaster> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                              std::uint32_t base_height);

// The fitted person a row at a time, top to bottom, with fit_person's bytes:
// the person's own rows when it already has the size, otherwise the
// resampler's (resample.h). It holds the person whole, never the fitted
// raster.
struct FittedRows {
  RgbaRaster person;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t next_row = 0;
  ResampleRows resampled;  // none when the person has the size already
};

// Takes the person over; everything the rows need is allocated here.
FittedRows begin_fitted_rows(RgbaRaster person, FitSize size);

// Copies the next fitted row, 4 x width bytes, to `out`; at most height calls.
void next_fitted_row(FittedRows& rows, std::uint8_t* out);
