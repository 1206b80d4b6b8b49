#pragma once
#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// 8-bit RGBA PNG: signature, IHDR, IDAT, IEND.
Result<void> encode_png(const RgbaRaster& canvas, ByteSink& sink);
