/*
 * Defines the edge step as one that leaves the raster unchanged.
 */
#include "pipeline/feather.h"

void feather_edges(RgbaRaster&, std::uint32_t) {}
