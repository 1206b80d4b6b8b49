#pragma once
#include <optional>
#include <string>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"

// 8-bit RGBA PNG: signature, IHDR, IDAT, IEND. Failure: a detail text.
std::optional<std::string> encode_png(const RgbaRaster& canvas, ByteSink& sink);
