#pragma once
// Fading the person's alpha linearly towards its four borders.

#include <cstdint>

#include "base/rgba_raster.h"

// Acts only when the feather width is above 0; changes only alpha bytes.
void feather_edges(RgbaRaster& person, std::uint32_t feather);
