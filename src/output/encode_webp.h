#pragma once
#include <cstdint>

#include "base/cpu_level.h"
#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"

// The size check of encode_webp_lossless: each side 1..16384.
Result<void> check_webp_size(std::uint32_t width, std::uint32_t height);

// Lossless WebP (RIFF + one VP8L chunk), all four channels exact.
Result<void> encode_webp_lossless(const RgbaRaster& canvas, ByteSink& sink);

// ---------------------------------------------------------------------------
// Test seam: the writer with its ways chosen by the caller, for tests,
// benchmarks and fuzz targets. Every way writes the bytes
// encode_webp_lossless writes.

// encode_webp_lossless with the loops of one level (pipeline/cpu_level.h); a
// level the processor lacks falls back to Scalar. Scalar: the plain reference
// loops; Sse2: the residual rows four pixels at a time; Avx2 (with BMI2): the
// residual rows and the data writer eight at a time. encode_webp_lossless
// takes the fastest the processor has.
Result<void> encode_webp_lossless_using(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path);
