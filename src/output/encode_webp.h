#pragma once
#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// The size check of encode_webp_lossless: each side 1..16384.
Result<void> check_webp_size(std::uint32_t width, std::uint32_t height);

// Lossless WebP (RIFF + one VP8L chunk), all four channels exact.
Result<void> encode_webp_lossless(const RgbaRaster& canvas, ByteSink& sink);
