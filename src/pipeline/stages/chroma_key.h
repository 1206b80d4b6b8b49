#pragma once
// Keying out a backdrop colour: alpha 0 where the colour is near the key.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/key_colour.h"
#include "base/rgba_raster.h"

// Acts only with a key colour and tolerance > 0; changes only alpha bytes.
void apply_chroma_key(RgbaRaster& person, const std::optional<KeyColour>& key, std::int64_t tolerance);

// The same for `pixel_count` RGBA pixels anywhere, a row of them for
// instance: each pixel is keyed on its own colour alone, so keying a raster
// row by row gives the bytes of keying it whole.
void apply_chroma_key_to_pixels(std::uint8_t* pixels, std::size_t pixel_count, const std::optional<KeyColour>& key,
                                std::int64_t tolerance);
