#pragma once
#include <cstdint>
#include <memory>

#include "output/byte_sink.h"
#include "pipeline/rgba_raster.h"
#include "protocol/failure.h"

inline constexpr int JPEG_QUALITY = 75;

// The size check of encode_jpeg: each side 1..65535.
Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height);

// Baseline JFIF, quality 75, no chroma subsampling, alpha dropped.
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
// The EOI: success, or the failure's text.
Result<void> finish_jpeg_strips(JpegStripWriter& writer, ByteSink& sink);
