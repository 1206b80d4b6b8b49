#pragma once
#include "base/cpu_level.h"
#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"

// 8-bit RGBA PNG: signature, IHDR, IDAT, IEND.
Result<void> encode_png(const RgbaRaster& canvas, ByteSink& sink);

// ---------------------------------------------------------------------------
// Test seam: the writer with its ways chosen by the caller, for tests,
// benchmarks and fuzz targets. Every way writes the bytes encode_png writes.

// How rows reach the deflate coder: whole up to 65536 pixels and in pieces
// above (encode_png's way), or in pieces whatever the width.
enum class PngRows { ByWidth, InPieces };

// encode_png with the loops of `path` (one the processor has, with BMI2 for
// Avx2: cpu_level_available(path, CpuExtra::Bmi2)).
Result<void> encode_png_using(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path, PngRows rows);
