#pragma once
// Loading an image file (PNG, JPEG or WebP, chosen by extension) into RGBA.

#include <string>

#include "base/failure.h"
#include "base/rgba_raster.h"
#include "pipeline/decode/decode_limit.h"

// The raster, or the failure detail ("No such file or directory (os error 2)",
// "Format error decoding Png: ...", "Memory limit exceeded", ...).
Result<RgbaRaster> load_rgba(const std::string& path);
