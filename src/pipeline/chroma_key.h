#pragma once
// Keying out a backdrop colour: alpha 0 where the colour is near the key.

#include <cstdint>
#include <optional>

#include "pipeline/rgba_raster.h"

struct KeyColour {
  std::int64_t r = 0;
  std::int64_t g = 0;
  std::int64_t b = 0;
};

// Acts only with a key colour and tolerance > 0; changes only alpha bytes.
void apply_chroma_key(RgbaRaster& person, const std::optional<KeyColour>& key, std::int64_t tolerance);
