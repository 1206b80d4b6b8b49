/*
 * Leaves the raster as it is, whatever key and tolerance are given.
 */
#include "pipeline/chroma_key.h"

void apply_chroma_key(RgbaRaster&, const std::optional<KeyColour>&, std::int64_t) {}
