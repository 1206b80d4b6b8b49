#pragma once
#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

inline constexpr int JPEG_QUALITY = 75;

// The size check of encode_jpeg: each side 1..65535.
Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height);

// Baseline JFIF, quality 75, no chroma subsampling, alpha dropped.
Result<void> encode_jpeg(const RgbaRaster& canvas, ByteSink& sink);
