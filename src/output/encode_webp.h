#pragma once
#include <optional>
#include <string>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"

// The size check of encode_webp_lossless: the detail text, or none when 1..16384 each.
std::optional<std::string> webp_size_error(std::uint32_t width, std::uint32_t height);

// Lossless WebP (RIFF + one VP8L chunk), all four channels exact.
std::optional<std::string> encode_webp_lossless(const RgbaRaster& canvas, ByteSink& sink);
