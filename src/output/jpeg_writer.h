#pragma once
// The JPEG writer with its scan coder chosen, for tests and benchmarks:
// `encode_jpeg` picks libjpeg wherever it takes the image.

#include <cstdint>

#include "output/byte_sink.h"
#include "output/jpeg_ycbcr.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

// libjpeg refuses images wider or taller than this (its JPEG_MAX_DIMENSION,
// kept below 64 Ki against overflow); larger ones, up to the 65535 the format
// allows, go through the portable scan coder.
inline constexpr std::uint32_t LIBJPEG_MAX_DIMENSION = 65500;

// Who turns the blocks into the entropy-coded scan: libjpeg (fast, up to
// LIBJPEG_MAX_DIMENSION) or the portable coder here (any size). Both give the
// same bytes for the same image.
enum class JpegScanCoder { Libjpeg, Portable };

// encode_jpeg with the scan coder chosen by the caller; the size check of
// encode_jpeg applies, plus LIBJPEG_MAX_DIMENSION for Libjpeg.
Result<void> encode_jpeg_using(const RgbaRaster& canvas, ByteSink& sink, JpegScanCoder coder);
