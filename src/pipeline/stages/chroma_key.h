#pragma once
// Keying out a backdrop colour: alpha 0 where the colour is near the key.

#include <cstdint>
#include <optional>

#include "base/key_colour.h"
#include "base/rgba_raster.h"

// Acts only with a key colour and tolerance > 0; changes only alpha bytes.
void apply_chroma_key(RgbaRaster& person, const std::optional<KeyColour>& key, std::int64_t tolerance);
