#pragma once
#include <optional>
#include <string>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"

inline constexpr int JPEG_QUALITY = 75;

// The size check of encode_jpeg: the detail text, or none when 1..65535 each.
std::optional<std::string> jpeg_size_error(std::uint32_t width, std::uint32_t height);

// Baseline JFIF, quality 75, no chroma subsampling, alpha dropped.
std::optional<std::string> encode_jpeg(const RgbaRaster& canvas, ByteSink& sink);
