#pragma once
// Fitting the person image to the box: the target size in pixels of the base,
// and the resampling to it (resample.h).

#include <cstdint>

#include "base/failure.h"
#include "base/placement_box.h"
#include "base/rgba_raster.h"

// The person raster at the box's size (the raster itself when it already has
// that size), or the failure Reason::BoxNotPositive.
Result<RgbaRaster> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                              std::uint32_t base_height);
