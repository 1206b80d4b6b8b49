#pragma once
// Fitting the person image to the box: target size in pixels of the base, and
// the Lanczos-3 resampler, fixed to the bit.

#include <cstdint>
#include <string>

#include "pipeline/placement_box.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// The person raster at the box's size (the raster itself when it already has
// that size), or the failure Reason::BoxNotPositive.
Result<RgbaRaster> fit_person(RgbaRaster person, const PlacementBox& box, std::uint32_t base_width,
                              std::uint32_t base_height);

// Separable Lanczos-3, vertical pass first, single precision.
RgbaRaster resample_lanczos3(const RgbaRaster& source, std::uint32_t target_width, std::uint32_t target_height);

float lanczos_weight(float x);
