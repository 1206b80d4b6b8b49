#pragma once
// Blending the fitted person into the base at the box's corner.

#include "base/placement_box.h"
#include "base/rgba_raster.h"

// The canvas: the base with the person blended in, clipped at the right and
// bottom edges. The base's buffer becomes the canvas, so no second full-size
// raster exists; the caller gives the base up.
RgbaRaster composite_onto(RgbaRaster base, const RgbaRaster& person, const PlacementBox& box);
