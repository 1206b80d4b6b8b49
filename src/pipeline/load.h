#pragma once
// Loading an image file (PNG, JPEG or WebP, chosen by extension) into RGBA.

#include <cstddef>
#include <string>

#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// The decoded buffer of one image, width * height * bytes per pixel of its
// decoded layout, may not exceed 512 MiB: a hard cap on what a hostile
// header can make the process allocate.
inline constexpr std::size_t DECODE_MEMORY_LIMIT = 536870912;

// The raster, or the failure detail ("No such file or directory (os error 2)",
// "Format error decoding Png: ...", "Memory limit exceeded", ...).
Result<RgbaRaster> load_rgba(const std::string& path);
