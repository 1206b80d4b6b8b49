#pragma once

#include <cstdint>
#include <memory>

#include "base/cpu_level.h"
#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"

// 8-bit RGBA PNG: signature, IHDR, IDAT, IEND.
Result<void> encode_png(const RgbaRaster& canvas, ByteSink& sink);

// ---- the same file from rows handed over a band at a time ----------------
//
// For the streamed run: the caller fills each band of rows in the writer's
// own buffer (png_band_space, png_band_rows rows of 4 * width bytes from row
// png_band_first_row on) and hands it on with png_write_band; after the last
// band, finish_png_rows. The bytes are encode_png's for the same image.

struct PngRowWriter;
struct PngRowWriterFree {
  void operator()(PngRowWriter* writer) const;
};
using PngBands = std::unique_ptr<PngRowWriter, PngRowWriterFree>;

// Whether an image of this size is written in bands (rows of up to 65536
// pixels, which encode_png codes whole).
bool png_rows_stream(std::uint32_t width, std::uint32_t height);

// Writes the signature and IHDR; only for sizes png_rows_stream accepts.
PngBands begin_png_rows(std::uint32_t width, std::uint32_t height, ByteSink& sink);
std::uint32_t png_band_first_row(const PngRowWriter& writer);
std::uint32_t png_band_rows(const PngRowWriter& writer);  // 0 after the last band
std::uint8_t* png_band_space(PngRowWriter& writer);
// Codes the band the caller filled; after a failed write it only moves on.
void png_write_band(PngRowWriter& writer, ByteSink& sink);
// The rest of the stream and IEND. A failed write stays in the sink for the
// caller to report, as encode_png leaves it.
Result<void> finish_png_rows(PngRowWriter& writer, ByteSink& sink);
// ---------------------------------------------------------------------------
// Test seam: the writer with its ways chosen by the caller, for tests,
// benchmarks and fuzz targets. Every way writes the bytes encode_png writes.

// How rows reach the deflate coder: whole up to 65536 pixels and in pieces
// above (encode_png's way), or in pieces whatever the width.
enum class PngRows { ByWidth, InPieces };

// encode_png with the loops of `path` (one the processor has, with BMI2 for
// Avx2: cpu_level_available(path, CpuExtra::Bmi2)).
Result<void> encode_png_using(const RgbaRaster& canvas, ByteSink& sink, CpuLevel path, PngRows rows);
