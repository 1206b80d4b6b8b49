#pragma once

#include <cstdint>
#include <memory>

#include "base/failure.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"

inline constexpr int JPEG_QUALITY = 75;

// The size check of encode_jpeg: each side 1..65535.
Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height);

// Baseline JFIF, quality 75, no chroma subsampling, alpha dropped. libjpeg
// codes the scan wherever it takes the image, the portable scan coder
// (jpeg_scan_coder.h) the rest.
Result<void> encode_jpeg(const RgbaRaster& canvas, ByteSink& sink);

// ---- the same file from strips of 8 rows --------------------------------------
//
// For the streamed run: after begin_jpeg_strips, each strip of 8 RGBA rows
// (fewer for the last, whose last row is repeated below it) goes to
// jpeg_write_strip, in order; then finish_jpeg_strips. The bytes are
// encode_jpeg's for the same image.

struct JpegStripWriter;
struct JpegStripWriterFree {
  void operator()(JpegStripWriter* writer) const;
};
using JpegStrips = std::unique_ptr<JpegStripWriter, JpegStripWriterFree>;

// Whether an image of this size is written in strips: the sizes encode_jpeg
// gives to libjpeg.
bool jpeg_strips_stream(std::uint32_t width, std::uint32_t height);

// Writes the header; only for sizes jpeg_strips_stream accepts.
JpegStrips begin_jpeg_strips(std::uint32_t width, std::uint32_t height, ByteSink& sink);
// After a failure (a write, or libjpeg's) the strips are only passed over.
void jpeg_write_strip(JpegStripWriter& writer, const std::uint8_t* rgba_rows, int rows, ByteSink& sink);
// The EOI: success, or libjpeg's failure text. A failed write stays in the
// sink for the caller to report, as encode_jpeg leaves it.
Result<void> finish_jpeg_strips(JpegStripWriter& writer, ByteSink& sink);
// libjpeg refuses images wider or taller than this (its JPEG_MAX_DIMENSION,
// kept below 64 Ki against overflow); larger ones, up to the 65535 the format
// allows, go through the portable scan coder.
inline constexpr std::uint32_t LIBJPEG_MAX_DIMENSION = 65500;

// ---------------------------------------------------------------------------
// Test seam: the writer with its ways chosen by the caller, for tests,
// benchmarks and fuzz targets. Every way writes the bytes encode_jpeg writes.

// Who turns the blocks into the entropy-coded scan: libjpeg (fast, up to
// LIBJPEG_MAX_DIMENSION) or the portable coder (any size).
enum class JpegScanCoder { Libjpeg, Portable };

// encode_jpeg with the scan coder chosen by the caller; the size check of
// encode_jpeg applies, plus LIBJPEG_MAX_DIMENSION for Libjpeg.
Result<void> encode_jpeg_using(const RgbaRaster& canvas, ByteSink& sink, JpegScanCoder coder);
