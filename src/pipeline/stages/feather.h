#pragma once
// Fading the person's alpha linearly towards its four borders.

#include <cstdint>

#include "base/rgba_raster.h"

// Acts only when the feather width is above 0; changes only alpha bytes.
void feather_edges(RgbaRaster& person, std::uint32_t feather);

// The same for row y of a person raster of width x height pixels, given on
// its own: a pixel's new alpha depends on its own alpha, its row and its
// column only, so feathering row by row gives the bytes of feathering whole.
void feather_row(std::uint8_t* row, std::uint32_t width, std::uint32_t height, std::uint32_t y, std::uint32_t feather);
