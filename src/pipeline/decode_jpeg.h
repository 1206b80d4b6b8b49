#pragma once
// JPEG decoding with libjpeg-turbo from the whole file in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "pipeline/rgba_raster.h"

// The image as RGBA, or the failure detail. Grey files give R = G = B;
// YCbCr and RGB files decode with libjpeg-turbo's defaults (accurate integer
// DCT, fancy upsampling); CMYK and YCCK files become RGB (see the .cpp).
// Orientation tags and colour profiles are not applied.
std::variant<RgbaRaster, std::string> decode_jpeg(const std::uint8_t* data, std::size_t size);
